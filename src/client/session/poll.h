#pragma once
// The approval wait: asks the Gateway about a certificate request with a
// growing pause until it is approved with a certificate, denied, expired, or
// the time limit has passed.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/messages.h"

namespace zel::session {

// The time source and the sleeper of the wait; tests replace both.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Sleeps like `sleep`, but wakes early when `fd` becomes readable; when
  // null, `sleep` is used and an interrupt is seen after the pause.
  std::function<void(std::chrono::nanoseconds, int fd)> wait = nullptr;

  // The monotonic clock, a real sleep and a real wait (poll(2)).
  static PollClock Real();
};

// Ends the wait early: the sleeper wakes when `fd` is readable, and `take`
// then says what ended it, a signal number (0: nothing, go on).
struct PollInterrupt {
  int fd = -1;
  std::function<int()> take;
};

// The wait ended by a signal before any decision arrived.
struct WaitInterruptedError {
  int signal = 0;
  std::string Text() const;
};

// The first pause, and the pause past which it stops growing.
inline constexpr std::chrono::nanoseconds kFirstPollPause = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kPollPauseCap = std::chrono::seconds(10);

// One poll of the request: the checked answer or an error.
using PollFunc = std::function<Result<protocol::CertPollResponse>(const std::string& request_id)>;

// Polls until a final answer or the deadline (now + limit, checked before each
// poll). Returns the approving answer (its certificate never empty) or one of
// the plain errors
// "Permission denied: %s", "Permission denied", "request expired: nobody
// approved it in time", "request withdrawn", "timeout waiting for approval";
// with an interrupt, a WaitInterruptedError as soon as `take` gives a signal
// (looked at before each poll). Progress lines ("  Poll error: ...",
// "  Status: ...") go to `out`.
Result<protocol::CertPollResponse> pollLoop(const PollFunc& poll, const std::string& request_id,
                                            std::chrono::nanoseconds limit, const PollClock& clock, std::FILE* out,
                                            const PollInterrupt* interrupt = nullptr);

}  // namespace zel::session
