#pragma once
// The client data a browser signs over (WebAuthn section 5.8.1): its type,
// the challenge (base64url without padding, as browsers write it, compared
// in constant time), the origin (exactly one of the relying party's), and
// crossOrigin, which must not be true.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::webauthn {

Result<void> CheckClientData(std::span<const std::uint8_t> client_data_json, std::string_view type,
                             std::span<const std::uint8_t> challenge, const RelyingParty& rp);

}  // namespace zel::server::webauthn
