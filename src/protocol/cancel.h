#pragma once
// The withdrawal of a certificate request by the device that made it:
// POST /v1/cert/cancel/<request ID> with this record as its body. The device
// key signs the canonical JSON text of the record without its signature
// (CertCancelSigningText), which names the request, the device and the time
// of signing, so a withdrawal is good for one request of one device only.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace zel::protocol {

inline constexpr std::string_view MessageTypeCertCancel = "cert_cancel";

struct CertCancel {
  std::string Type{MessageTypeCertCancel};
  std::string RequestID;
  std::string DeviceKeyID;
  Time SignedAt;  // RFC 3339, UTC, whole seconds
  Bytes Signature;
};

// The text the device key signs: {"device_key_id","request_id","signed_at",
// "type"} in canonical JSON. Fails only for a time outside years 0..9999.
Result<std::string> CertCancelSigningText(const CertCancel& c);

// Sets SignedAt to `now` (whole seconds) and Signature to `sign` over the
// signing text.
Result<void> SignCertCancel(CertCancel& c, const Time& now,
                            const std::function<Result<Bytes>(std::span<const std::uint8_t>)>& sign);
// True when `signature` is the Ed25519 signature by `public_key` over c's
// signing text.
bool VerifyCertCancel(const CertCancel& c, std::span<const std::uint8_t> public_key);

Result<std::string> EncodeCertCancel(const CertCancel& c);
// Every member required; "type" must be "cert_cancel".
Result<CertCancel> DecodeCertCancel(std::string_view body);

}  // namespace zel::protocol
