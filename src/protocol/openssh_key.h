#pragma once
// A small OpenSSH private-key codec: writes an Ed25519 key in the OpenSSH
// version 1 container with PEM armour, and reads unencrypted private-key
// files. Only an Ed25519 key in the OpenSSH container is returned as a key;
// other kinds (RSA, ECDSA, DSA, and Ed25519 in PKCS#8 form) are recognised
// and named so that the caller can refuse them. No passphrase support.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::protocol {

// The OpenSSH armour text of an unencrypted Ed25519 private key: base64 in
// lines of 64 characters, random check numbers, the given comment and
// padding 1, 2, 3, ... The text holds the private key: wipe it after use.
// Fails only when the system's random source fails.
Result<std::string> marshalEd25519PrivateKey(std::span<const std::uint8_t, 64> private_key,
                                             std::string_view comment = {});

// The names used in "unexpected key type: " for keys that are not an Ed25519
// key in the OpenSSH container.
inline constexpr std::string_view kKindRSA = "rsa";
inline constexpr std::string_view kKindECDSA = "ecdsa";
inline constexpr std::string_view kKindDSA = "dsa";
inline constexpr std::string_view kKindEd25519PKCS8 = "ed25519 (PKCS#8)";

// What a private-key file held. For an Ed25519 key in the OpenSSH container
// `kind` is empty and `ed25519` holds the 64-byte private key (seed, then
// public key); otherwise `kind` names the kind of key found.
struct ParsedPrivateKey {
  std::string kind;
  std::array<std::uint8_t, 64> ed25519{};

  ParsedPrivateKey() = default;
  ParsedPrivateKey(ParsedPrivateKey&& o) noexcept;
  ParsedPrivateKey& operator=(ParsedPrivateKey&& o) noexcept;
  ParsedPrivateKey(const ParsedPrivateKey&) = delete;
  ParsedPrivateKey& operator=(const ParsedPrivateKey&) = delete;
  ~ParsedPrivateKey();  // wipes the private key
};

// Reads the first PEM private key in `text`: the OpenSSH container
// ("OPENSSH PRIVATE KEY"), PKCS#1 RSA ("RSA PRIVATE KEY"), SEC 1 EC
// ("EC PRIVATE KEY"), DSA ("DSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY").
// Fails with the reason when the text holds no such key, when the key is
// malformed, or when it is passphrase protected ("this private key is
// passphrase protected"). Never reads outside `text`.
Result<ParsedPrivateKey> parsePrivateKey(std::string_view text);

}  // namespace zel::protocol
