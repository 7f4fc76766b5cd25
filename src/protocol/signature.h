#pragma once
// The Gateway's answer signatures, both sides: the signing key the Gateway
// holds, and the public key the client checks answers with.
//
// Key formats: "ed25519" publishes the 32 raw key bytes; "p256" a 33-byte SEC 1
// compressed point (0x02/0x03, then X big-endian). The key ID ("signer_id") is
// the lower-case hex SHA-256 of the published key bytes.
//
// Signatures cover the SHA-256 digest of the answer's canonical JSON text
// (without its top-level "gateway_sig"): Ed25519 signs the 32 digest bytes as
// its message; ECDSA P-256 takes the digest as its hash, signature in DER.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "protocol/messages.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zel::protocol {

// The algorithm of the Gateway's signing key, as a text (the "key_type" of the
// identity record and of "gateway_sig"), unlike the device's KeyType.
using GatewayKeyType = std::string;
inline constexpr std::string_view GatewayKeyEd25519 = "ed25519";
inline constexpr std::string_view GatewayKeyP256 = "p256";

// The SHA-256 digest of the canonical text of `answer` (its top-level
// "gateway_sig" left out): what both sides sign and check. Errors are
// CanonicalJSON's.
Result<crypto::Sha256Digest> AnswerDigest(const json::Value& answer);

// ---- the Gateway's side ----

// The private key the Gateway signs its answers with. Immutable, cheap to
// copy (copies share the key), safe to share between threads.
class SigningKey {
 public:
  // key_type: "ed25519" or "p256"; anything else fails ("unknown signing key
  // type %s").
  static Result<SigningKey> Generate(std::string_view key_type);
  // A PEM private key (PKCS#8, or the traditional EC form); its type decides
  // the algorithm. Keys other than Ed25519 and P-256 are refused.
  static Result<SigningKey> FromPEM(std::string_view pem);
  // FromPEM on a file's text ("open %s: cannot read", "%s: not a PEM private
  // key").
  static Result<SigningKey> Load(const std::string& path);
  // Writes the private key as PKCS#8 PEM, mode 0600, replacing the file
  // atomically.
  Result<void> Save(const std::string& path) const;

  const GatewayKeyType& Type() const { return type_; }
  // The published form: 32 raw bytes (Ed25519) or a 33-byte compressed point (P-256).
  const Bytes& PublicKey() const { return public_; }
  // Lower-case hex SHA-256 of PublicKey().
  const std::string& KeyID() const { return key_id_; }

  // Signs a 32-byte answer digest (Ed25519: the digest is the message; P-256:
  // the digest is the hash, DER signature).
  Result<Bytes> SignDigest(std::span<const std::uint8_t> digest) const;
  // SignDigest over the SHA-256 of an already canonical text.
  Result<Bytes> Sign(std::string_view canonical) const;

 private:
  static Result<SigningKey> From(std::shared_ptr<evp_pkey_st> key);
  std::shared_ptr<evp_pkey_st> key_;
  GatewayKeyType type_;
  Bytes public_;
  std::string key_id_;
};

// The "gateway_sig" block for an answer: signer_id, the signature over
// AnswerDigest(answer), signed_at, key_type and source "software" (both
// informational).
Result<GatewaySignature> SignAnswer(const SigningKey& key, const json::Value& answer, const Time& signed_at);

// ---- the client's side ----

// Made only by NewVerifier; immutable, cheap to copy, safe to share between
// threads.
class VerifierPubKey {
 public:
  const std::string& KeyID() const { return keyID_; }
  const GatewayKeyType& Type() const { return keyType_; }

  // True when `signature` is valid for `digest` (the 32-byte SHA-256 of the
  // canonical text) under this key; false in every other case.
  bool Verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;

 private:
  friend Result<VerifierPubKey> NewVerifier(std::string_view key_type, std::span<const std::uint8_t> public_key);
  VerifierPubKey() = default;

  std::string keyID_;
  GatewayKeyType keyType_;
  std::string ed25519_;                        // 32 key bytes; empty for P-256
  std::optional<crypto::P256PublicKey> p256_;  // decoded point; empty for Ed25519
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

}  // namespace zel::protocol
