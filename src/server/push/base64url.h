#pragma once
// base64url without padding (RFC 7515 appendix C): how JWTs, VAPID public
// keys and the browser's subscription keys are written.

#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::push {

std::string base64url(std::span<const std::uint8_t> data);
// Refuses padding, the standard alphabet's '+' and '/', white space and a
// length no encoding has ("illegal base64url data").
Result<Bytes> fromBase64url(std::string_view text);

}  // namespace zel::server::push
