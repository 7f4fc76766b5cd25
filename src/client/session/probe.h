#pragma once
// The reachability probe: a plain TCP connection to the target that is closed
// at once, under one time limit that covers name resolution too; and the
// advice shown when nothing answered.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::session {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// Connects to host:port (port 0 or below means 22) within kProbeTimeout and
// closes the connection without sending anything. An error when nothing
// answered: refused, unresolvable, timed out, or a port above 65535.
Result<void> probeReachable(const std::string& host, std::int64_t port);

// "cannot reach <host> on port <port> — nothing answered in <limit>." and the
// lines that explain the likely firewall cause; no newline at the end.
std::string unreachableAdvice(std::string_view host, std::int64_t port, std::chrono::nanoseconds limit);

// "host:port", or "[host]:port" when the host holds a colon (IPv6 literal).
std::string joinHostPort(std::string_view host, std::int64_t port);

// A duration as "5s", "1.5s", "300ms", "2m0s", "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// --- Pieces of the probe, open for tests. ---

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Resolves host and numeric port to TCP endpoints, blocking; an empty host
// means this machine.
using ResolveFunc = std::function<Result<std::vector<Endpoint>>(const std::string& host, const std::string& port)>;
Result<std::vector<Endpoint>> systemResolve(const std::string& host, const std::string& port);

// probeReachable with its own limit and resolver. The resolver runs on a
// thread of its own; when the limit passes first, its answer is abandoned
// and the thread ends on its own later.
Result<void> probeWithin(const std::string& host, std::int64_t port, std::chrono::nanoseconds limit,
                         const ResolveFunc& resolve = systemResolve);

}  // namespace zel::session
