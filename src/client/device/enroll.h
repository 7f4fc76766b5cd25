#pragma once
// Registering this device's key with the Gateway (POST /v1/devices/enroll),
// and the facts about the machine that the registration carries. The `enroll`
// command (client/cli/enroll.h) drives it and the key store, and tells the
// user what happened.

#include <string>

#include "base/error.h"
#include "client/device/signer.h"
#include "json/value.h"

namespace zel::device {

// POST gateway_url + "/v1/devices/enroll" with the signer's description (10 s
// limit, at most 1 MiB of the answer read). Status 200 gives the answer's
// members; anything else fails: "enroll request: ..." (no answer), the frozen
// message ("code" "system_frozen"), or "enroll failed: <ErrorMessage>".
Result<json::Object> registerDevice(const DeviceSigner& signer, const std::string& gateway_url);

// The key-type name sent and shown at enrolment: "p256" when that is the name
// of the signer's KeyType, else "ed25519" (also for a type without a name).
std::string enrollKeyTypeName(const DeviceSigner& signer);

// The first 60 bytes of /proc/version, or "linux/<arch>" when it cannot be read.
std::string getOSVersion();
// Same, from another file (for tests).
std::string osVersionFrom(const std::string& path);

// The machine's host name; empty when it cannot be read.
std::string hostName();

}  // namespace zel::device
