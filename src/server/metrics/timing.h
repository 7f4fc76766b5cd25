#pragma once
// The figures kept around every answer: a router wrapper that counts and
// times each request under the label of the route it matched.

#include "server/http/router.h"
#include "server/metrics/metrics.h"

namespace zel::server::metrics {

// For Router::Use; the registry outlives the router.
http::Wrapper Timed(Registry& registry);

}  // namespace zel::server::metrics
