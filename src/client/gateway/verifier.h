#pragma once
// The Gateway's public signing key and the check of its answer signatures.
//
// Key formats: "ed25519" takes the 32 raw key bytes; "p256" a 33-byte SEC 1
// compressed point (0x02/0x03, then X big-endian). The key ID is the lower-case
// hex SHA-256 of the key bytes exactly as received.
//
// Signatures cover the SHA-256 digest of the answer's canonical JSON text
// (without its top-level "gateway_sig"): Ed25519 signs the 32 digest bytes as
// its message; ECDSA P-256 takes the digest as its hash, signature in DER.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zel::gateway {

// The algorithm of the Gateway's signing key (a text, unlike
// protocol::KeyType): "ed25519" or "p256".
using KeyType = std::string;
inline constexpr std::string_view KeyTypeEd25519 = "ed25519";
inline constexpr std::string_view KeyTypeP256 = "p256";

// Made only by NewVerifier; immutable, cheap to copy, safe to share between
// threads.
class VerifierPubKey {
 public:
  const std::string& KeyID() const { return keyID_; }
  const KeyType& Type() const { return keyType_; }

  // True when `signature` is valid for `digest` (the 32-byte SHA-256 of the
  // canonical text) under this key; false in every other case.
  bool Verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;

 private:
  friend Result<VerifierPubKey> NewVerifier(std::string_view key_type, std::span<const std::uint8_t> public_key);
  VerifierPubKey() = default;

  std::string keyID_;
  KeyType keyType_;
  std::string ed25519_;                // 32 key bytes; empty for P-256
  std::shared_ptr<evp_pkey_st> p256_;  // decoded point; null for Ed25519
};

// Fails with "invalid P-256 compressed pubkey", "invalid Ed25519 pubkey size
// %d" or "unknown key type %q".
Result<VerifierPubKey> NewVerifier(std::string_view key_type, std::span<const std::uint8_t> public_key);

// Checks the "gateway_sig" of a raw answer body. `v` may be null ("nil
// verifier"). Other failures, in the order they are checked: "parse JSON: %w",
// "missing gateway_sig in payload", "missing signature in gateway_sig",
// "decode signature base64: %w", "signer_id mismatch: got %s, want %s",
// "canonical-json: %w", "signature verification failed".
Result<void> VerifyRaw(const VerifierPubKey* v, std::string_view body);

}  // namespace zel::gateway
