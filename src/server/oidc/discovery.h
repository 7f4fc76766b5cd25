#pragma once
// Talking to the provider: where its discovery document lives, what of it
// we use, which addresses we accept from it, and the one way every answer
// is read (a deadline, a size limit, status 200).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace zel::server::oidc {

struct Discovery {
  std::string authorization_endpoint, token_endpoint, jwks_uri;
};

// <issuer>/.well-known/openid-configuration, a trailing '/' of the issuer
// dropped first (OpenID Connect Discovery, section 4).
std::string DiscoveryUrl(std::string_view issuer);

// https://, or http:// to a loopback host (tests, a provider on this
// machine), with a host and without a user or password.
bool AllowedEndpoint(std::string_view url);

// The endpoints of a discovery document whose "issuer" is exactly `issuer`;
// each must be an AllowedEndpoint. Errors match ErrProvider.
Result<Discovery> ParseDiscovery(std::string_view text, std::string_view issuer);

// Sends `request` and returns the body of a 200 answer of at most
// `max_bytes`. Plain http goes only to a loopback peer. Errors match
// ErrProvider and say `what` was being read ("keys: status 500"), never a
// body: a token endpoint's answer may hold tokens.
Result<std::string> Call(http::Request request, std::size_t max_bytes, std::string_view what);

}  // namespace zel::server::oidc
