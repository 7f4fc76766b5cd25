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

  // The monotonic clock and a real sleep.
  static PollClock Real();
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
// approved it in time", "timeout waiting for approval". Progress lines
// ("  Poll error: ...", "  Status: ...") go to `out`.
Result<protocol::CertPollResponse> pollLoop(const PollFunc& poll, const std::string& request_id,
                                            std::chrono::nanoseconds limit, const PollClock& clock, std::FILE* out);

}  // namespace zel::session
