/*
 * Checks a subscription given as text and turns it into the bytes that encryption needs.
 * ParseSubscription uses EndpointOrigin only for its verdict, keeps the endpoint exactly as given
 * and then decodes the two keys. EndpointOrigin cuts the text down step by step, from scheme to
 * authority to host and port, and builds the origin from those pieces. The error texts are fixed,
 * so none can carry a part of the endpoint.
 */
#include "server/push/subscription.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/net.h"
#include "server/push/base64url.h"
#include "server/push/p256.h"

namespace zel::server::push {

Result<std::string> EndpointOrigin(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointSize) return Fail(Error::New("push endpoint is too long"));
  for (char c : endpoint) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '#') {
      return Fail(Error::New("push endpoint holds a character no address may"));
    }
  }
  std::string_view scheme;
  // The match is case-sensitive. Sender::Send tests for the same prefix to decide whether the peer
  // must be loopback, so a looser match here has to be carried over there.
  if (endpoint.starts_with("https://")) {
    scheme = "https";
  } else if (endpoint.starts_with("http://")) {
    scheme = "http";
  } else {
    return Fail(Error::New("push endpoint is not an https address"));
  }
  std::string_view rest = endpoint.substr(scheme.size() + 3);
  // The authority ends at the first "/" or "?", or takes all the rest when neither is there. An
  // "@" later in the path is therefore no user information.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return Fail(Error::New("push endpoint holds user information"));

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Handled before the search for a colon, because an IPv6 host holds colons itself. The host
  // keeps its brackets, and only ":port" or nothing may follow them.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("push endpoint has a bad host"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail(Error::New("push endpoint has a bad host"));
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Split at the first colon; a second one stays in the port text and fails the number check
    // below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(Error::New("push endpoint has no host"));
  // Starts as the default, so an endpoint without a port needs no case of its own when the origin
  // is built.
  unsigned port_number = scheme == "https" ? 443 : 80;
  const unsigned default_port = port_number;
  if (port) {
    // The number must use up the whole text: "80x" stops early and is refused. "0443" reads as
    // 443, so over https it is left out of the origin like the default.
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), port_number);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size() || port_number == 0 ||
        port_number > 65535) {
      return Fail(Error::New("push endpoint has a bad port"));
    }
  }
  std::string lower(host);
  // Only ASCII letters change, whatever the locale, so one host gives one origin however its case
  // is written.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  // Plain http would show the message's metadata and the JWT to the path;
  // only this machine (the tests' push service) is spared TLS.
  if (scheme == "http" && !net::IsLoopbackHost(lower)) {
    return Fail(Error::New("push endpoint is not an https address"));
  }
  std::string origin = std::string(scheme) + "://" + lower;
  if (port_number != default_port) origin += ":" + std::to_string(port_number);
  return origin;
}

Result<Subscription> ParseSubscription(std::string_view endpoint, std::string_view p256dh, std::string_view auth) {
  if (auto origin = EndpointOrigin(endpoint); !origin) return Fail(origin.error());
  Subscription s;
  s.endpoint = std::string(endpoint);
  auto point = fromBase64url(p256dh);
  // The check runs on the decoded bytes before they are moved into the result.
  if (!point || !p256Public(*point)) return Fail(Error::New("subscription key p256dh is not a P-256 public key"));
  s.p256dh = std::move(*point);
  auto secret = fromBase64url(auth);
  // The size is compared before the copy because s.auth is a fixed array; a longer secret would be
  // written past its end.
  if (!secret || secret->size() != s.auth.size()) return Fail(Error::New("subscription auth secret is not 16 bytes"));
  std::ranges::copy(*secret, s.auth.begin());
  return s;
}

}  // namespace zel::server::push
