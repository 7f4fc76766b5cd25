// Two hosts trusting the same CA, db1 and db2 on loopback: a certificate
// approved for a login on db1 logs in there and nowhere else. zel and its ssh
// run in a mount namespace whose /etc/hosts names both hosts 127.0.0.1, so
// the names never reach the machine's resolver.

#include "e2e/private_hosts.h"
#include "e2e/world.h"

namespace zel::e2e {
namespace {

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::RunQuiet({"unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null /etc/hosts"})) {
      GTEST_SKIP() << "needs a private mount namespace (unshare -m) for its hosts file";
    }
    auto t = TempDir::Create("e2e-hosts-");
    ASSERT_TRUE(t.has_value());
    dir_.emplace(std::move(*t));
    const std::string root = dir_->Path();
    home_ = root + "/home";
    tmp_ = root + "/tmp";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(root + "/bin");

    const std::string ca = root + "/user_ca";
    ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "hosts-ca", "-f", ca}));
    std::string ca_pub = ReadText(ca + ".pub");
    ca_pub.erase(ca_pub.find_last_not_of('\n') + 1);
    db1_.emplace(ca_pub, testing::SshdOptions{.host_name = "db1", .revoked_keys = ""});
    ASSERT_TRUE(db1_->ok()) << db1_->error();
    db2_.emplace(ca_pub, testing::SshdOptions{.host_name = "db2", .revoked_keys = ""});
    ASSERT_TRUE(db2_->ok()) << db2_->error();
    gw_.emplace(std::vector<std::string>{"--ca-key", ca, "--server", "db1=" + std::to_string(db1_->port()), "--server",
                                         "db2=" + std::to_string(db2_->port()), "--approve-after", "0"});
    ASSERT_TRUE(gw_->Running()) << gw_->StartError();

    std::ofstream(root + "/hosts") << "127.0.0.1 localhost db1 db2\n";
    // Each host's key under both names at both ports, so that ssh pointed
    // at db2's port while asking for db1 gets as far as authentication.
    auto key = [](const testing::Sshd& s) {
      const std::string line = s.KnownHostsLine();
      return line.substr(line.find(' ') + 1);
    };
    std::ofstream known(root + "/known_hosts");
    for (const testing::Sshd* s : {&*db1_, &*db2_}) {
      for (const char* name : {"db1", "db2"}) known << "[" << name << "]:" << s->port() << " " << key(*s) << "\n";
    }
    known.close();
    std::ofstream(root + "/ssh_config") << "UserKnownHostsFile " << root << "/known_hosts\n"
                                        << "GlobalKnownHostsFile /dev/null\nUpdateHostKeys no\nBatchMode yes\n"
                                        << "LogLevel ERROR\n";
    const std::string ssh = root + "/bin/ssh";
    std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -F '" << root << "/ssh_config' \"$@\"\n";
    std::filesystem::permissions(ssh, std::filesystem::perms(0755));
  }

  void TearDown() override {
    if (HasFailure() && db1_ && db2_) {
      std::fprintf(stderr, "--- db1 ---\n%s\n--- db2 ---\n%s\n", db1_->Log().c_str(), db2_->Log().c_str());
    }
  }

  testing::RunResult Zel(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string root = dir_->Path();
    testing::PrivateHostsRun run{root, home_, tmp_, gw_->URL(), runs_};
    auto result = testing::RunZelWithPrivateHosts(run, args, input);
    runs_ = run.runs;
    return result;
  }

  std::optional<TempDir> dir_;
  std::string home_, tmp_;
  std::optional<testing::Sshd> db1_, db2_;
  std::optional<testing::DevGateway> gw_;
  int runs_ = 0;
};

TEST_F(Hosts, CertificateForALoginOnDb1OpensDb1AndNotDb2) {
  auto enrolled = Zel({"enroll"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  const std::string user = testing::CurrentUser();

  auto on_db1 = Zel({"connect", user + "@db1"}, "echo in-$((6*7))\nexit\n");
  EXPECT_EQ(on_db1.exit_code, 0) << on_db1.out << on_db1.err;
  EXPECT_NE(on_db1.out.find("\nin-42\n"), std::string::npos) << on_db1.out;
  EXPECT_NE(db1_->Log().find("Accepted publickey for " + user), std::string::npos);

  // The same approval road for db1, but ssh pointed at db2: db2 sees a
  // certificate from the CA it trusts, for the login it has, and refuses it
  // because the principal names another host.
  auto on_db2 = Zel({"connect", "-p", std::to_string(db2_->port()), user + "@db1"}, "echo in-$((6*7))\nexit\n");
  EXPECT_EQ(on_db2.exit_code, 1) << on_db2.out;
  EXPECT_TRUE(on_db2.err.ends_with("Permission denied (publickey).\r\nexit status 255\n")) << on_db2.err;
  EXPECT_EQ(on_db2.out.find("in-42"), std::string::npos) << on_db2.out;
  const std::string log = db2_->Log();
  EXPECT_EQ(log.find("Accepted publickey"), std::string::npos) << log;
  EXPECT_NE(log.find("Certificate does not contain an authorized principal"), std::string::npos) << log;
}

}  // namespace
}  // namespace zel::e2e
