#pragma once
// base64url as JWTs, VAPID public keys and the browser's subscription keys
// write it: the strict form of base/base64url.h.

#include <span>
#include <string>
#include <string_view>

#include "base/base64url.h"
#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::push {

inline std::string base64url(std::span<const std::uint8_t> data) { return Base64URLEncode(data); }
inline Result<Bytes> fromBase64url(std::string_view text) { return Base64URLDecode(text); }

}  // namespace zel::server::push
