#pragma once
// base64url as JOSE writes it: the strict form of base/base64url.h (no
// padding, one text per value).

#include <span>
#include <string>
#include <string_view>

#include "base/base64url.h"
#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::oidc {

inline std::string Base64UrlEncode(std::span<const std::uint8_t> data) { return Base64URLEncode(data); }
inline std::string Base64UrlEncode(std::string_view text) { return Base64URLEncode(AsBytes(text)); }
inline Result<Bytes> Base64UrlDecode(std::string_view text) { return Base64URLDecode(text); }

}  // namespace zel::server::oidc
