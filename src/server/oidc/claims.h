#pragma once
// The claims of an ID token whose signature has been checked: everything
// OpenID Connect asks of a relying party before it believes who signed in.

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "server/oidc/oidc.h"

namespace zel::server::oidc {

// Checks `payload` (the token's JSON claims) against the settings, the
// nonce the sign-in was begun with and `now`: iss, aud (and azp), exp, iat,
// nbf, nonce and sub, in that order; the first that fails is named in the
// error ("id token refused: audience"), which matches ErrTokenRefused.
Result<Claims> CheckClaims(std::string_view payload, const ProviderSettings& settings, std::string_view nonce,
                           Time now);

}  // namespace zel::server::oidc
