#pragma once
// A browser's push subscription, as the Push API hands it to the pages:
// the endpoint (an address at the push service) and the keys p256dh and
// auth. The endpoint is a capability: whoever knows it can send to that
// browser, so it is stored like a secret and never logged; logs and
// errors show its origin only.

#include <array>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::push {

// Longer addresses than any push service hands out.
inline constexpr std::size_t kMaxEndpointSize = 2048;

struct Subscription {
  std::string endpoint;
  Bytes p256dh;                         // the uncompressed point, 65 bytes
  std::array<std::uint8_t, 16> auth{};  // never logged or shown
};

// The subscription from the texts PushSubscription.toJSON() gives (keys in
// base64url). Fails when the endpoint breaks EndpointOrigin's rules, p256dh
// is not a P-256 point or auth is not 16 bytes; no error names the endpoint.
Result<Subscription> ParseSubscription(std::string_view endpoint, std::string_view p256dh, std::string_view auth);

// "scheme://host[:port]" of an endpoint, host in lower case and the port
// only when not the scheme's default: the JWT's audience, and all that logs
// show. The endpoint must be https, or plain http to a loopback host
// (net::IsLoopbackHost); no user information, fragment, white space or
// control characters; at most kMaxEndpointSize bytes.
Result<std::string> EndpointOrigin(std::string_view endpoint);

}  // namespace zel::server::push
