#pragma once
// Thin wrappers over OpenSSL libcrypto: SHA-256, HMAC-SHA256, the system's secure random
// source, Ed25519 (RFC 8032, pure: no pre-hash, no context) and the public
// side of ECDSA P-256.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(std::span<const std::uint8_t> data);
// Lower-case hex of the SHA-256 digest (64 characters).
std::string Sha256Hex(std::span<const std::uint8_t> data);

// HMAC-SHA256 (RFC 2104) of `data` under `key`.
Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

Result<void> RandomBytes(std::span<std::uint8_t> out);
// `bytes` random bytes as lower-case hex; fails as RandomBytes does (a fixed
// value in its place would give every caller the same ID).
Result<std::string> RandomHex(std::size_t bytes);
// A verification code, eight random digits as "1234-5678", read out by a
// device's user to whoever approves it.
Result<std::string> RandomVerificationCode();

// Ed25519 private key in the usual 64-byte form: 32-byte seed, then the public key.
struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> private_key{};
  ~Ed25519KeyPair();  // wipes the private half
};

Result<Ed25519KeyPair> GenerateEd25519();
// The public key that belongs to a 32-byte seed.
Result<std::array<std::uint8_t, 32>> Ed25519PublicFromSeed(std::span<const std::uint8_t, 32> seed);
// Signs with the 64-byte private key; the signature is 64 bytes.
Result<std::array<std::uint8_t, 64>> Ed25519Sign(std::span<const std::uint8_t, 64> private_key,
                                                 std::span<const std::uint8_t> message);
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

// A P-256 public key. Immutable, cheap to copy, safe to share between threads.
class P256PublicKey {
 public:
  // Decodes a 33-byte SEC 1 compressed point: 0x02 or 0x03 (the parity of
  // Y), then X big-endian, below the field prime and on the curve. Nullopt
  // for anything else, the uncompressed form included. Every condition is
  // checked here before OpenSSL sees the bytes, so the rules do not hang on
  // one library's leniency.
  static std::optional<P256PublicKey> FromCompressed(std::span<const std::uint8_t> point);

  // True when `der_signature` is a strict-DER ECDSA signature of `digest`,
  // taken as the hash value as it is (no second hashing); false otherwise.
  bool VerifyDigest(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> der_signature) const;

 private:
  P256PublicKey() = default;
  std::shared_ptr<evp_pkey_st> key_;
};

// Overwrites memory that held secrets, in a way the compiler keeps.
void Wipe(std::span<std::uint8_t> secret);

// Keeps the process's memory out of core files and away from debuggers of
// the same user (it becomes non-dumpable). Call before key material is
// read or made; it holds until the process ends or runs another program.
void KeepSecretsFromCoreDumps();

}  // namespace zel::crypto
