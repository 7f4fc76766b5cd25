#pragma once
// P-256 keys as Web Push writes them: a public key is the 65-byte SEC 1
// uncompressed point (0x04, X, Y), a private key the 32-byte scalar.

#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "server/keys/key_file.h"

namespace zel::server::push {

inline constexpr std::size_t kP256PointSize = 65;

// An OpenSSL P-256 key: a public key alone or a pair (the same owner as
// the Gateway's key files use, so a pair can be saved as one).
using P256Key = keys::PrivateKey;

// A fresh key pair.
Result<P256Key> generateP256();
// The public key of an uncompressed point, checked before use: the length,
// the 0x04 form, then OpenSSL's full check (coordinates below the field
// prime, on the curve, of the group's order) ("not a P-256 public key").
Result<P256Key> p256Public(std::span<const std::uint8_t> point);
// The key pair of a 32-byte private scalar and its uncompressed public
// point, checked to belong together (for known-answer tests).
Result<P256Key> p256FromScalar(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point);
// The uncompressed point of a P-256 key; fails for any other kind of key.
Result<Bytes> publicPoint(const P256Key& key);
// ECDH (the X coordinate of the shared point, 32 bytes). Wipe it after use.
Result<Bytes> ecdh(const P256Key& own, const P256Key& peer);

}  // namespace zel::server::push
