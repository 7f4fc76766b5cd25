// A host set up by the script, end to end: a real sshd on loopback with the
// installed zel.conf takes a certificate for LOGIN@db1 and no other, and
// refuses a revoked one once the fetcher has brought the list from a local
// HTTP server. The fetcher keeps the old list when what it gets is bad.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "hosts_test_util.h"
#include "server/ca/cert.h"
#include "server/hosts/host_cert.h"
#include "support/http_server.h"
#include "support/loopback.h"

extern char** environ;

namespace zel::server::hosts::testing {
namespace {

// sshd in the foreground on a free loopback port, stopped with the object.
class HostSshd {
 public:
  // `config` is everything but Port and ListenAddress.
  bool Start(const std::string& dir, const std::string& config) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = zel::testing::Sshd::FreePort();
      std::string path = dir + "/sshd_config";
      if (!WriteFile(path, config + "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n", 0600)) {
        return false;
      }
      std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-f", path, "-E", dir + "/sshd.log"};
      std::vector<char*> args = zel::testing::NullTerminated(argv);
      zel::testing::CleanSpawnAttr attr;
      if (posix_spawn(&pid_, args[0], nullptr, attr.Get(), args.data(), environ) != 0) return false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           std::chrono::steady_clock::now() < until;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // lost the port to someone else: try another
        }
        if (zel::testing::LoopbackPortAnswers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      Stop();
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~HostSshd() { Stop(); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class HostSshdTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    user_ = zel::testing::CurrentUser();
    served_ = input_.krl;
    http_.server().Get("/v1/krl", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("host") != "db1") {
        res.status = 404;
        return;
      }
      std::lock_guard lock(mu_);
      if (failing_) {
        res.status = 503;
        return;
      }
      res.set_content(std::string(AsText(served_)), "application/octet-stream");
    });
    http_.Start();
    input_.gateway_url = http_.URL();
    RunResult setup = RunSetup({"--root", Root()});
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  }

  void Serve(Bytes krl) {
    std::lock_guard lock(mu_);
    served_ = std::move(krl);
  }
  Bytes File(const std::string& path) {
    std::string s = ReadFile(path).value_or("");
    return Bytes(s.begin(), s.end());
  }
  RunResult Fetch() { return RunProgram({Root() + "/usr/local/sbin/zel-krl-fetch", "--root", Root()}); }

  // A certificate for the key at Path(key), signed by the CA, for these principals.
  void Certify(const std::string& key, const std::string& principals) {
    ASSERT_TRUE(Keygen(key));
    std::string out;
    ASSERT_TRUE(RunQuiet(
        {"ssh-keygen", "-q", "-s", Path("ca"), "-I", key, "-n", principals, "-V", "-5m:+1h", Path(key) + ".pub"}, &out))
        << out;
  }
  // Logs in with the key and its certificate; `known_hosts`, when given,
  // is the only known-hosts file and strict checking is on.
  bool LogsIn(int port, const std::string& key, const std::string& known_hosts = "") {
    zel::testing::RunOptions options;
    options.timeout = std::chrono::seconds(20);
    const std::string strict = known_hosts.empty() ? "no" : "yes";
    RunResult r = RunProgram({"/usr/bin/ssh",
                              "-F",
                              "/dev/null",
                              "-i",
                              Path(key),
                              "-o",
                              "CertificateFile=" + Path(key) + "-cert.pub",
                              "-o",
                              "IdentitiesOnly=yes",
                              "-o",
                              "IdentityAgent=none",
                              "-o",
                              "BatchMode=yes",
                              "-o",
                              "StrictHostKeyChecking=" + strict,
                              "-o",
                              "UserKnownHostsFile=" + (known_hosts.empty() ? "/dev/null" : known_hosts),
                              "-o",
                              "GlobalKnownHostsFile=/dev/null",
                              "-o",
                              "LogLevel=ERROR",
                              "-p",
                              std::to_string(port),
                              user_ + "@127.0.0.1",
                              "true"},
                             options);
    return r.exit_code == 0;
  }

  std::string user_;
  std::mutex mu_;
  Bytes served_;
  bool failing_ = false;
  zel::testing::LocalServer http_;
};

TEST_F(HostSshdTest, TakesOnlyItsOwnPrincipalAndRefusesARevokedKeyOnceFetched) {
  // The installed file as it is, its paths moved into the test's root. As
  // another user than root, sshd can run the command only as that user.
  std::string conf = ReadFile(Root() + "/etc/ssh/sshd_config.d/zel.conf").value_or("");
  for (std::size_t at; (at = conf.find(" /etc/ssh/zel/")) != std::string::npos;) conf.insert(at + 1, Root());
  if (::geteuid() != 0) conf.replace(conf.find("User nobody"), 11, "User " + user_);
  ASSERT_TRUE(WriteFile(Path("zel.conf"), conf, 0644));
  ASSERT_TRUE(Keygen("host_key"));
  HostSshd sshd;
  ASSERT_TRUE(sshd.Start(dir_->Path(), "Include " + Path("zel.conf") + "\nHostKey " + Path("host_key") + "\nPidFile " +
                                           Path("sshd.pid") +
                                           "\nAuthorizedKeysFile none\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                           "PermitRootLogin prohibit-password\nLogLevel VERBOSE\n"))
      << ReadFile(Path("sshd.log")).value_or("");

  Certify("here", user_ + "@db1");
  Certify("elsewhere", user_ + "@db2");
  Certify("bare", user_);
  EXPECT_TRUE(LogsIn(sshd.port(), "here")) << ReadFile(Path("sshd.log")).value_or("");
  EXPECT_FALSE(LogsIn(sshd.port(), "elsewhere"));
  EXPECT_FALSE(LogsIn(sshd.port(), "bare"));

  // The Gateway revokes the key; the fetcher brings the list in.
  const std::string revoked = Path("revoked.krl");
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-k", "-f", revoked, "-z", "3", Path("here-cert.pub")}));
  Serve(File(revoked));
  RunResult fetch = Fetch();
  ASSERT_EQ(fetch.exit_code, 0) << fetch.err;
  EXPECT_EQ(File(Root() + "/etc/ssh/zel/revoked.krl"), File(revoked));
  EXPECT_FALSE(LogsIn(sshd.port(), "here"));

  RunResult status = RunSetup({"--status", "--root", Root()});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_NE(status.out.find(", version 3, generated "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("last good fetch: 20"), std::string::npos) << status.out;
}

// sshd's config as the test runs it: the installed zel.conf with its paths
// moved into the root, and the host key given.
std::string HostConfig(const std::string& root, const std::string& dir, const std::string& user,
                       const std::string& host_key) {
  std::string conf = ReadFile(root + "/etc/ssh/sshd_config.d/zel.conf").value_or("");
  for (std::size_t at; (at = conf.find(" /etc/ssh/zel/")) != std::string::npos;) conf.insert(at + 1, root);
  if (::geteuid() != 0) conf.replace(conf.find("User nobody"), 11, "User " + user);
  return conf + "HostKey " + host_key + "\nPidFile " + dir + "/sshd.pid" +
         "\nAuthorizedKeysFile none\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
         "StrictModes no\nPermitRootLogin prohibit-password\nLogLevel VERBOSE\n";
}

// With its host key certified by the Gateway's host CA, the host is known
// from one @cert-authority line: strict checking, no prompt. A host that
// presents no certificate is refused.
TEST_F(HostSshdTest, ACertifiedHostIsTrustedThroughTheHostCAAlone) {
  const std::string host_key = Root() + "/etc/ssh/ssh_host_ed25519_key";
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "root@db1", "-f", host_key}));
  auto user_ca = ca::CAKey::Generate(), host_ca = ca::CAKey::Generate();
  ASSERT_TRUE(user_ca && host_ca);
  const std::string ca_line = host_ca->PublicKeyLine("zel-gateway-host-ca");
  ca::CAIssuer issuer(std::move(*user_ca), std::move(*host_ca));
  auto certs = CertifyHostKeys(
      issuer,
      {"db1", {"127.0.0.1"}, {ReadFile(host_key + ".pub").value_or("")}, std::chrono::hours(24 * 364), Time::Now()});
  ASSERT_TRUE(certs) << certs.error().Text();
  ASSERT_EQ(certs->size(), 1u);
  input_.host_certs = {(*certs)[0].cert.Line()};
  RunResult setup = RunSetup({"--root", Root()});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_NE(setup.out.find("create /etc/ssh/zel/ssh_host_ed25519_key-cert.pub"), std::string::npos) << setup.out;
  // Run again with the same certificate: nothing to change.
  EXPECT_NE(RunSetup({"--root", Root()}).out.find("nothing to change"), std::string::npos);

  const std::string installed = Root() + "/etc/ssh/zel/ssh_host_ed25519_key-cert.pub";
  std::string shown;
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-L", "-f", installed}, &shown)) << shown;
  for (const char* want : {"Type: ssh-ed25519-cert-v01@openssh.com host certificate", "Key ID: \"zel-host:db1\"",
                           "\n                db1\n", "\n                127.0.0.1\n", "Extensions: (none)"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in\n" << shown;
  }

  ASSERT_TRUE(WriteFile(Path("known_hosts"), "@cert-authority * " + ca_line + "\n", 0644));
  Certify("here", user_ + "@db1");
  {
    HostSshd sshd;
    ASSERT_TRUE(sshd.Start(dir_->Path(), HostConfig(Root(), dir_->Path(), user_, host_key)))
        << ReadFile(Path("sshd.log")).value_or("");
    EXPECT_TRUE(LogsIn(sshd.port(), "here", Path("known_hosts"))) << ReadFile(Path("sshd.log")).value_or("");
  }
  // The same host without its certificate: refused, not asked about.
  std::string plain = HostConfig(Root(), dir_->Path(), user_, host_key);
  plain.erase(plain.find("HostCertificate"),
              plain.find('\n', plain.find("HostCertificate")) + 1 - plain.find("HostCertificate"));
  HostSshd bare;
  ASSERT_TRUE(bare.Start(dir_->Path(), plain)) << ReadFile(Path("sshd.log")).value_or("");
  EXPECT_FALSE(LogsIn(bare.port(), "here", Path("known_hosts")));

  // A script whose certificate is for another key changes nothing.
  ASSERT_TRUE(Keygen("other_host_key"));
  auto wrong = CertifyHostKeys(
      issuer, {"db1", {}, {ReadFile(Path("other_host_key.pub")).value_or("")}, std::chrono::hours(24), Time::Now()});
  ASSERT_TRUE(wrong);
  input_.host_certs = {(*wrong)[0].cert.Line()};
  RunResult refused = RunSetup({"--root", Root()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("which this host does not have"), std::string::npos) << refused.err;
  std::string after;
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-L", "-f", installed}, &after));
  EXPECT_EQ(after, shown);
}

TEST_F(HostSshdTest, FetcherKeepsTheListWhenWhatItGetsIsBad) {
  const std::string installed = Root() + "/etc/ssh/zel/revoked.krl";
  ASSERT_TRUE(Keygen("user"));
  const std::string v5 = Path("v5.krl"), v4 = Path("v4.krl");
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-k", "-f", v5, "-z", "5", Path("user.pub")}));
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-k", "-f", v4, "-z", "4", Path("user.pub")}));
  Serve(File(v5));
  ASSERT_EQ(Fetch().exit_code, 0);
  ASSERT_EQ(File(installed), File(v5));
  const std::string stamp = ReadFile(Root() + "/var/lib/zel/krl.fetched").value_or("");
  EXPECT_FALSE(stamp.empty());

  struct Case {
    const char* name;
    Bytes body;
  };
  const std::string garbage = "SSHKRL\n";
  const Case kCases[] = {
      {"an older list", File(v4)},
      {"not a list", Bytes(garbage.begin(), garbage.end())},
      {"nothing", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Serve(c.body);
    RunResult r = Fetch();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("the installed list stays"), std::string::npos) << r.err;
    EXPECT_EQ(File(installed), File(v5));
  }
  // A Gateway that fails.
  Serve(File(v5));
  {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  EXPECT_EQ(Fetch().exit_code, 1);
  EXPECT_EQ(File(installed), File(v5));
  EXPECT_EQ(ReadFile(Root() + "/var/lib/zel/krl.fetched").value_or(""), stamp);
  // No leftovers beside the list.
  std::string out;
  ASSERT_TRUE(RunQuiet({"ls", "-A", Root() + "/etc/ssh/zel"}, &out));
  EXPECT_EQ(out, "revoked.krl\nuser_ca.pub\n");
}

}  // namespace
}  // namespace zel::server::hosts::testing
