#pragma once
// The world of the end-to-end tests: the development Gateway and a
// throwaway sshd on loopback (shared by the tests of one binary run), and
// per test a fresh HOME with an enrolled device and a private TMPDIR, so
// the per-connection "zel-*" directories of each test can be counted.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "support/devgw.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::e2e {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix = "",
                                        const std::string& suffix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back(e.path().string());
  }
  return out;
}

// The first bytes a loopback port sends, read within a second; "" when none.
inline std::string Greeting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Waits up to `limit` for `cond`; true when it came.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class World : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = TempDir::Create("e2e-world-");
    ASSERT_TRUE(dir.has_value());
    dir_ = new TempDir(std::move(*dir));
    // The CA key comes first: sshd must trust it, and the Gateway must list
    // sshd's port, so neither can wait for the other.
    const std::string ca = dir_->Path() + "/user_ca";
    ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e-ca", "-f", ca}));
    std::string ca_pub = ReadText(ca + ".pub");
    ca_pub.erase(ca_pub.find_last_not_of('\n') + 1);
    sshd_ = new testing::Sshd(ca_pub);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    gw_ = new testing::DevGateway(
        {"--ca-key", ca, "--server", "127.0.0.1=" + std::to_string(sshd_->port()), "--approve-after", "1"});
    ASSERT_TRUE(gw_->Running()) << gw_->StartError();
  }

  static void TearDownTestSuite() {
    delete gw_;
    delete sshd_;
    delete dir_;
    gw_ = nullptr;
    sshd_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(gw_, nullptr);
    ASSERT_TRUE(gw_->ClearFaults().has_value());
    ASSERT_TRUE(gw_->Configure("approve_after=1").has_value());
    auto t = TempDir::Create("e2e-test-");
    ASSERT_TRUE(t.has_value());
    test_dir_.emplace(std::move(*t));
    home_ = test_dir_->Path() + "/home";
    tmp_ = test_dir_->Path() + "/tmp";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_);
    ::unlink(sshd_->ShimArgsLog().c_str());
  }

  void TearDown() override {
    if (HasFailure() && sshd_ != nullptr) std::fprintf(stderr, "--- sshd log ---\n%s\n", sshd_->Log().c_str());
    test_dir_.reset();
  }

  // The environment a zel run sees.
  std::map<std::string, std::optional<std::string>> Env() const {
    const char* path = std::getenv("PATH");
    return {
        {"HOME", home_},
        {"TMPDIR", tmp_},
        {"PATH", sshd_->ShimDir() + ":" + (path ? path : "/usr/bin:/bin")},
        {"ZEL_GATEWAY", gw_->URL()},
        {"USER", testing::CurrentUser()},
        {"ZEL_HOLD_WINDOW", std::nullopt},
        {"ZEL_LOG_SERVER", std::nullopt},
        {"ZEL_CLIENT_ID", std::nullopt},
    };
  }

  // Runs zel with standard input read from a file holding `input`.
  testing::RunResult Zel(const std::vector<std::string>& args, const std::string& input = "",
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string in = test_dir_->Path() + "/stdin-" + std::to_string(runs_++);
    std::ofstream(in) << input;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEL_E2E_STDIN\"", ZEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions opts;
    opts.env = Env();
    opts.env["ZEL_E2E_STDIN"] = in;
    opts.timeout = limit;
    testing::RunResult r = testing::RunProgram(argv, opts);
    // The first contact's notice is checked where it is the point.
    r.err = testing::WithoutPinNotice(r.err, &pin_notice_, &host_ca_notice_);
    return r;
  }

  // `zel enroll` in this test's HOME; the Gateway approves devices at once.
  void Enroll() {
    auto r = Zel({"enroll"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(std::filesystem::exists(home_ + "/.zel/device_key"));
  }

  // The user@host every test connects to.
  static std::string Target() { return testing::CurrentUser() + "@127.0.0.1"; }

  std::vector<std::string> ZelTempDirs() const { return ListDir(tmp_, "zel-"); }
  std::vector<std::string> CastFiles() const { return ListDir(home_ + "/.zel/sessions", "", ".cast"); }
  std::vector<std::string> SshArgs() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(sshd_->ShimArgsLog()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline testing::Sshd* sshd_ = nullptr;
  static inline testing::DevGateway* gw_ = nullptr;

  std::optional<TempDir> test_dir_;
  std::string home_, tmp_;
  int runs_ = 0;
  std::string pin_notice_;      // the last run's first-contact notice, if any
  std::string host_ca_notice_;  // and its host CA's
};

}  // namespace zel::e2e
