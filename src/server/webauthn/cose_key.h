#pragma once
// A credential's public key from its COSE_Key (RFC 9052, RFC 9053): EC2 on
// P-256 for ES256 (x and y of 32 bytes, a point on the curve), or OKP
// Ed25519 for EdDSA (x of 32 bytes). Any other kind, curve or algorithm,
// and a key with a private part, is refused (Check::kKey).

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

struct evp_pkey_st;

namespace zel::server::webauthn {

class CoseKey {
 public:
  // The key in an already decoded COSE_Key map.
  static Result<CoseKey> FromCbor(const cbor_item_t* map);
  // A stored COSE_Key: exactly one item, nothing after it.
  static Result<CoseKey> Parse(std::span<const std::uint8_t> bytes);

  std::int64_t algorithm() const { return algorithm_; }

  // ES256: a DER signature of SHA-256(message), as browsers pass it on;
  // EdDSA: 64 raw bytes over the message itself.
  bool Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  CoseKey() = default;
  std::int64_t algorithm_ = 0;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace zel::server::webauthn
