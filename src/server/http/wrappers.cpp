/*
 * Builds a wrapper that runs the next handler first and then appends a fixed set of protective
 * headers to whatever response came back.
 */
#include "server/http/wrappers.h"

#include <algorithm>

namespace zel::server::http {

Wrapper SecurityHeaders(std::string policy, bool tls) {
  return [policy = std::move(policy), tls](const Request& req, const Handler& next) {
    Response r = next(req);
    r.headers.emplace_back("Content-Security-Policy", policy);
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    // 31536000 seconds is 365 days; sent over TLS alone, since browsers ignore this header on
    // plain HTTP.
    if (tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Cache-Control"; })) {
      r.headers.emplace_back("Cache-Control", "no-store");
    }
    return r;
  };
}

}  // namespace zel::server::http
