#include "client/session/session.h"

#include <cstdarg>

#include "base/log.h"

namespace zel::session {

Session NewSession(std::string gateway_url, std::string log_server) {
  return Session(gateway::NewClient(std::move(gateway_url)), std::move(log_server));
}

Result<json::Object> Session::CheckHealth() { return gatewayClient_.Health(); }

Result<protocol::CertPollResponse> Session::pollForCert(const std::string& request_id, std::chrono::nanoseconds limit) {
  return pollLoop([this](const std::string& id) { return gatewayClient_.PollCert(id); }, request_id, limit, clock_,
                  out_);
}

PortChoice Session::lookupPort(const std::string& host, const std::string& device_key_id) {
  auto servers = gatewayClient_.ListServers(device_key_id);
  if (!servers) {
    log::Printf("[ZEL] WARN: could not read the gateway's server list (%s) — assuming ssh's default port",
                servers.error().Text().c_str());
    return PortChoice{};
  }
  return choosePort(*servers, host);
}

void Session::say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out_, format, ap);
  va_end(ap);
  // The user follows the request by these lines; never leave them buffered.
  std::fflush(out_);
}

}  // namespace zel::session
