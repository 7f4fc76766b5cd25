#pragma once
// Which SSH port of the target to use when none was given: the first entry of
// the Gateway's server list whose host name matches.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace zel::session {

struct PortChoice {
  std::int64_t port = 0;            // 0 when none is known
  std::vector<std::int64_t> ports;  // the matching entry's list, when it had one
};

// The first entry whose Hostname equals `host` under Unicode case folding
// decides: its first listed port and the list, else its Port and no list.
// No match gives port 0.
PortChoice choosePort(const std::vector<protocol::Server>& servers, std::string_view host);

// The integers in decimal joined with ", "; "" for none.
std::string formatInts(const std::vector<std::int64_t>& values);

}  // namespace zel::session
