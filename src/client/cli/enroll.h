#pragma once
// `zel enroll`: gives this machine a device key and registers its public half
// with the Gateway, which answers with a verification code for an admin. With
// --force the key is replaced under the backup-file protocol of the key store,
// so a failure never leaves the machine without its previous key. The device
// subsystem does the work and returns data; this command says what happens.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "client/cli/command.h"
#include "client/device/signer.h"
#include "json/value.h"

namespace zel::cli {

// The two steps the first-enrollment and rotation paths take through
// replaceable functions (tests put failing ones in); the already-enrolled path
// calls the device functions directly.
struct EnrollSteps {
  std::function<Result<std::unique_ptr<device::DeviceSigner>>()> loadOrCreateDeviceSignerFn;
  std::function<Result<json::Object>(const device::DeviceSigner&, const std::string& gateway_url)> registerDeviceFn;
  EnrollSteps();
};

std::unique_ptr<Command> newEnrollCmd();

// The command's action. Progress and results go to `out` (standard output in
// the program); the returned error is for the entry point to print.
Result<void> runEnroll(const std::string& gateway_url, bool force, std::FILE* out = stdout,
                       const EnrollSteps& steps = {});

// The "Key fallback" and "Warning" lines for the signer's fallback reason
// (and how to move a key into a chip that has become available); for an
// empty reason, at most a "Note" line with the advice of adviseOnStuckDevice.
void printFallback(const device::DeviceSigner& signer, std::FILE* out = stdout);
// The "Key fallback" and "Warning" lines when a ChipUnavailableError is
// anywhere in err's chain; nothing otherwise.
void reportChipError(const Error& err, std::FILE* out = stdout);

// The verification-code block of an answer: the code lines when
// "verification_code" is a non-empty string, the expiry line when
// "expires_at" is an RFC 3339 string (long form: "— re-enroll to renew").
void printCodeBlock(const json::Object& answer, bool long_form, const Time& now, std::FILE* out);

}  // namespace zel::cli
