#pragma once
// base64url (RFC 4648 section 5) as JOSE writes it: no padding, no line
// breaks. Decoding is strict, so one value has exactly one text: '=', any
// character outside the URL-safe alphabet, a length of 1 mod 4 and unused
// bits that are set all fail.

#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::oidc {

std::string Base64UrlEncode(std::span<const std::uint8_t> data);
inline std::string Base64UrlEncode(std::string_view text) { return Base64UrlEncode(AsBytes(text)); }

// Fails with "invalid base64url at byte N".
Result<Bytes> Base64UrlDecode(std::string_view text);

}  // namespace zel::server::oidc
