/*
 * Runs pollLoop against scripted answers and a simulated clock, so that waits of minutes are
 * checked exactly and take no real time. Each answer is taken from the front of a queue, while the
 * clock records the pauses the loop asks for and moves its own time forward by them. The tests
 * then compare the certificate or error returned, the list of pauses, the number of polls and the
 * text written to a temporary stream. Two tests add an interrupt source that competes with the
 * pause and the deadline. The last part of the real clock, its wait on a descriptor, is tried
 * separately on a pipe.
 */
#include "client/session/poll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <vector>

#include "support/capture.h"

namespace zel::session {
namespace {

using namespace std::chrono_literals;
using protocol::CertPollResponse;

// A scripted Gateway and a clock that only moves when the loop sleeps (or
// when a poll is made to take time).
class PollLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { out_ = std::tmpfile(); }
  void TearDown() override { std::fclose(out_); }

  // Leaves wait unset; a test that needs a descriptor-aware pause assigns its own. The lambdas
  // hold the fixture's pointer, so a copied clock still moves the same now_.
  PollClock clock() {
    return PollClock{
        .now = [this] { return now_; },
        .sleep =
            [this](std::chrono::nanoseconds d) {
              sleeps_.push_back(d);
              now_ += d;
            },
    };
  }

  Result<Bytes> run(std::chrono::nanoseconds limit = 5min) {
    PollFunc poll = [this](const std::string& id) -> Result<CertPollResponse> {
      EXPECT_EQ(id, "req-1");
      ++polls_;
      // Charged before the answer is chosen, so failed polls use up time as well.
      now_ += pollCost_;
      // Once the script runs out the answer stays pending, so such a run can end only at the time
      // limit.
      if (script_.empty()) return answer("pending");
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    };
    auto approved = pollLoop(poll, "req-1", limit, clock(), out_);
    if (!approved) return Fail(approved.error());
    return std::move(approved->Certificate);
  }

  std::string output() { return zel::testing::ReadStream(out_); }

  static Result<CertPollResponse> answer(std::string status, Bytes cert = {}, std::string message = {}) {
    CertPollResponse r;
    r.Status = std::move(status);
    r.Certificate = std::move(cert);
    r.Message = std::move(message);
    return r;
  }
  static Result<CertPollResponse> failure(const char* text) { return Fail(Error::New(text)); }

  // Carries on from one run() to the next within a test, as do polls_ and sleeps_ unless the test
  // clears them.
  std::chrono::steady_clock::time_point now_{};
  std::chrono::nanoseconds pollCost_{0};
  std::deque<Result<CertPollResponse>> script_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int polls_ = 0;
  std::FILE* out_ = nullptr;
};

const Bytes kCert = {1, 2, 3};

TEST_F(PollLoopTest, ApprovedAtOnceReturnsWithoutPauseOrOutput) {
  script_ = {answer("approved", kCert)};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kCert);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(output(), "");
}

TEST_F(PollLoopTest, WaitingStatesGrowThePauseSilently) {
  // The third answer says approved but carries no certificate: it counts as one more waiting
  // state, not as success or an error.
  script_ = {answer("pending"), answer("signing"), answer("approved"),       answer("escalated"),
             answer("pending"), answer("pending"), answer("approved", kCert)};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  // Grows by half while below 10 s, passes it once, then stays.
  std::vector<std::chrono::nanoseconds> want = {2s, 3s, 4500ms, 6750ms, 10125ms, 10125ms};
  EXPECT_EQ(sleeps_, want);
  EXPECT_EQ(output(), "");
}

TEST_F(PollLoopTest, ErrorsAreShownAndRetriedAtThePauseInForce) {
  // A pause grows only after a waiting answer: the third pending sleeps 4.5 s and raises the pause
  // to 6.75 s. Both failures sleep that long without raising it, so the pending after them still
  // gets 6.75 s.
  script_ = {answer("pending"),
             answer("pending"),
             answer("pending"),
             failure("poll cert: boom"),
             failure("poll: signature verification failed"),
             answer("pending"),
             answer("approved", kCert)};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  std::vector<std::chrono::nanoseconds> want = {2s, 3s, 4500ms, 6750ms, 6750ms, 6750ms};
  EXPECT_EQ(sleeps_, want);
  EXPECT_EQ(output(),
            "  Poll error: poll cert: boom (retrying...)\n"
            "  Poll error: poll: signature verification failed (retrying...)\n");
}

TEST_F(PollLoopTest, UnknownStatusesAreShownAndWaitingGoesOn) {
  // Status matching is case-sensitive: APPROVED is merely printed, even though it brings a
  // certificate.
  script_ = {answer("APPROVED", kCert), answer("queued"), answer(""), answer("approved", kCert)};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sleeps_.size(), 3u);
  EXPECT_EQ(output(), "  Status: APPROVED\n  Status: queued\n  Status: \n");
}

// The denial's message is trimmed, no-break space included, and the colon is dropped when nothing
// remains. A certificate sent along with a denial changes nothing.
TEST_F(PollLoopTest, FinalRefusals) {
  struct Case {
    Result<CertPollResponse> answer;
    const char* want;
  } cases[] = {
      {answer("denied", {}, "  not on call\t\n"), "Permission denied: not on call"},
      {answer("denied", {}, " \u00a0 "), "Permission denied"},
      {answer("denied"), "Permission denied"},
      {answer("denied", kCert), "Permission denied"},
      {answer("expired"), "request expired: nobody approved it in time"},
      {answer("withdrawn"), "request withdrawn"},
  };
  for (auto& c : cases) {
    // The leading pending makes exactly one pause, which shows that the refusal itself ends the
    // loop without another.
    script_ = {answer("pending"), c.answer};
    sleeps_.clear();
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(r.error().Cause().has_value());
    EXPECT_EQ(sleeps_.size(), 1u);
  }
}

TEST_F(PollLoopTest, AnInterruptEndsTheWaitBeforeTheNextPoll) {
  // The signal arrives during the second pause; the sleeper is woken by the
  // interrupt's descriptor, whose number it is handed.
  int taken = 0;
  std::vector<int> woken_by;
  // The signal is handed out on the third query alone, so the loop must act on it at once. Two
  // polls and two waits place that query after the second pause.
  PollInterrupt interrupt{42, [&] { return ++taken == 3 ? SIGINT : 0; }};
  PollClock c = clock();
  c.wait = [&](std::chrono::nanoseconds d, int fd) {
    woken_by.push_back(fd);
    sleeps_.push_back(d);
    // Only half the pause passes, as when a sleeper is woken early.
    now_ += d / 2;
  };
  PollFunc poll = [this](const std::string&) -> Result<CertPollResponse> {
    ++polls_;
    return answer("pending");
  };
  auto r = pollLoop(poll, "req-1", 5min, c, out_, &interrupt);
  ASSERT_FALSE(r);
  const auto* why = r.error().As<WaitInterruptedError>();
  ASSERT_NE(why, nullptr) << r.error().Text();
  EXPECT_EQ(why->signal, SIGINT);
  EXPECT_EQ(polls_, 2);
  EXPECT_EQ(woken_by, (std::vector<int>{42, 42}));
  EXPECT_EQ(output(), "");
}

TEST_F(PollLoopTest, AnInterruptInTheLastPauseIsNotATimeOut) {
  bool signalled = false;
  // With no descriptor to watch (-1), the pause goes through sleep, and the signal is noticed once
  // it ends.
  PollInterrupt interrupt{-1, [&] { return signalled ? SIGTERM : 0; }};
  PollClock c = clock();
  c.sleep = [&](std::chrono::nanoseconds d) {
    now_ += d;
    signalled = true;
  };
  PollFunc poll = [](const std::string&) -> Result<CertPollResponse> { return answer("pending"); };
  // The first pause is 2 s against a limit of 1 s, so on waking both the deadline has passed and
  // the signal is set; the signal must win.
  auto r = pollLoop(poll, "req-1", 1s, c, out_, &interrupt);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<WaitInterruptedError>(), nullptr) << r.error().Text();
  EXPECT_EQ(r.error().As<WaitInterruptedError>()->signal, SIGTERM);
}

TEST(PollClockReal, WaitEndsWhenTheDescriptorIsReadable) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The byte is in the pipe before the wait begins, so a working wait returns almost at once; the
  // wide gap between 5 s and 30 s tolerates a slow machine.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const auto start = std::chrono::steady_clock::now();
  PollClock::Real().wait(std::chrono::seconds(30), fds[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(PollLoopTest, UnreachableGatewayTimesOutAfterTheLimit) {
  for (int i = 0; i < 1000; ++i) script_.push_back(failure("poll cert: connection refused"));
  // Poll 143 starts at 142 × 2.1 = 298.2 s, and the next would start at 300.3 s, past the limit.
  pollCost_ = 100ms;
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "timeout waiting for approval");
  // 2 s apart plus the time each attempt takes: 300 s / 2.1 s.
  EXPECT_EQ(polls_, 143);
  for (auto d : sleeps_) EXPECT_EQ(d, 2s);
}

TEST_F(PollLoopTest, DeadlineIsCheckedOnlyBeforeEachPoll) {
  // Polls at 0 and 2 s; the pause of 3 s ends exactly at the deadline, so no
  // third poll.
  auto r = run(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(polls_, 2);
  // A pause that runs past the deadline is slept in full.
  polls_ = 0;
  sleeps_.clear();
  // The clock already stands at 5 s, so the limit must count from the start of this run: polls at
  // 5, 7 and 10 s fall before 10.5 s, and the last pause ends at 14.5 s.
  r = run(5500ms);
  EXPECT_EQ(polls_, 3);
  std::vector<std::chrono::nanoseconds> want = {2s, 3s, 4500ms};
  EXPECT_EQ(sleeps_, want);
}

}  // namespace
}  // namespace zel::session
