#pragma once
// The file-backed device signer: an Ed25519 key held in memory, loaded from or
// saved to the key file by the key store. The private key is wiped when the
// signer goes away.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "client/device/signer.h"

namespace zel::device {

class SoftwareSigner final : public DeviceSigner {
 public:
  // From the 64-byte private key (seed, then public key); the key ID is
  // computed from its last 32 bytes. The fallback reason starts empty.
  explicit SoftwareSigner(std::span<const std::uint8_t, 64> private_key);
  ~SoftwareSigner() override;
  SoftwareSigner(const SoftwareSigner&) = delete;
  SoftwareSigner& operator=(const SoftwareSigner&) = delete;

  void SetFallbackReason(std::string reason) { fallbackReason_ = std::move(reason); }

  Result<Bytes> Attest() const override { return Bytes{}; }
  std::string FallbackReason() const override { return fallbackReason_; }
  std::string KeyID() const override { return fp_; }
  protocol::KeyType KeyType() const override { return protocol::KeyTypeEd25519; }
  PublicKeyValue PublicKey() const override;
  Bytes PublicKeyBytes() const override { return Bytes(pubKey_.begin(), pubKey_.end()); }
  // Pure Ed25519 (RFC 8032) over the message as given; 64 bytes.
  Result<Bytes> Sign(std::span<const std::uint8_t> message) const override;
  protocol::KeySource Source() const override { return protocol::KeySourceSoftware; }

 private:
  std::array<std::uint8_t, 64> privKey_{};
  std::array<std::uint8_t, 32> pubKey_{};
  std::string fp_;
  std::string fallbackReason_;
};

// The key ID of a raw public key: lower-case hex SHA-256, 64 characters.
std::string keyID(std::span<const std::uint8_t> public_key);

}  // namespace zel::device
