#pragma once
// The device key as the rest of the program sees it: an abstract signer that
// names its key (the key ID), its algorithm and where it is held, and the
// errors callers test for.

#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "protocol/keys.h"

namespace zel::device {

// Returned (by identity) when no key file exists.
inline constexpr Code errDeviceNotEnrolled{"device not enrolled. Run 'zel enroll' first"};

// The machine has a security chip but the key cannot be held in it. Made with
// NewChipUnavailableError so that the chain continues with Err.
struct ChipUnavailableError {
  std::string Reason;  // a fallback reason ("tpm_load_failed", ...)
  Error Err;           // the underlying error

  std::string Text() const { return "device has a security chip that ZEL cannot use (" + Reason + "): " + Err.Text(); }
};
Error NewChipUnavailableError(std::string reason, Error err);

// A public key as an algorithm object: its algorithm and raw bytes.
struct PublicKeyValue {
  protocol::KeyType type = protocol::KeyTypeEd25519;
  Bytes raw;
};

class DeviceSigner {
 public:
  virtual ~DeviceSigner() = default;

  // Attestation of the key by the chip that holds it (empty for a file key).
  virtual Result<Bytes> Attest() const = 0;
  // Why the key is not held in a security chip; empty when it is.
  virtual std::string FallbackReason() const = 0;
  // Lower-case hex SHA-256 of the raw public key, 64 characters.
  virtual std::string KeyID() const = 0;
  virtual protocol::KeyType KeyType() const = 0;
  virtual PublicKeyValue PublicKey() const = 0;
  // The raw public key as sent to the Gateway.
  virtual Bytes PublicKeyBytes() const = 0;
  virtual Result<Bytes> Sign(std::span<const std::uint8_t> message) const = 0;
  virtual protocol::KeySource Source() const = 0;
};

}  // namespace zel::device
