#pragma once
// The server's listening socket, made here rather than by the library so
// that an address in use is reported as such and the socket is
// close-on-exec.

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace zel::server::http {

// A socket listening on host:port (0: a free port, `bound_port` says
// which); `v6` tells its family. Fails with "listen HOST:PORT: ...".
Result<UniqueFd> ListenSocket(const std::string& host, int port, int& bound_port, bool& v6);

}  // namespace zel::server::http
