/*
 * Maps key types and key sources to fixed names; neither switch has a default, so a number outside
 * the enumerators reaches the final return and gives "unknown".
 */
#include "protocol/keys.h"

namespace zel::protocol {

std::string_view String(KeyType t) {
  switch (t) {
    case KeyTypeEd25519:
      return "ed25519";
    case KeyTypeP256:
      return "p256";
  }
  return "unknown";
}

std::string_view String(KeySource s) {
  switch (s) {
    case KeySourceSoftware:
      return "software";
    case KeySourceSecureEnclave:
      return "secure_enclave";
    case KeySourceTPM:
      return "tpm";
    case KeySourceYubiKey:
      return "yubikey";
  }
  return "unknown";
}

}  // namespace zel::protocol
