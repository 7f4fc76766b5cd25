#pragma once
// The authenticator data (WebAuthn section 6.1): RP ID hash, flags, signature
// counter, then attested credential data when AT is set and an extensions
// map when ED is set. Every byte must be accounted for: nothing may follow
// the last part the flags announce.

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "server/webauthn/cose_key.h"

namespace zel::server::webauthn {

inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagBackupEligible = 0x08;
inline constexpr std::uint8_t kFlagBackedUp = 0x10;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;
inline constexpr std::uint8_t kFlagExtensions = 0x80;

struct AttestedCredential {
  Bytes aaguid;
  Bytes id;
  Bytes public_key;  // the COSE_Key's bytes as the authenticator wrote them
  CoseKey key;
};

struct AuthenticatorData {
  Bytes rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> credential;  // with AT
};

// Refuses malformed, truncated or over-long data (Check::kAuthenticatorData),
// a credential ID over 1023 bytes (kCredentialId) and an unsupported key (kKey).
Result<AuthenticatorData> ParseAuthenticatorData(std::span<const std::uint8_t> data);

}  // namespace zel::server::webauthn
