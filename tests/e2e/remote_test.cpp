// What an engineer does besides logging in, through the development Gateway
// and a real sshd: one remote command, a forwarded port, and scp both ways.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include "e2e/world.h"
#include "support/loopback.h"

namespace zel::e2e {
namespace {

using Remote = World;

TEST_F(Remote, RunsOneCommandWhoseWordsAreNeverSshOptions) {
  Enroll();
  // Without the "--" zel puts before the destination, ssh would read -V as
  // its own option and print its version instead.
  auto r = Zel({"connect", Target(), "--", "echo", "-V", "$((6*7))"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("-V 42\n")) << r.out;

  auto args = SshArgs();
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
            (std::vector<std::string>{"--", Target(), "echo", "-V", "$((6*7))", "--"}));
  EXPECT_EQ(args.at(0), "-o") << "zel's own options come first";

  auto failed = Zel({"connect", Target(), "--", "exit", "7"});
  EXPECT_EQ(failed.err, "exit status 7\n");
  EXPECT_TRUE(CastFiles().empty());
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(Remote, ForwardsALocalPortForTheLifeOfTheSession) {
  Enroll();
  const int local = testing::Sshd::FreePort();
  const std::string forward = std::to_string(local) + ":127.0.0.1:" + std::to_string(sshd_->port());
  auto run = std::async(std::launch::async, [&] {
    return Zel({"connect", "-L", forward, Target(), "--", "sleep", "4"});
  });
  // Through the tunnel, the far end is sshd itself, which greets first.
  std::string greeting;
  EXPECT_TRUE(WaitFor([&] { return (greeting = Greeting(local)).starts_with("SSH-2.0-"); })) << greeting;
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto args = SshArgs();
  auto at = std::find(args.begin(), args.end(), "-L");
  ASSERT_NE(at, args.end());
  EXPECT_EQ(*(at + 1), forward);
  EXPECT_FALSE(testing::LoopbackPortAnswers(local)) << "the forward outlived the session";

  auto bad = Zel({"connect", "-L", "-oProxyCommand=x", Target()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "invalid -L value \"-oProxyCommand=x\"\n");
}

TEST_F(Remote, ScpCopiesBothWaysWithTheCertificate) {
  Enroll();
  const std::string src = test_dir_->Path() + "/report.txt";
  std::ofstream(src) << "numbers\n";
  const std::string remote_dir = test_dir_->Path() + "/remote dir";
  std::filesystem::create_directories(remote_dir);

  auto up = Zel({"scp", src, Target() + ":" + remote_dir + "/"});
  EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Certificate received! Copying with scp...\n"), std::string::npos) << up.out;
  EXPECT_EQ(ReadText(remote_dir + "/report.txt"), "numbers\n");

  const std::string back = test_dir_->Path() + "/back.txt";
  auto down = Zel({"scp", Target() + ":" + remote_dir + "/report.txt", back});
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(ReadText(back), "numbers\n");

  auto missing = Zel({"scp", Target() + ":" + remote_dir + "/nothing", back});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.ends_with("exit status 1\n")) << missing.err;

  EXPECT_TRUE(CastFiles().empty());
  EXPECT_TRUE(ZelTempDirs().empty());
}

}  // namespace
}  // namespace zel::e2e
