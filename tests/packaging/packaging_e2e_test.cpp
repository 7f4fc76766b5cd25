// End to end: cpack builds the packages of a newer release, the release
// script writes their latest.json, a loopback HTTPS server publishes both,
// and the real `zel update` finds, downloads and checks the package for
// the machine, which dpkg-deb / rpm then inspect (nothing is installed).
//
// The zel under test is the ordinary build with its built-in addresses.
// It reaches the loopback server through an HTTPS proxy that tunnels its
// CONNECT for the public host to the local port; the server's certificate
// names that host and comes from an authority trusted only through
// SSL_CERT_FILE. So the trusted download prefix is the shipped one, with
// no test switch in the program.
//
// The "newer" packages are this build relabelled (cpack -D
// ZEL_PACKAGE_VERSION=...): their executable still says the old version.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace zel {
namespace {

using zel::testing::RunOptions;
using zel::testing::RunProgram;
using zel::testing::RunResult;

struct Address {
  std::string host_port;  // as in a CONNECT line: host:port
  std::string host;
  std::string path;
};

// Splits an https address; nullopt for anything else.
std::optional<Address> parseHTTPS(const std::string& url) {
  static const std::regex re(R"(^https://([^/:]+)(:(\d+))?(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return std::nullopt;
  Address a;
  a.host = m[1];
  a.host_port = a.host + ":" + (m[3].matched ? m[3].str() : "443");
  a.path = m[4].matched ? m[4].str() : "/";
  return a;
}

// The full path of a program on this machine's PATH, or "".
std::string which(const std::string& program) {
  RunResult r = RunProgram({"/bin/sh", "-c", "command -v " + program});
  if (r.exit_code != 0 || !r.out.starts_with("/")) return "";
  return r.out.substr(0, r.out.find('\n'));
}

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out +
         "\nstderr:\n" + r.err;
}

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto latest = parseHTTPS(ZEL_LATEST_URL);
    auto downloads = parseHTTPS(ZEL_DOWNLOADS_URL);
    if (!latest || !downloads) GTEST_SKIP() << "the build's addresses are not https://";
    latest_ = *latest;
    downloads_ = *downloads;
    auto work = TempDir::Create("zel-packaging-test-");
    ASSERT_TRUE(work) << work.error().Text();
    work_.emplace(std::move(*work));
    release_ = work_->Path() + "/release";
    tmp_ = work_->Path() + "/tmp";
    bin_ = work_->Path() + "/bin";
    for (const auto& d : {tmp_, bin_}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  }

  // Builds the packages of a newer version with cpack and writes their index.
  void BuildRelease(const std::string& generator) {
    RunOptions o;
    o.cwd = ZEL_BUILD_DIR;
    o.timeout = std::chrono::seconds(120);
    RunResult r = RunProgram({ZEL_CPACK_COMMAND, "-G", generator, "--config", ZEL_CPACK_CONFIG, "-D",
                              "ZEL_PACKAGE_VERSION=" + newer_, "-B", release_},
                             o);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    r = RunProgram({std::string(ZEL_SOURCE_DIR) + "/scripts/make-latest-json.sh", release_, ZEL_DOWNLOADS_URL});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
  }

  // Serves latest.json at the index address and the packages under the
  // downloads page, behind the CONNECT proxy.
  void Publish() {
    pki_.emplace(std::vector<std::string>{latest_.host, downloads_.host});
    server_.emplace(pki_->CertFile(), pki_->KeyFile());
    std::string release = release_;
    std::string index_path = latest_.path;
    std::string prefix = downloads_.path + "/";
    server_->server().Get(R"(/.*)", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::string name;
      if (req.path == index_path) {
        name = "latest.json";
      } else if (req.path.starts_with(prefix)) {
        name = req.path.substr(prefix.size());
      }
      auto body = ReadFile(release + "/" + name);
      if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".") || !body) {
        res.status = 404;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      served_.push_back(req.path);
      res.set_content(*body, "application/octet-stream");
    });
    server_->Start();
    proxy_.emplace(server_->port());
  }

  // Runs the built zel as a user on a machine with these package managers.
  RunResult Zel(const std::vector<std::string>& args, const std::vector<std::string>& programs) {
    std::filesystem::remove_all(bin_);
    ::mkdir(bin_.c_str(), 0700);
    for (const auto& p : programs) {
      // Only looked up, never run.
      EXPECT_TRUE(WriteFile(bin_ + "/" + p, "#!/bin/sh\nexit 99\n", 0755));
    }
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    o.env = {{"https_proxy", proxy_->URL()},
             {"HTTPS_PROXY", proxy_->URL()},
             {"http_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},
             {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt},
             {"no_proxy", std::nullopt},
             {"NO_PROXY", std::nullopt},
             {"SSL_CERT_FILE", pki_->CAFile()},
             {"SSL_CERT_DIR", std::nullopt},
             {"ZEL_LATEST_URL", std::nullopt},
             {"TMPDIR", tmp_},
             {"PATH", bin_},
             {"HOME", work_->Path()}};
    std::vector<std::string> argv = {testing::ZelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, o);
  }

  // The file `zel update` said to install, after checking the whole message.
  std::string InstalledPath(const RunResult& r, const std::string& installer) {
    std::string head = "zel " + newer_ +
                       " is available (this is " ZEL_VERSION
                       ").\n"
                       "Downloaded and checked. Install it with:\n\n  " +
                       installer + " '";
    if (!r.out.starts_with(head) || !r.out.ends_with("'\n\n")) {
      ADD_FAILURE() << describe(r);
      return "";
    }
    std::string path = r.out.substr(head.size(), r.out.size() - head.size() - 3);
    EXPECT_TRUE(path.starts_with(tmp_ + "/zel-update-")) << path;
    return path;
  }

  // What every run must have gone through: the proxy, to the built-in hosts.
  void ExpectBuiltInHosts() {
    auto targets = proxy_->Targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), latest_.host_port), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), downloads_.host_port), targets.end());
  }

  const std::string newer_ = std::string(ZEL_VERSION) + ".1";
  Address latest_, downloads_;
  std::optional<TempDir> work_;
  std::string release_, tmp_, bin_;
  std::optional<testing::TestPKI> pki_;
  std::optional<testing::LocalServer> server_;
  std::optional<testing::ConnectProxy> proxy_;
  std::mutex mu_;
  std::vector<std::string> served_;
};

TEST_F(PackagingTest, UpdateDownloadsTheDebianPackage) {
  const std::string dpkg_deb = which("dpkg-deb");
  if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
  ASSERT_NO_FATAL_FAILURE(BuildRelease("DEB"));
  const std::string deb = "zel_" + newer_ + "_amd64.deb";
  Publish();

  RunResult check = Zel({"version", "--check"}, {});
  EXPECT_EQ(check.exit_code, 0) << describe(check);
  EXPECT_EQ(check.out,
            "zel version " ZEL_VERSION "\nnewer version published: " + newer_ + " \u2014 " ZEL_DOWNLOADS_URL "\n");

  RunResult r = Zel({"update"}, {"dpkg", "rpm"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  std::string path = InstalledPath(r, "sudo apt install");
  ASSERT_EQ(path, std::filesystem::path(path).parent_path().string() + "/" + deb);
  EXPECT_EQ(ReadFile(path).value_or("a"), ReadFile(release_ + "/" + deb).value_or("b"));
  ExpectBuiltInHosts();

  RunResult version = RunProgram({dpkg_deb, "-f", path, "Version"});
  EXPECT_EQ(version.out, newer_ + "\n") << describe(version);
  // The libraries zel loads at run time, which the package tools cannot
  // find in the binary, are named.
  RunResult depends = RunProgram({dpkg_deb, "-f", path, "Depends"});
  for (const char* lib : {"openssh-client", "libcurl4", "libssl3"}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << ": " << depends.out;
  }
  RunResult contents = RunProgram({dpkg_deb, "-c", path});
  ASSERT_EQ(contents.exit_code, 0) << describe(contents);
  for (const char* file :
       {"./usr/bin/zel", "./usr/share/man/man1/zel.1.gz", "./usr/share/bash-completion/completions/zel",
        "./usr/share/zsh/vendor-completions/_zel", "./usr/share/fish/vendor_completions.d/zel.fish"}) {
    EXPECT_NE(contents.out.find(std::string(" ") + file + "\n"), std::string::npos) << file << "\n" << contents.out;
  }

  // Already on the newest: nothing is downloaded.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(
      WriteFile(release_ + "/latest.json", R"({"components": {"zel-cli": {"version": ")" ZEL_VERSION R"("}}})", 0644));
  RunResult current = Zel({"update"}, {"dpkg"});
  EXPECT_EQ(current.exit_code, 0) << describe(current);
  EXPECT_EQ(current.out, "zel " ZEL_VERSION " is up to date\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(PackagingTest, UpdateDownloadsTheRpmPackage) {
  const std::string rpm_tool = which("rpm");
  if (std::string(ZEL_RPMBUILD).empty() || rpm_tool.empty()) GTEST_SKIP() << "rpmbuild or rpm is not installed";
  ASSERT_NO_FATAL_FAILURE(BuildRelease("RPM"));
  const std::string rpm = "zel-" + newer_ + "-1.x86_64.rpm";
  Publish();

  RunResult r = Zel({"update"}, {"rpm"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  std::string path = InstalledPath(r, "sudo rpm -U");
  ASSERT_EQ(path, std::filesystem::path(path).parent_path().string() + "/" + rpm);
  EXPECT_EQ(ReadFile(path).value_or("a"), ReadFile(release_ + "/" + rpm).value_or("b"));
  ExpectBuiltInHosts();

  RunResult version = RunProgram({rpm_tool, "-qp", "--queryformat", "%{VERSION}", path});
  EXPECT_EQ(version.out, newer_) << describe(version);
  RunResult files = RunProgram({rpm_tool, "-qlp", path});
  ASSERT_EQ(files.exit_code, 0) << describe(files);
  for (const char* file : {"/usr/bin/zel", "/usr/share/man/man1/zel.1.gz", "/usr/share/bash-completion/completions/zel",
                           "/usr/share/zsh/site-functions/_zel", "/usr/share/fish/vendor_completions.d/zel.fish"}) {
    EXPECT_NE(files.out.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << files.out;
  }

  // A corrupted package on the server is refused and leaves nothing behind.
  ASSERT_TRUE(WriteFile(release_ + "/" + rpm, "not the published package", 0644));
  RunResult bad = Zel({"update"}, {"yum", "rpm"});
  EXPECT_EQ(bad.exit_code, 1) << describe(bad);
  EXPECT_EQ(bad.out, "zel " + newer_ + " is available (this is " ZEL_VERSION ").\n");
  EXPECT_EQ(bad.err, "could not download the update: the download does not match its published checksum\n");
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// The Gateway's packages: the program, its man page, the systemd unit and
// the user it runs as, and the script that makes that user and its state
// directory after installation. The unit's hardening is scored by
// systemd-analyze where it is installed.
TEST_F(PackagingTest, GatewayPackagesHoldTheHardenedService) {
  const std::string dpkg_deb = which("dpkg-deb");
  if (dpkg_deb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
  ASSERT_NO_FATAL_FAILURE(BuildRelease("DEB"));
  const std::string deb = release_ + "/zel-gateway_" + newer_ + "_amd64.deb";
  const std::string root = work_->Path() + "/root";
  const std::string control = work_->Path() + "/control";
  RunResult r = RunProgram({dpkg_deb, "-x", deb, root});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  r = RunProgram({dpkg_deb, "-e", deb, control});
  ASSERT_EQ(r.exit_code, 0) << describe(r);

  const std::vector<std::string> files = {"/usr/bin/zel-gateway", "/usr/share/man/man1/zel-gateway.1.gz",
                                          "/usr/lib/systemd/system/zel-gateway.service",
                                          "/usr/lib/sysusers.d/zel-gateway.conf"};
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(root + f)) << f;
  // The client's package stays free of the service.
  RunResult client = RunProgram({dpkg_deb, "-c", release_ + "/zel_" + newer_ + "_amd64.deb"});
  EXPECT_EQ(client.out.find("gateway"), std::string::npos) << client.out;

  RunResult version = RunProgram({root + "/usr/bin/zel-gateway", "--version"});
  EXPECT_EQ(version.out, "zel-gateway " ZEL_VERSION "\n") << describe(version);
  // The man page carries every command's help, nested ones too.
  RunResult man = RunProgram({"/bin/sh", "-c", "gzip -dc '" + root + "/usr/share/man/man1/zel-gateway.1.gz'"});
  ASSERT_EQ(man.exit_code, 0) << describe(man);
  for (const char* text : {".SS \"zel-gateway serve\"", ".SS \"zel-gateway request approve\"",
                           ".SS \"zel-gateway device revoke\"", ".I /var/lib/zel-gateway/config.toml"}) {
    EXPECT_NE(man.out.find(text), std::string::npos) << text;
  }

  // The service runs as its own user on the state directory systemd keeps for it.
  std::string unit = ReadFile(root + "/usr/lib/systemd/system/zel-gateway.service").value_or("");
  for (const char* line :
       {"\nUser=zel-gateway\n", "\nExecStart=/usr/bin/zel-gateway serve --state /var/lib/zel-gateway\n",
        "\nStateDirectory=zel-gateway\n", "\nStateDirectoryMode=0700\n", "\nProtectSystem=strict\n",
        "\nProtectHome=yes\n", "\nNoNewPrivileges=yes\n", "\nPrivateTmp=yes\n", "\nCapabilityBoundingSet=\n",
        "\nLimitCORE=0\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  std::string sysusers = ReadFile(root + "/usr/lib/sysusers.d/zel-gateway.conf").value_or("");
  EXPECT_NE(sysusers.find("\nu zel-gateway - \"zel Gateway\" /var/lib/zel-gateway\n"), std::string::npos) << sysusers;
  // Upgrades restart a running service, removal stops it, purge alone
  // deletes the state.
  for (const char* script : {"/postinst", "/prerm", "/postrm"}) {
    SCOPED_TRACE(script);
    struct stat st {};
    ASSERT_EQ(::stat((control + script).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    RunResult syntax = RunProgram({"/bin/sh", "-n", control + script});
    EXPECT_EQ(syntax.exit_code, 0) << describe(syntax);
  }
  EXPECT_NE(ReadFile(control + "/postinst").value_or("").find("try-restart zel-gateway.service"), std::string::npos);
  // Debian's synopsis follows the package's name in listings: it neither
  // repeats it nor ends in a full stop.
  RunResult description = RunProgram({dpkg_deb, "-f", deb, "Description"});
  const std::string synopsis = description.out.substr(0, description.out.find('\n'));
  EXPECT_FALSE(synopsis.empty()) << describe(description);
  EXPECT_EQ(synopsis.find("zel-gateway"), std::string::npos) << synopsis;
  EXPECT_FALSE(synopsis.starts_with("ZEL") || synopsis.ends_with(".")) << synopsis;
  // The client's page says what it reads from the environment and keeps.
  RunResult zel_man = RunProgram({"/bin/sh", "-c", "gzip -dc '" ZEL_BUILD_DIR "/package-assets/zel.1.gz'"});
  for (const char* text : {".SH ENVIRONMENT", ".B ZEL_GATEWAY", ".SH FILES", ".I ~/.zel/known_gateways"}) {
    EXPECT_NE(zel_man.out.find(text), std::string::npos) << text;
  }

  const std::string analyze = which("systemd-analyze");
  if (!analyze.empty()) {
    // Exposure on systemd's scale of 0 (locked down) to 100; 20 is "OK".
    RunResult score =
        RunProgram({analyze, "security", "--offline=yes", "--root=" + root, "--threshold=20", "zel-gateway.service"});
    EXPECT_EQ(score.exit_code, 0) << describe(score);
  }

  const std::string rpm_tool = which("rpm");
  if (std::string(ZEL_RPMBUILD).empty() || rpm_tool.empty()) return;
  ASSERT_NO_FATAL_FAILURE(BuildRelease("RPM"));
  const std::string rpm = release_ + "/zel-gateway-" + newer_ + "-1.x86_64.rpm";
  RunResult listed = RunProgram({rpm_tool, "-qlp", rpm});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  for (const auto& f : files) EXPECT_NE(listed.out.find(f + "\n"), std::string::npos) << f << "\n" << listed.out;
  RunResult scripts = RunProgram({rpm_tool, "-qp", "--scripts", rpm});
  EXPECT_NE(scripts.out.find("postinstall scriptlet"), std::string::npos) << describe(scripts);
  EXPECT_NE(scripts.out.find("install -d -m 0700 -o zel-gateway"), std::string::npos) << describe(scripts);
}

}  // namespace
}  // namespace zel
