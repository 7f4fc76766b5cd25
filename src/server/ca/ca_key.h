#pragma once
// The SSH user certificate authority's key: Ed25519, kept in a PEM (PKCS#8)
// file of mode 0600. Servers trust it through the line PublicKeyLine gives
// (sshd's TrustedUserCAKeys). Immutable once made; safe to share between
// threads.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "server/keys/key_file.h"

namespace zel::server::ca {

inline constexpr std::string_view kDefaultCAComment = "zel-gateway-ca";

class CAKey {
 public:
  // A new random key.
  static Result<CAKey> Generate();
  // Reads the key file (see keys::LoadPrivateKey for what is refused); the
  // key must be Ed25519.
  static Result<CAKey> Load(const std::string& path);
  // Writes the key file (0600); never replaces an existing file.
  Result<void> Save(const std::string& path) const;

  const std::array<std::uint8_t, 32>& PublicKey() const { return public_; }
  // The public key in the SSH wire encoding (string "ssh-ed25519", string key).
  Bytes PublicKeyBlob() const;
  // "ssh-ed25519 AAAA... comment": the line for TrustedUserCAKeys.
  std::string PublicKeyLine(std::string_view comment = kDefaultCAComment) const;
  // "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l shows it.
  std::string Fingerprint() const;

  // The Ed25519 signature (64 bytes) of the message.
  Result<std::array<std::uint8_t, 64>> Sign(std::span<const std::uint8_t> message) const;

 private:
  static Result<CAKey> From(keys::PrivateKey key);
  keys::PrivateKey key_;
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace zel::server::ca
