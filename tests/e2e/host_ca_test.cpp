// Hosts trusted by the Gateway's host CA: the development Gateway publishes
// a host CA whose key certified one real sshd's host key (ssh-keygen -s);
// a second sshd presents a plain key. zel connect pins the CA and has ssh
// check host keys against it alone: no prompt for the first, a refusal that
// says why for the second.

#include "e2e/world.h"

namespace zel::e2e {
namespace {

class HostCA : public World {
 protected:
  static void SetUpTestSuite() {
    auto dir = TempDir::Create("e2e-host-ca-");
    ASSERT_TRUE(dir.has_value());
    dir_ = new TempDir(std::move(*dir));
    const std::string user_ca = dir_->Path() + "/user_ca";
    const std::string host_ca = dir_->Path() + "/host_ca";
    for (const std::string& key : {user_ca, host_ca}) {
      ASSERT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}));
    }
    std::string user_ca_pub = ReadText(user_ca + ".pub");
    user_ca_pub.erase(user_ca_pub.find_last_not_of('\n') + 1);
    sshd_ = new testing::Sshd(user_ca_pub, {}, host_ca);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    plain_ = new testing::Sshd(user_ca_pub);
    ASSERT_TRUE(plain_->ok()) << plain_->error();
    gw_ = new testing::DevGateway({"--ca-key", user_ca, "--host-ca-pub", host_ca + ".pub", "--approve-after", "1",
                                   "--server", "127.0.0.1=" + std::to_string(sshd_->port()), "--server", "db9=22"});
    ASSERT_TRUE(gw_->Running()) << gw_->StartError();
  }
  static void TearDownTestSuite() {
    delete plain_;
    plain_ = nullptr;
    World::TearDownTestSuite();
  }

  testing::RunResult ConnectTo(const testing::Sshd& host) {
    return Zel({"connect", "-p", std::to_string(host.port()), Target()}, "echo remote-$((6*7))\nexit\n");
  }

  static inline testing::Sshd* plain_ = nullptr;
};

TEST_F(HostCA, ACertifiedHostIsTrustedWithNoPromptAndStrictChecking) {
  Enroll();
  auto r = ConnectTo(*sshd_);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // On standard error, beside the signing key's notice.
  EXPECT_TRUE(host_ca_notice_.starts_with("[zel] the gateway's host CA SHA256:")) << host_ca_notice_;
  EXPECT_EQ(r.out.find("pinned"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("remote-42\n"), std::string::npos) << r.out;
  // The last run of ssh is the connection (a first asks ssh -G what it takes).
  auto args = SshArgs();
  args.pop_back();
  args.erase(args.begin(), std::find(args.rbegin(), args.rend(), "--").base());
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[1], "StrictHostKeyChecking=yes");
  EXPECT_EQ(args[3], "UserKnownHostsFile=" + home_ + "/.zel/known_hosts");
  EXPECT_TRUE(args[5].starts_with("KnownHostsCommand=/bin/sh -c ")) << args[5];
  EXPECT_NE(ReadText(home_ + "/.zel/known_hosts").find("@cert-authority * ssh-ed25519 "), std::string::npos);
  // Nothing was learnt on first use: the CA line is all ssh needs.
  EXPECT_EQ(Count(ReadText(home_ + "/.zel/known_hosts"), "\n127.0.0.1"), 0u);
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(HostCA, AnUncertifiedOrChangedHostKeyIsRefusedSayingWhich) {
  Enroll();
  auto r = ConnectTo(*plain_);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("the host key of 127.0.0.1 is not certified by the Gateway's host CA: it presents the plain "
                       "ssh-ed25519 key SHA256:"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("remote-42"), std::string::npos) << "no session ran";

  // The user's own known_hosts remembers another key for it: a swapped key.
  std::filesystem::create_directories(home_ + "/.ssh");
  std::string other_key = sshd_->KnownHostsLine();
  other_key = other_key.substr(other_key.find(' ') + 1);
  std::ofstream(home_ + "/.ssh/known_hosts") << "[127.0.0.1]:" << plain_->port() << " " << other_key << "\n";
  auto swapped = ConnectTo(*plain_);
  EXPECT_EQ(swapped.exit_code, 1) << swapped.out;
  EXPECT_NE(swapped.err.find("host key changed: 127.0.0.1 presents the ssh-ed25519 key SHA256:"), std::string::npos)
      << swapped.err;
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(HostCA, SshConfigInstallsABlockSshReadsAndUninstallTakesItOut) {
  Enroll();
  auto printed = Zel({"ssh-config"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_NE(printed.out.find("\nHost 127.0.0.1 db9\n"), std::string::npos) << printed.out;
  EXPECT_NE(host_ca_notice_.find("host CA SHA256:"), std::string::npos) << "progress and pins on standard error only";

  auto installed = Zel({"ssh-config", "--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(ReadText(home_ + "/.zel/ssh_config"), printed.out);
  // ssh reads it through ~/.ssh/config (given with -F: ssh finds ~ in the
  // password database, not in HOME).
  auto g = testing::RunProgram({"/usr/bin/ssh", "-G", "-F", home_ + "/.ssh/config", "db9"});
  ASSERT_EQ(g.exit_code, 0) << g.err;
  EXPECT_NE(
      g.out.find("\nproxycommand '" + std::string(ZEL_BINARY) + "' --gateway '" + gw_->URL() + "' proxy %r %h %p\n"),
      std::string::npos)
      << g.out;
  EXPECT_NE(g.out.find("\nstricthostkeychecking true\n"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("\nuserknownhostsfile " + home_ + "/.zel/known_hosts\n"), std::string::npos) << g.out;

  auto removed = Zel({"ssh-config", "--uninstall"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.ssh/config"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.zel/ssh_config"));
}

}  // namespace
}  // namespace zel::e2e
