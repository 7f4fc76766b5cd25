#pragma once
// The provider's signing keys (RFC 7517 JWK), loaded into libcrypto, and the
// one check a token's signature gets against one of them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "server/oidc/jws.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zel::server::oidc {

enum class KeyType { kRsa, kP256, kEd25519 };

// One public key, immutable once made; safe to share between threads.
struct Jwk {
  std::string kid;
  KeyType type = KeyType::kRsa;
  std::optional<Alg> alg;  // the one algorithm the key is for, when it names one
  std::shared_ptr<evp_pkey_st> key;
};

inline constexpr std::size_t kMaxKeysInSet = 100;
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;  // bounds the cost of one check

// A signing key from its JWK members: "RSA" (n, e; 2048 to 8192 bits),
// "EC" (crv "P-256", x, y: a point on the curve) or "OKP" (crv "Ed25519",
// x). "use", when present, must be "sig", "key_ops", when present, must
// allow "verify", and "alg", when present, must be one we verify and fit
// the type. Private members are never read.
Result<Jwk> ParseJwk(const json::Value& jwk);

// The signing keys of a JWK set ({"keys":[...]}). Members that are not
// usable signing keys (encryption keys, other types or curves) are left
// out, so one odd key does not take the set down; a text that is not a set,
// or holds more than kMaxKeysInSet members, fails.
Result<std::vector<Jwk>> ParseJwkSet(std::string_view text);

// Whether a token signed with `alg` may be checked with `key`: the key's
// type is the algorithm's, and its own "alg", if any, is this one.
bool Fits(const Jwk& key, Alg alg);

// Whether `signature` (as JWS writes it: RSASSA-PKCS1-v1_5 with SHA-256,
// ECDSA P-256 SHA-256 as 64 bytes r||s, Ed25519) signs `input` under `key`.
// False as well when the key does not fit the algorithm.
bool VerifySignature(const Jwk& key, Alg alg, std::string_view input, std::span<const std::uint8_t> signature);

}  // namespace zel::server::oidc
