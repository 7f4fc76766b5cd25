#pragma once
// Passkeys (WebAuthn) checked on the server: a registration (attestation
// "none" accepted, any other format's statement ignored, never trusted) and
// an assertion, with every check the relying party owes: the client data's
// type, challenge and origin, the RP ID hash, the user-present and, when
// asked for, user-verified flags, the signature counter, and the signature
// itself with the credential's COSE key (ES256 and EdDSA). CBOR is read
// with libcbor under the size limits below.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::webauthn {

// Any failed check; the error's text says which.
inline constexpr Code ErrRefused{"passkey refused"};

// The COSE algorithms accepted.
inline constexpr std::int64_t kES256 = -7;
inline constexpr std::int64_t kEdDSA = -8;

struct RelyingParty {
  std::string id;                    // RP ID: the pages' host name, e.g. "gateway.example.com"
  std::vector<std::string> origins;  // exact origins accepted, e.g. "https://gateway.example.com"
};

// A registered passkey, as stored.
struct Credential {
  Bytes id;                    // credential ID (at most 1023 bytes)
  Bytes public_key;            // its COSE_Key, as the authenticator gave it
  std::int64_t algorithm = 0;  // kES256 or kEdDSA
  std::uint32_t sign_count = 0;
  bool user_verified = false;  // at registration
};

// What navigator.credentials.create() returned (already base64url-decoded).
struct Registration {
  Bytes client_data_json;
  Bytes attestation_object;
};

// What navigator.credentials.get() returned (already base64url-decoded).
struct Assertion {
  Bytes credential_id;
  Bytes client_data_json;
  Bytes authenticator_data;
  Bytes signature;
  Bytes user_handle;  // may be empty
};

struct Verified {
  std::uint32_t sign_count = 0;  // to store in place of the old one
  bool user_verified = false;
};

// 32 bytes from the system's secure random source.
Result<Bytes> NewChallenge();

Result<Credential> VerifyRegistration(const RelyingParty& rp, const Registration& r,
                                      std::span<const std::uint8_t> challenge, bool require_user_verification);

// Refuses a counter that does not grow, unless both the stored and the new
// one are 0 (authenticators that keep no counter).
Result<Verified> VerifyAssertion(const RelyingParty& rp, const Credential& stored, const Assertion& a,
                                 std::span<const std::uint8_t> challenge, bool require_user_verification);

}  // namespace zel::server::webauthn
