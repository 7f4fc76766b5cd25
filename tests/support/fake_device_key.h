#pragma once
// A device's Ed25519 key as the server tests hold it: a fresh pair, its ID
// (hex SHA-256 of the public key) and signatures made with it.

#include <span>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"

namespace zel::testing {

struct FakeDeviceKey {
  crypto::Ed25519KeyPair pair = crypto::GenerateEd25519().value();

  std::string id() const { return crypto::Sha256Hex(pair.public_key); }
  Bytes Sign(std::span<const std::uint8_t> message) const {
    auto sig = crypto::Ed25519Sign(pair.private_key, message).value();
    return Bytes(sig.begin(), sig.end());
  }
};

}  // namespace zel::testing
