#pragma once
// `zel enroll`: gives this machine a device key and registers its public half
// with the Gateway, which answers with a verification code for an admin. With
// --force the key is replaced under the backup-file protocol of the key store,
// so a failure never leaves the machine without its previous key.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "client/device/signer.h"
#include "json/value.h"

namespace zel::device {

// Help texts of the command, for the command tree.
inline constexpr std::string_view kEnrollName = "enroll";
inline constexpr std::string_view kEnrollShortHelp = "Enroll this device with the Gateway for SSH access";
inline constexpr std::string_view kEnrollLongHelp =
    "Generates a device key and registers this machine with the Gateway.\n"
    "\n"
    "On macOS: key is created in the Secure Enclave (P-256, Touch ID or device login password).\n"
    "On Linux: key is saved as a file (~/.zel/device_key).\n"
    "\n"
    "An admin must approve the device before it can request SSH certificates.";
inline constexpr std::string_view kEnrollForceFlag = "force";
inline constexpr std::string_view kEnrollForceHelp =
    "Delete any existing device key and create a fresh one (use this to apply the current authentication policy to "
    "a new device key)";

// The command's action. Progress and results go to `out` (standard output in
// the program); the returned error is for the entry point to print.
Result<void> runEnroll(const std::string& gateway_url, bool force, std::FILE* out = stdout);

// POST gateway_url + "/v1/devices/enroll" with the signer's description (10 s
// limit, at most 1 MiB of the answer read). Status 200 gives the answer's
// members; anything else fails: "enroll request: ..." (no answer), the frozen
// message ("code" "system_frozen"), or "enroll failed: <ErrorMessage>".
Result<json::Object> registerDevice(const DeviceSigner& signer, const std::string& gateway_url);

// The first 60 bytes of /proc/version, or "linux/<arch>" when it cannot be read.
std::string getOSVersion();
// Same, from another file (for tests).
std::string osVersionFrom(const std::string& path);

// The machine's host name; empty when it cannot be read.
std::string hostName();

// The verification-code block of an answer: the code lines when
// "verification_code" is a non-empty string, the expiry line when
// "expires_at" is an RFC 3339 string (long form: "— re-enroll to renew").
void printCodeBlock(const json::Object& answer, bool long_form, const Time& now, std::FILE* out);

// Replaceable hooks, used by the first-enrollment and rotation paths.
extern std::function<Result<std::unique_ptr<DeviceSigner>>()> loadOrCreateDeviceSignerFn;
extern std::function<Result<json::Object>(const DeviceSigner&, const std::string& gateway_url)> registerDeviceFn;

}  // namespace zel::device
