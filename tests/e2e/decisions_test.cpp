// The decisions the Gateway can come to, and a target that does not answer:
// each ends the command with its own message and leaves nothing behind.

#include <future>

#include "e2e/world.h"

namespace zel::e2e {
namespace {

class Decisions : public World {
 protected:
  // Starts zel connect in the background and returns the request ID once
  // the Gateway holds it undecided.
  std::string StartPending(std::future<testing::RunResult>& run) {
    EXPECT_TRUE(gw_->Configure("approve_after=manual").has_value());
    run = std::async(std::launch::async, [this] { return Zel({"connect", Target()}); });
    std::string id;
    WaitFor([&] {
      auto ids = gw_->PendingRequests();
      if (!ids || ids->empty()) return false;
      id = ids->front();
      return true;
    });
    return id;
  }
};

TEST_F(Decisions, DenialWithAMessage) {
  Enroll();
  std::future<testing::RunResult> run;
  auto id = StartPending(run);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(gw_->Deny(id, "  not during the freeze \n").has_value());
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Permission denied: not during the freeze\n");
  EXPECT_NE(r.out.find("Request ID: " + id + "\nWaiting for approval...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(CastFiles().empty());
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(Decisions, Expiry) {
  Enroll();
  std::future<testing::RunResult> run;
  auto id = StartPending(run);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(gw_->Expire(id).has_value());
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "request expired: nobody approved it in time\n");
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(Decisions, TamperedSignatureIsAPollErrorAndNeverAccepted) {
  Enroll();
  // The first two poll answers (the second of them the approval with its
  // certificate) are altered after signing.
  ASSERT_TRUE(gw_->AddFault("sig-tampered,path=/v1/cert/poll,times=2").has_value());
  ASSERT_TRUE(gw_->ClearLog().has_value());
  auto r = Zel({"connect", Target()}, "echo after-the-retries\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "  Poll error: poll: signature verification failed (retrying...)\n"), 2u) << r.out;
  EXPECT_NE(r.out.find("after-the-retries\n"), std::string::npos);
  auto log = gw_->RequestLog();
  ASSERT_TRUE(log.has_value());
  int polls = 0;
  for (const auto& req : *log) polls += req.path.rfind("/v1/cert/poll/", 0) == 0;
  EXPECT_EQ(polls, 3);
}

TEST_F(Decisions, TargetThatDoesNotAnswer) {
  Enroll();
  // A port that nothing listens on: refused at once, both times.
  const int closed = testing::Sshd::FreePort();
  auto r = Zel({"connect", "-p", std::to_string(closed), Target()});
  const std::string advice = "cannot reach 127.0.0.1 on port " + std::to_string(closed) +
                             " — nothing answered in 5s.\n"
                             "  The certificate is fine; what failed is the network in between.\n"
                             "  Usually this means the firewall in front of that server has not been\n"
                             "  told about the address you are connecting from — a new office, home\n"
                             "  wifi, or a phone hotspot all look like a new address to it.\n"
                             "  Ask an admin to open it: ZEL app > Admin > Infrastructure > Network Access.";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, advice + "\n");
  EXPECT_NE(r.out.find("\n⚠ " + advice +
                       "\n  Asking for approval anyway — if someone is opening it for you now, this will go "
                       "through.\n\nRequest ID: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Certificate received!"), std::string::npos);
  EXPECT_TRUE(SshArgs().empty());  // ssh never ran
  EXPECT_TRUE(CastFiles().empty());
  EXPECT_TRUE(ZelTempDirs().empty());
}

}  // namespace
}  // namespace zel::e2e
