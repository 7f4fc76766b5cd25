/*
 * Implements the in-memory Ed25519 signer and the error for an unusable chip. The constructor
 * derives the public key and key ID once, and later calls read those copies.
 */
#include "client/device/software_signer.h"

#include <algorithm>

#include "base/crypto.h"

namespace zel::device {

Error NewChipUnavailableError(std::string reason, Error err) {
  // The error is needed twice, as the Err field and as the cause that continues the chain, so it
  // is copied before being moved.
  Error cause = err;
  return Error::Of(ChipUnavailableError{std::move(reason), std::move(err)}, std::move(cause));
}

std::string keyID(std::span<const std::uint8_t> public_key) { return crypto::Sha256Hex(public_key); }

SoftwareSigner::SoftwareSigner(std::span<const std::uint8_t, 64> private_key) {
  std::copy(private_key.begin(), private_key.end(), privKey_.begin());
  std::copy(private_key.begin() + 32, private_key.end(), pubKey_.begin());
  fp_ = keyID(pubKey_);
}

SoftwareSigner::~SoftwareSigner() { crypto::Wipe(privKey_); }

PublicKeyValue SoftwareSigner::PublicKey() const { return PublicKeyValue{protocol::KeyTypeEd25519, PublicKeyBytes()}; }

Result<Bytes> SoftwareSigner::Sign(std::span<const std::uint8_t> message) const {
  auto sig = crypto::Ed25519Sign(privKey_, message);
  if (!sig) return Fail(sig.error());
  return Bytes(sig->begin(), sig->end());
}

}  // namespace zel::device
