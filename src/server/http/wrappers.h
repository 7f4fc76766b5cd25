#pragma once
// Wrappers for what every route of a kind needs (see Wrapper in router.h).
// The version gate and the figures are the API's and the metrics' own; the
// pages' session and CSRF checks are the web app's, on the same mechanism,
// handing the signed-in approver on through Request::local.

#include <string>

#include "server/http/router.h"

namespace zel::server::http {

// The headers every page carries: Content-Security-Policy `policy`,
// X-Frame-Options DENY, nosniff, Referrer-Policy no-referrer, HSTS over TLS,
// and Cache-Control no-store unless the handler chose its own.
Wrapper SecurityHeaders(std::string policy, bool tls);

}  // namespace zel::server::http
