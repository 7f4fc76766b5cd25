#pragma once
// Passkeys (WebAuthn) checked on the server: a registration (attestation
// "none" accepted, any other format's statement ignored, never trusted) and
// an assertion, with every check the relying party owes: the client data's
// type, challenge and origin, the RP ID hash, the user-present and, when
// asked for, user-verified flags, the signature counter, and the signature
// itself with the credential's COSE key (ES256 and EdDSA). CBOR is read
// with libcbor under the size limits below.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::webauthn {

// Any failed check; the error's text says which, and its RefusedError
// names the check (for the audit trail, and for tests).
inline constexpr Code ErrRefused{"passkey refused"};

enum class Check {
  kInput,              // an input over its size limit, or not the shape it must have
  kClientData,         // clientDataJSON is not a JSON object with the members needed
  kType,               // "webauthn.create" / "webauthn.get" expected
  kChallenge,          // not the challenge this ceremony was started with
  kOrigin,             // not one of the relying party's origins
  kCrossOrigin,        // made inside a frame of another origin
  kAttestation,        // the attestation object or its statement is malformed
  kRpIdHash,           // made for another RP ID
  kUserPresent,        // UP flag missing
  kUserVerified,       // UV flag missing where asked for
  kAuthenticatorData,  // malformed, truncated or with bytes after its end
  kCredentialId,       // too long, or not the stored credential's
  kKey,                // a COSE key of an unsupported kind, or not a valid key
  kSignature,          // the signature does not verify
  kCounter,            // the signature counter did not grow
};
// The name of a check as the audit trail writes it, e.g. "origin".
const char* CheckName(Check check);

struct RefusedError {
  Check check;
  std::string why;
  std::string Text() const { return "passkey refused: " + why; }
};

// Size limits on what the browser sends.
inline constexpr std::size_t kMaxClientDataJson = 4 * 1024;
inline constexpr std::size_t kMaxAttestationObject = 64 * 1024;
inline constexpr std::size_t kMaxAuthenticatorData = 4 * 1024;
inline constexpr std::size_t kMaxSignature = 256;
inline constexpr std::size_t kMaxCredentialId = 1023;
inline constexpr std::size_t kMaxUserHandle = 64;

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

// base64url without padding (RFC 4648 section 5), the form browsers and the
// pages use for challenges, credential IDs and answers in JSON. The decoder
// takes only that form (no padding, no other alphabet, unused bits zero);
// anything else is refused (Check::kInput).
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
Result<Bytes> Base64UrlDecode(std::string_view text);

// 32 bytes from the system's secure random source.
Result<Bytes> NewChallenge();

Result<Credential> VerifyRegistration(const RelyingParty& rp, const Registration& r,
                                      std::span<const std::uint8_t> challenge, bool require_user_verification);

// Refuses a counter that does not grow, unless both the stored and the new
// one are 0 (authenticators that keep no counter).
Result<Verified> VerifyAssertion(const RelyingParty& rp, const Credential& stored, const Assertion& a,
                                 std::span<const std::uint8_t> challenge, bool require_user_verification);

}  // namespace zel::server::webauthn
