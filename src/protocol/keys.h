#pragma once
// The kind (algorithm) and the storage of a device key. Both are signed
// integer enumerations; String gives the name, "unknown" for other values.

#include <string_view>

namespace zel::protocol {

enum KeyType : int {
  KeyTypeEd25519 = 0,
  KeyTypeP256 = 1,
};

enum KeySource : int {
  KeySourceSoftware = 0,
  KeySourceSecureEnclave = 1,
  KeySourceTPM = 2,
  KeySourceYubiKey = 3,
};

// "ed25519", "p256", else "unknown".
std::string_view String(KeyType t);
// "software", "secure_enclave", "tpm", "yubikey", else "unknown".
std::string_view String(KeySource s);

}  // namespace zel::protocol
