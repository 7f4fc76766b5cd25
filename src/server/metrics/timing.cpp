/*
 * Times the rest of the chain and records the answer once it returns; a handler that throws leaves
 * no record.
 */
#include "server/metrics/timing.h"

namespace zel::server::metrics {

http::Wrapper Timed(Registry& registry) {
  return [&registry](const http::Request& req, const http::Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    http::Response r = next(req);
    registry.Observe(req.method, req.route, r.status, std::chrono::steady_clock::now() - start);
    return r;
  };
}

}  // namespace zel::server::metrics
