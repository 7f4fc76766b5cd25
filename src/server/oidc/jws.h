#pragma once
// The JWS compact form (RFC 7515) of an ID token, read but not yet trusted:
// three base64url parts, a header that names one of the algorithms we
// verify and nothing we would have to understand or fetch to do so.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "json/value.h"

namespace zel::server::oidc {

enum class Alg { kRS256, kES256, kEdDSA };

// "RS256", "ES256", "EdDSA".
std::string_view AlgName(Alg alg);
std::optional<Alg> AlgFromName(std::string_view name);

// Larger tokens are refused before anything is decoded.
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;

struct Jws {
  Alg alg = Alg::kRS256;
  std::string kid;  // empty when the header names no key
  json::Object header;
  std::string_view signing_input;  // "<header>.<payload>", a view into the token
  Bytes payload;                   // not parsed: it is read only once the signature holds
  Bytes signature;
};

// Splits and decodes `token`, which must outlive the result. Refuses (errors
// matching ErrTokenRefused) more or fewer than three parts, bad base64url, a
// header that is not a JSON object, "alg" "none" or one not listed above, a
// non-text "kid", and the headers "crit", "jku", "x5u" and "jwk".
Result<Jws> ParseJws(std::string_view token);

}  // namespace zel::server::oidc
