#pragma once
// The development Gateway's answer-signing key: Ed25519 or ECDSA P-256,
// generated at start or kept in a PEM (PKCS#8) file.

#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

struct evp_pkey_st;

namespace zel::devgw {

class SigningKey {
 public:
  // key_type: "ed25519" or "p256".
  static Result<SigningKey> Generate(std::string_view key_type);
  // Reads a PEM private key; its type decides the algorithm.
  static Result<SigningKey> Load(const std::string& path);
  // Writes the private key as PEM, mode 0600, replacing the file atomically.
  Result<void> Save(const std::string& path) const;

  const std::string& Type() const { return type_; }
  // The published form: 32 raw bytes (Ed25519) or a 33-byte compressed point (P-256).
  const Bytes& PublicKey() const { return public_; }
  // Lower-case hex SHA-256 of PublicKey().
  const std::string& KeyID() const { return key_id_; }

  // Signs a canonical text: Ed25519 over its 32-byte SHA-256 digest, or
  // ECDSA P-256 with SHA-256 (DER signature).
  Result<Bytes> Sign(std::string_view canonical) const;

 private:
  static Result<SigningKey> From(std::shared_ptr<evp_pkey_st> key);
  std::shared_ptr<evp_pkey_st> key_;
  std::string type_;
  Bytes public_;
  std::string key_id_;
};

}  // namespace zel::devgw
