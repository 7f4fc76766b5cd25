#include "client/session/poll.h"

#include <string_view>
#include <thread>

#include "base/strings.h"
#include "base/trim.h"

namespace zel::session {

PollClock PollClock::Real() {
  return PollClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
  };
}

Result<protocol::CertPollResponse> pollLoop(const PollFunc& poll, const std::string& request_id,
                                            std::chrono::nanoseconds limit, const PollClock& clock, std::FILE* out) {
  const auto deadline = clock.now() + limit;
  std::chrono::nanoseconds pause = kFirstPollPause;

  while (clock.now() < deadline) {
    auto answer = poll(request_id);
    if (!answer) {
      // Every failure is taken as passing: shown, retried at the same pause.
      std::fprintf(out, "  Poll error: %s (retrying...)\n", answer.error().Text().c_str());
      std::fflush(out);
      clock.sleep(pause);
      continue;
    }
    const auto& status = answer->Status;
    if (status == protocol::StatusApproved) {
      if (!answer->Certificate.empty()) return std::move(*answer);
    } else if (status == protocol::StatusPending || status == protocol::StatusSigning ||
               status == protocol::StatusEscalated) {
      // Still open; nothing to tell.
    } else if (status == protocol::StatusDenied) {
      std::string_view why = TrimSpace(answer->Message);
      if (why.empty()) return Fail(Error::New("Permission denied"));
      return Fail(Error::New("Permission denied: " + TerminalSafe(why)));
    } else if (status == protocol::StatusExpired) {
      return Fail(Error::New("request expired: nobody approved it in time"));
    } else {
      std::fprintf(out, "  Status: %s\n", TerminalSafe(status).c_str());
      std::fflush(out);
    }
    clock.sleep(pause);
    if (pause < kPollPauseCap) pause = pause * 3 / 2;
  }
  return Fail(Error::New("timeout waiting for approval"));
}

}  // namespace zel::session
