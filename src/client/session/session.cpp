/*
 * Connects a Session to the Gateway client: it waits for decisions, looks up ports, notes reuse
 * windows and prints progress. Both waits hand pollLoop a function that asks through
 * gatewayClient_; awaitDecision adds the messages, a signal watch and the withdrawal. quiet_ ties
 * awaitDecision to say: while it is set, say prints nothing. Failures in the port lookup and in
 * noting a window are logged and not returned, so neither stops the caller.
 */
#include "client/session/session.h"

#include <cstdarg>

#include "base/log.h"
#include "base/strings.h"
#include "client/session/grants.h"
#include "client/session/signals.h"

namespace zel::session {

Session NewSession(std::string gateway_url, std::string log_server) {
  return Session(gateway::NewClient(std::move(gateway_url)), std::move(log_server));
}

Result<json::Object> Session::CheckHealth() { return gatewayClient_.Health(); }

Result<protocol::CertPollResponse> Session::pollForCert(const std::string& request_id, std::chrono::nanoseconds limit,
                                                        const PollInterrupt* interrupt) {
  return pollLoop([this](const std::string& id) { return gatewayClient_.PollCert(id); }, request_id, limit, clock_,
                  out_, interrupt);
}

// cancel is used only when a signal ends the wait. A denial, an expiry or a time-out is returned
// as it came, with nothing withdrawn.
Result<protocol::CertPollResponse> Session::awaitDecision(const std::string& request_id,
                                                          const protocol::CertCancel& cancel) {
  auto announce = [this, &request_id] {
    say("Request ID: %s\n", TerminalSafe(request_id).c_str());
    say("Waiting for approval...\n");
  };
  if (!quiet_) announce();
  auto poll = [&](const std::string& id) {
    auto answer = gatewayClient_.PollCert(id);
    // The first answer short of approval makes a quiet wait speak up. quiet_ is cleared before
    // announce, or say would drop both lines; a failed poll leaves it set.
    if (quiet_ && answer && answer->Status != protocol::StatusApproved) {
      quiet_ = false;
      announce();
    }
    return answer;
  };
  SignalWatch watch;
  // Without a watch, a signal ends the program at once, as it always did.
  const bool watching = watch.Start().has_value();
  PollInterrupt interrupt{watch.Fd(), [&watch] { return watch.TakeTerminating(); }};
  auto approved = pollLoop(poll, request_id, kApprovalTimeout, clock_, out_, watching ? &interrupt : nullptr);
  if (approved) return approved;
  const auto* interrupted = approved.error().As<WaitInterruptedError>();
  if (interrupted == nullptr) return approved;
  // The user gave up: approvers are no longer to be asked. A short deadline,
  // so that a Gateway that does not answer cannot hold the program.
  say("\nWithdrawing the request...\n");
  // Sent before the signal is raised again, since that is meant to end the program.
  auto withdrawn = gatewayClient_.CancelCert(cancel, kWithdrawTimeout);
  if (withdrawn) {
    say("Request withdrawn.\n");
  } else {
    say("Could not withdraw the request (%s); it ends undecided when its time is up.\n",
        withdrawn.error().Text().c_str());
  }
  // This path returns no value, so Reraise must not come back.
  watch.Reraise(interrupted->signal);
}

PortChoice Session::lookupPort(const std::string& host, const std::string& device_key_id) {
  auto servers = gatewayClient_.ListServers(device_key_id);
  if (!servers) {
    log::Printf("[ZEL] WARN: could not read the gateway's server list (%s) — assuming ssh's default port",
                servers.error().Text().c_str());
    // Port 0, the same result as when no entry matches the host.
    return PortChoice{};
  }
  return choosePort(*servers, host);
}

void Session::rememberWindow(const std::string& user, const std::string& host,
                             const protocol::CertPollResponse& answer) {
  if (answer.Reuse.IsZero()) return;
  Grant g;
  g.gateway = gatewayClient_.BaseURL();
  g.login = user;
  // The host named in the answer goes before the one the caller passed.
  g.host = answer.Host.empty() ? host : answer.Host;
  g.rule = answer.Rule;
  g.first_request = answer.Reuse.FirstRequest;
  g.until = answer.Reuse.Until;
  g.remaining = answer.Reuse.Remaining;
  auto path = grantsPath();
  // A failure to find the path becomes the same kind of result as a failed write, so one log line
  // below covers both.
  auto kept = path ? recordGrant(*path, g, Time::Now()) : Result<void>(Fail(path.error()));
  if (!kept) log::Printf("[zel] could not note the approval's reuse window (%s)", kept.error().Text().c_str());
}

// Lines said while quiet are dropped, not kept for later. The format must be the program's own
// text; outside text goes in as an argument, as the request ID does.
void Session::say(const char* format, ...) {
  if (quiet_) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out_, format, ap);
  va_end(ap);
  // The user follows the request by these lines; never leave them buffered.
  std::fflush(out_);
}

}  // namespace zel::session
