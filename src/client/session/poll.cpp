/*
 * Repeats one status question until the answer is final, the deadline passes or a signal is taken.
 * Each round keeps the same order: deadline, signal, poll, sort the status, pause. Time and
 * sleeping come in through PollClock, so the loop runs the same on the real clock or on a
 * replacement. A signal reaches it through PollInterrupt, whose descriptor cuts a pause short and
 * whose take() tells which signal it was.
 */
#include "client/session/poll.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "base/trim.h"

namespace zel::session {

PollClock PollClock::Real() {
  return PollClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .wait =
          [](std::chrono::nanoseconds d, int fd) {
            // The end is fixed before the loop, so a poll(2) cut short by EINTR resumes with the
            // time left and does not start the whole pause again.
            const auto until = std::chrono::steady_clock::now() + d;
            for (;;) {
              // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and return
              // early.
              auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
              if (left.count() <= 0) return;
              pollfd p{fd, POLLIN, 0};
              int n = ::poll(&p, 1, static_cast<int>(left.count()));
              if (n > 0 || (n < 0 && errno != EINTR)) return;
            }
          },
  };
}

std::string WaitInterruptedError::Text() const {
  return Sprintf("the wait for approval was interrupted (%s)", ::strsignal(signal));
}

Result<protocol::CertPollResponse> pollLoop(const PollFunc& poll, const std::string& request_id,
                                            std::chrono::nanoseconds limit, const PollClock& clock, std::FILE* out,
                                            const PollInterrupt* interrupt) {
  const auto deadline = clock.now() + limit;
  std::chrono::nanoseconds pause = kFirstPollPause;
  auto pauseFor = [&](std::chrono::nanoseconds d) {
    if (interrupt != nullptr && clock.wait) {
      clock.wait(d, interrupt->fd);
    } else {
      clock.sleep(d);
    }
  };

  auto interrupted = [&]() -> std::optional<Error> {
    if (interrupt == nullptr || !interrupt->take) return std::nullopt;
    if (int sig = interrupt->take()) return Error::Of(WaitInterruptedError{sig});
    return std::nullopt;
  };

  while (clock.now() < deadline) {
    if (auto e = interrupted()) return Fail(*e);
    auto answer = poll(request_id);
    if (!answer) {
      // Every failure is taken as passing: shown, retried at the same pause.
      std::fprintf(out, "  Poll error: %s (retrying...)\n", answer.error().Text().c_str());
      std::fflush(out);
      pauseFor(pause);
      continue;
    }
    const auto& status = answer->Status;
    if (status == protocol::StatusApproved) {
      // Approved without a certificate is not final: it falls through to the pause and is polled
      // again.
      if (!answer->Certificate.empty()) return std::move(*answer);
    } else if (status == protocol::StatusPending || status == protocol::StatusSigning ||
               status == protocol::StatusEscalated) {
      // Still open; nothing to tell.
    } else if (status == protocol::StatusDenied) {
      // A message of nothing but white space counts as none, so the error never ends in a bare
      // colon.
      std::string_view why = TrimSpace(answer->Message);
      if (why.empty()) return Fail(Error::New("Permission denied"));
      return Fail(Error::New("Permission denied: " + TerminalSafe(why)));
    } else if (status == protocol::StatusExpired) {
      return Fail(Error::New("request expired: nobody approved it in time"));
    } else if (status == protocol::StatusWithdrawn) {
      // Withdrawn by this device, from another run of zel holding its key.
      return Fail(Error::New("request withdrawn"));
    } else {
      std::fprintf(out, "  Status: %s\n", TerminalSafe(status).c_str());
      std::fflush(out);
    }
    pauseFor(pause);
    // The cap is tested before growing: 2 s, 3, 4.5, 6.75, then 10.125, where it stays, a little
    // above the cap.
    if (pause < kPollPauseCap) pause = pause * 3 / 2;
  }
  // A signal during the last pause is still the user's, not the clock's.
  if (auto e = interrupted()) return Fail(*e);
  return Fail(Error::New("timeout waiting for approval"));
}

}  // namespace zel::session
