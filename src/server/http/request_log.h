#pragma once
// The HTTP server's request log: one logfmt line per answer ("http peer=...
// method=... path=... status=... ms=..." and a note when the answer has one),
// always for refusals and errors (status 400 and up), for one in `every`
// successful answers (0: none), since at full rate their lines would fill a
// disk with nothing to act on. A long path segment (a request ID, which is
// a capability) is logged by its prefix only. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/server.h"

namespace zel::server::http {

class RequestLog {
 public:
  explicit RequestLog(int every) : every_(every) {}
  void Write(const Request& req, const Response& resp, std::chrono::steady_clock::time_point start);

 private:
  const int every_;
  std::atomic<std::uint64_t> successes_{0};
};

// A path as logged: segments longer than 16 bytes cut to 12 and "...",
// control characters replaced.
std::string LogPath(std::string_view path);

}  // namespace zel::server::http
