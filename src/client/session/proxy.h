#pragma once
// What a ProxyCommand run needs besides the target, and the checks on the
// words ssh hands it.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::session {

struct ProxyOptions {
  // Where the one-key agent for this connection listens: the path ssh's
  // IdentityAgent names for the same login, host and port.
  std::string agent_socket;
  // The only process the agent serves: the ssh that started the proxy.
  pid_t peer = 0;
};

// The agent socket for login@host:port under `dir`: "<dir>/<login>@<host>:<port>",
// the same text ssh makes of "<dir>/%r@%h:%p". Errors when a word is empty,
// holds "/" or a control character, or starts with "-".
Result<std::string> proxyAgentPath(const std::string& dir, std::string_view login, std::string_view host,
                                   std::string_view port);

}  // namespace zel::session
