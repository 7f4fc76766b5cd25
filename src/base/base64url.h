#pragma once
// base64url (RFC 4648 section 5) without padding, as WebAuthn writes its
// bytes in JSON.

#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace zel {

std::string Base64URLEncode(std::span<const std::uint8_t> data);
// Refuses padding, any character outside the alphabet, a length no
// encoding has, and unused bits that are set.
Result<Bytes> Base64URLDecode(std::string_view text);

}  // namespace zel
