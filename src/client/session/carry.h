#pragma once
// The proxy's byte carrier: a TCP connection to the target, and the loop
// that moves bytes between the program's input and output (ssh's pipes) and
// that connection, by splice where the kernel can (no copy through user
// space), else through one buffer per direction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

class SignalWatch;

// Connects to host:port (port 0 or below means 22), trying each address the
// name has, each within `limit`. Errors: the lookup's, or "connect
// host:port: <reason>" for the last address tried.
Result<UniqueFd> dialTCP(const std::string& host, std::int64_t port,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Something else the loop waits on: when `fd` is readable, `ready` runs
// (and is not waited on again).
struct CarryExtra {
  int fd = -1;
  std::function<void()> ready;
};

// Carries bytes in → sock and sock → out until both directions have ended:
// the end of input is passed on as a half-close of the connection, the end
// of the connection by closing `out`. A write that fails (the other side is
// gone) ends its direction and the one feeding it. Returns the terminating
// signal that cut it short, or 0.
Result<int> carryBytes(int in, int out, int sock, SignalWatch& sigs, CarryExtra extra = {});

}  // namespace zel::session
