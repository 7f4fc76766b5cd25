// zel-gateway binding certificates to its servers, with two real sshd hosts
// on loopback set up the way host setup sets them up (each accepts only
// "LOGIN@<its name>" and presents a host certificate for its names): db1,
// also known as "primary", and db2. zel and its ssh run in a mount
// namespace whose /etc/hosts names them all 127.0.0.1. Each spelling of db1
// meets db1's rule, gets a certificate for LOGIN@db1 and has db1's host
// certificate checked against "db1", which db1 passes and db2 does not; a
// host that is no server is refused before anyone is asked, or, where the
// admin allows unlisted hosts, takes the rule named for them.

#include <regex>

#include "e2e/private_hosts.h"
#include "e2e/world.h"
#include "support/gateway_server.h"

namespace zel::e2e {
namespace {

class BoundHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RunQuiet({"unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null /etc/hosts"})) {
      GTEST_SKIP() << "needs a private mount namespace (unshare -m) for its hosts file";
    }
    auto t = TempDir::Create("e2e-bound-");
    ASSERT_TRUE(t.has_value());
    dir_.emplace(std::move(*t));
    const std::string root = dir_->Path();
    home_ = root + "/home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_directories(root + "/bin");

    gw_.emplace();
    ASSERT_TRUE(gw_->Error().empty()) << gw_->Error();
    // Issued at once for db1 by its canonical name only; the lab rule is
    // for unlisted hosts, once they are allowed.
    std::ofstream(gw_->StateDir() + "/config.toml", std::ios::app)
        << "\n[[policy]]\nname = \"db1-auto\"\nhosts = [\"db1\"]\nauto_approve = true\n"
        << "\n[[policy]]\nname = \"lab\"\nhosts = [\"lab-*\"]\nauto_approve = true\n";
    ASSERT_TRUE(gw_->Start()) << gw_->Error();
    // Both hosts set up as the deployment guide says, each with a host
    // certificate for its own names.
    auto db1 = testing::SetUpHost(*gw_, "db1", root + "/db1", testing::Sshd::FreePort(), {"primary"});
    ASSERT_TRUE(db1) << db1.error().Text();
    db1_.emplace(gw_->CAPublicKeyLine(), testing::SshdOptions{.host_name = "db1", .revoked_keys = ""}, *db1);
    ASSERT_TRUE(db1_->ok()) << db1_->error();
    auto db2 = testing::SetUpHost(*gw_, "db2", root + "/db2", testing::Sshd::FreePort());
    ASSERT_TRUE(db2) << db2.error().Text();
    db2_.emplace(gw_->CAPublicKeyLine(), testing::SshdOptions{.host_name = "db2", .revoked_keys = ""}, *db2);
    ASSERT_TRUE(db2_->ok()) << db2_->error();

    std::ofstream(root + "/hosts") << "127.0.0.1 localhost db1 db1. DB1 primary db2 db3\n";
    std::ofstream(root + "/ssh_config") << "UserKnownHostsFile /dev/null\nGlobalKnownHostsFile /dev/null\n"
                                        << "StrictHostKeyChecking no\nBatchMode yes\nLogLevel ERROR\n";
    const std::string ssh = root + "/bin/ssh";
    std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -F '" << root << "/ssh_config' \"$@\"\n";
    std::filesystem::permissions(ssh, std::filesystem::perms(0755));

    auto enrolled = Zel({"enroll"});
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(enrolled.out, m, std::regex("Verification code: ([0-9]{4}-[0-9]{4})")));
    // The device is this user's, who asks for their own login; someone
    // else approves it.
    ASSERT_EQ(Admin({"person", "add", testing::CurrentUser()}), 0);
    auto approved =
        gw_->Admin({"device", "approve", m[1].str(), "--owner", testing::CurrentUser()}, "", {{"SUDO_USER", "ops"}});
    ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
  }

  void TearDown() override {
    if (HasFailure() && gw_) std::fprintf(stderr, "--- gateway ---\n%s\n", gw_->Log().c_str());
    if (HasFailure() && db1_ && db2_) {
      std::fprintf(stderr, "--- db1 ---\n%s\n--- db2 ---\n%s\n", db1_->Log().c_str(), db2_->Log().c_str());
    }
  }

  static std::string Port(const testing::Sshd& s) { return std::to_string(s.port()); }
  int Admin(const std::vector<std::string>& args) {
    auto r = gw_->Admin(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.exit_code;
  }

  testing::RunResult Zel(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string root = dir_->Path();
    testing::PrivateHostsRun run{root, home_, root + "/tmp", gw_->URL(), runs_};
    auto result = testing::RunZelWithPrivateHosts(run, args, input);
    runs_ = run.runs;
    return result;
  }

  testing::RunResult Connect(const std::string& host, const testing::Sshd& at) {
    return Zel({"connect", "-p", Port(at), testing::CurrentUser() + "@" + host}, "echo in-$((6*7))\nexit\n");
  }

  // The audit trail's events of one action, as JSON lines.
  std::vector<std::string> Events(const std::string& action) {
    std::vector<std::string> out;
    std::istringstream in(gw_->Admin({"audit", "--json"}).out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"action\":\"" + action + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::optional<TempDir> dir_;
  std::string home_;
  std::optional<testing::GatewayServer> gw_;
  std::optional<testing::Sshd> db1_, db2_;
  int runs_ = 0;
};

TEST_F(BoundHosts, EverySpellingOfDb1MeetsItsRuleAndOpensDb1AndNotDb2) {
  const std::string user = testing::CurrentUser();
  for (const char* spelling : {"DB1", "db1.", "primary"}) {
    SCOPED_TRACE(spelling);
    auto on_db1 = Connect(spelling, *db1_);
    EXPECT_EQ(on_db1.exit_code, 0) << on_db1.out << on_db1.err;
    EXPECT_NE(on_db1.out.find("\nin-42\n"), std::string::npos) << on_db1.out;
  }
  EXPECT_EQ(Count(db1_->Log(), "Accepted publickey for " + user), 3u);
  // Every one of them under db1's rule, for the login on db1.
  auto created = Events("request.created");
  ASSERT_EQ(created.size(), 3u);
  for (const std::string& e : created) {
    EXPECT_NE(e.find("\"target_host\":\"db1\""), std::string::npos) << e;
    EXPECT_NE(e.find("\"rule\":\"db1-auto\""), std::string::npos) << e;
  }
  auto issued = Events("certificate.issued");
  ASSERT_EQ(issued.size(), 3u);
  for (const std::string& e : issued) EXPECT_NE(e.find("\"principal\":\"" + user + "@db1\""), std::string::npos) << e;

  // The same approval road for db1 with ssh pointed at db2: db2's host
  // certificate names db2, not the host approved, and ssh stops there.
  auto on_db2 = Connect("primary", *db2_);
  EXPECT_EQ(on_db2.exit_code, 1) << on_db2.out;
  EXPECT_NE(on_db2.err.find("the host certificate of db1 is for other names (db2)"), std::string::npos) << on_db2.err;
  EXPECT_EQ(on_db2.out.find("in-42"), std::string::npos);
  EXPECT_EQ(db2_->Log().find("Accepted publickey"), std::string::npos);
}

TEST_F(BoundHosts, AHostThatIsNoServerIsRefusedUnlessUnlistedHostsTakeTheirRule) {
  auto refused = Connect("db3", *db2_);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("host db3 is not a server of this Gateway; an admin adds it with zel-gateway server "
                             "add db3"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(Events("request.created").empty());

  // Allowed, with the lab rule: db3 is issued under it though its pattern
  // names other hosts, for the login on db3; db2, certified as db2, is not
  // taken for db3.
  ASSERT_EQ(gw_->Stop(), 0);
  const std::string path = gw_->StateDir() + "/config.toml";
  std::string text = ReadText(path);
  const std::string bind = "\nbind = true\n";
  ASSERT_NE(text.find(bind), std::string::npos);
  text.replace(text.find(bind), bind.size(), "\nbind = true\nallow_unlisted = true\nunlisted_rule = \"lab\"\n");
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_TRUE(gw_->Start()) << gw_->Error();
  auto unlisted = Zel({"connect", "-p", Port(*db2_), testing::CurrentUser() + "@db3"}, "exit\n");
  EXPECT_EQ(unlisted.exit_code, 1) << unlisted.out << unlisted.err;
  auto created = Events("request.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("\"rule\":\"lab\""), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("\"unlisted\":true"), std::string::npos) << created[0];
  auto issued = Events("certificate.issued");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_NE(issued[0].find("\"principal\":\"" + testing::CurrentUser() + "@db3\""), std::string::npos);
  EXPECT_NE(unlisted.err.find("the host certificate of db3 is for other names (db2)"), std::string::npos)
      << unlisted.err;
  EXPECT_EQ(db2_->Log().find("Accepted publickey"), std::string::npos);
}

}  // namespace
}  // namespace zel::e2e
