/*
 * Picks a port by host name from a server list and formats port lists as text.
 */
#include "client/session/port.h"

#include "base/unicode.h"

namespace zel::session {

PortChoice choosePort(const std::vector<protocol::Server>& servers, std::string_view host) {
  for (const auto& s : servers) {
    if (!EqualFold(s.Hostname, host)) continue;
    if (!s.Ports.empty()) return PortChoice{s.Ports.front(), s.Ports};
    // This entry decides even when its Port is 0; later entries with the same host name are not
    // looked at.
    return PortChoice{s.Port, {}};
  }
  return PortChoice{};
}

std::string formatInts(const std::vector<std::int64_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace zel::session
