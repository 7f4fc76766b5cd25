// A burst through `zel proxy` inside a reuse window of zel-gateway: one
// approval, then ten connections at once, each decided at once with a
// certificate of its own and audited as covered by the first, and the
// window listed by `zel grants`. ssh checks the host, set up with its host
// key, against the host CA zel pinned, strictly.

#include <regex>
#include <set>
#include <thread>

#include "e2e/world.h"
#include "json/reader.h"
#include "support/gateway_server.h"

namespace zel::e2e {
namespace {

// Each test gets a gateway, an sshd and a home directory of its own, so the pending list, the sshd
// log and the audit hold nothing from other tests. SetUp builds them in order of need: policy,
// gateway, host, sshd, people, ssh configuration, enrolled device. Ssh() then runs the system's
// ssh, whose ProxyCommand starts zel with the environment Run() sets, while Pending() and Admin()
// look at the same connections from the gateway's side.
class ProxyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.emplace();
    ASSERT_TRUE(gw_->Error().empty()) << gw_->Error();
    // Appended, to keep what the configuration already holds, and before Start() so that the
    // gateway comes up with the policy. A reuse_max of 11 has room for the test's eleven
    // connections, one approved and ten covered.
    std::ofstream(gw_->StateDir() + "/config.toml", std::ios::app)
        << "\n[[policy]]\nname = \"burst\"\nhosts = [\"127.0.0.1\"]\nreuse_seconds = 600\nreuse_max = 11\n";
    ASSERT_TRUE(gw_->Start()) << gw_->Error();
    auto t = TempDir::Create("e2e-window-");
    ASSERT_TRUE(t);
    dir_.emplace(std::move(*t));
    auto host = testing::SetUpHost(*gw_, "127.0.0.1", dir_->Path() + "/host", testing::Sshd::FreePort());
    ASSERT_TRUE(host) << host.error().Text();
    sshd_.emplace(gw_->CAPublicKeyLine(), testing::SshdOptions{}, *host);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    ASSERT_EQ(gw_->Admin({"person", "add", testing::CurrentUser()}).exit_code, 0);
    ASSERT_EQ(gw_->Admin({"approver", "add", "ops", "--password-stdin"}, "a long password\n").exit_code, 0);
    home_ = dir_->Path() + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_->Path() + "/tmp");
    config_ = dir_->Path() + "/ssh_config";
    // No Port is set, so ssh expands %p to 22, although the host was set up on a port from
    // FreePort(). With strict checking and BatchMode, a host key that known_hosts does not vouch
    // for fails the connection instead of raising a question.
    std::ofstream(config_) << "Host 127.0.0.1\n"
                           << "  ProxyCommand " << ZEL_BINARY << " proxy %r %h %p\n"
                           << "  IdentityAgent " << home_ << "/.zel/agent/%r@%h:%p\n"
                           << "  IdentitiesOnly no\n  IdentityFile /dev/null\n"
                           << "  UserKnownHostsFile " << home_
                           << "/.zel/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                           << "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n";

    // The enroll command returns before the device is approved; its output carries the code that
    // the approval below needs. The owner is the person added above.
    auto enrolled = Run({ZEL_BINARY, "enroll"});
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(enrolled.out, m, std::regex("Verification code: ([0-9]{4}-[0-9]{4})")));
    auto approved =
        gw_->Admin({"device", "approve", m[1].str(), "--owner", testing::CurrentUser()}, "", {{"SUDO_USER", "it"}});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
  }

  void TearDown() override {
    if (HasFailure() && gw_) std::fprintf(stderr, "--- gateway ---\n%s\n", gw_->Log().c_str());
  }

  testing::RunResult Run(const std::vector<std::string>& argv) {
    testing::RunOptions opts;
    opts.env = {{"HOME", home_},
                {"TMPDIR", dir_->Path() + "/tmp"},
                {"PATH", "/usr/bin:/bin"},
                {"ZEL_GATEWAY", gw_->URL()},
                {"USER", testing::CurrentUser()},
                {"ZEL_HOLD_WINDOW", std::nullopt},
                {"ZEL_LOG_SERVER", std::nullopt},
                {"ZEL_CLIENT_ID", std::nullopt}};
    opts.timeout = std::chrono::seconds(90);
    return testing::RunProgram(argv, opts);
  }

  testing::RunResult Ssh(const std::string& command) {
    return Run({"/usr/bin/ssh", "-F", config_, testing::CurrentUser() + "@127.0.0.1", command});
  }

  // Takes an ID only at the start of a line, so one further along a row is not counted. Group 2
  // leaves out the newline that group 1 may have matched.
  std::vector<std::string> Pending() {
    std::vector<std::string> ids;
    std::string out = gw_->Admin({"requests", "--pending"}).out;
    std::regex id("(^|\n)(req_[0-9a-f]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), id), end; it != end; ++it) ids.push_back((*it)[2]);
    return ids;
  }

  std::optional<testing::GatewayServer> gw_;
  std::optional<testing::Sshd> sshd_;
  std::optional<TempDir> dir_;
  std::string home_, config_;
};

TEST_F(ProxyWindow, OneApprovalCoversABurstWithACertificateEach) {
  // Ssh() blocks until somebody approves, so the approval has to come from a second thread. It is
  // joined before the first ASSERT, since leaving the test with a joinable thread would end the
  // whole process.
  std::thread approver([&] {
    WaitFor([&] { return !Pending().empty(); });
    for (const auto& id : Pending()) gw_->Admin({"request", "approve", id}, "", {{"SUDO_USER", "ops"}});
  });
  auto first = Ssh("echo first");
  approver.join();
  ASSERT_EQ(first.out, "first\n") << first.err;

  auto listed = Run({ZEL_BINARY, "grants", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto windows = json::Parse(listed.out);
  ASSERT_TRUE(windows && windows->IsArray()) << listed.out;
  ASSERT_EQ(windows->AsArray().size(), 1u) << listed.out;
  const json::Value& w = windows->AsArray()[0];
  EXPECT_EQ(w.Find("login")->AsString(), testing::CurrentUser());
  EXPECT_EQ(w.Find("host")->AsString(), "127.0.0.1");
  EXPECT_EQ(w.Find("rule")->AsString(), "burst");

  // Ten at once, nobody asked: each is decided at once.
  constexpr int kBurst = 10;
  // Sized before the threads start: each one writes its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<testing::RunResult> runs(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) threads.emplace_back([&, i] { runs[i] = Ssh("echo burst-" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(runs[i].out, "burst-" + std::to_string(i) + "\n") << runs[i].err;
  EXPECT_TRUE(Pending().empty());

  // Eleven certificates, eleven serials, one approval.
  std::set<std::string> serials;
  std::regex serial("\\(serial ([0-9]+)\\)");
  const std::string log = sshd_->Log();
  for (std::sregex_iterator it(log.begin(), log.end(), serial), end; it != end; ++it) serials.insert((*it)[1]);
  EXPECT_EQ(serials.size(), static_cast<size_t>(kBurst + 1)) << log;
  // The approver decided once; the others were covered by that decision.
  const std::string audit = gw_->Admin({"audit", "--json"}).out;
  std::istringstream lines(audit);
  size_t decided = 0, covered = 0;
  // Filled from the approval and compared with each covered event after it, so the check relies on
  // the audit listing the approval first.
  std::string first_id;
  for (std::string line; std::getline(lines, line);) {
    auto event = json::Parse(line);
    ASSERT_TRUE(event && event->IsObject()) << line;
    const json::Value* action = event->Find("action");
    if (action == nullptr || !action->IsString()) continue;
    if (action->AsString() == "request.approved") {
      ++decided;
      first_id = event->Find("subject")->AsString();
    }
    if (action->AsString() == "request.covered") {
      ++covered;
      // Matches the raw line, so it also depends on the JSON having no space after the colon.
      EXPECT_NE(line.find("\"covered_by\":\"" + first_id + "\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(decided, 1u) << audit;
  EXPECT_EQ(covered, static_cast<size_t>(kBurst)) << audit;
}

}  // namespace
}  // namespace zel::e2e
