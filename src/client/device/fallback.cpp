/*
 * Maps fallback reasons to the warning a user reads and to the value sent to the Gateway, and
 * picks the advice for a device whose chip key is rejected. The functions keep no state: they
 * compare their arguments with the kReason constants and return fixed texts. From the warning and
 * the advice, an empty result means there is nothing to print.
 */
#include "client/device/fallback.h"

#include <string>

namespace zel::device {
namespace {

constexpr std::string_view kChipUnusable =
    "This machine has a security chip, but ZEL cannot use it. Please contact support — do not continue on this "
    "machine.";

constexpr std::string_view kStuckDeviceAdvice =
    "This machine also holds an older device key kept as a file on disk, which may be the one an admin approved. It "
    "now uses the key in its security chip, which this gateway does not know yet. Ask an admin to approve this "
    "device and to revoke the old one.";

}  // namespace

std::string_view FallbackWarning(std::string_view reason) {
  if (reason == kReasonNoTPM) {
    return "This machine has no security chip. The device key is kept as a file on disk, and ZEL asks for your "
           "Windows account password before every connection.";
  }
  if (reason == kReasonPlatform) {
    return "This machine has no security chip. The device key is kept as a file on disk and ZEL asks for no "
           "authentication before signing — the approval on your phone is the only remaining check.";
  }
  if (reason == kReasonSoftkeyBuild) {
    return "This is a test build that bypasses the Secure Enclave. The device key is kept as a file on disk. Do not "
           "use this build for real access.";
  }
  if (reason == kReasonChipAvailable) {
    return "This machine now has a security chip. The device keeps working with its key kept as a file on disk, and "
           "nothing needs to be done right now. Moving the key into the chip needs a new enrolment that an admin "
           "must approve, and the device cannot connect while it waits for approval. Arrange it with your "
           "administrator first.";
  }
  // Loading and creating a chip key fail separately, but the user has the same thing to do in both
  // cases, so they share one text.
  if (reason == kReasonTPMLoadFailed || reason == kReasonTPMCreateFailed) return kChipUnusable;
  return {};
}

std::string mapWireFallbackReason(std::string_view reason) {
  if (reason == kReasonChipAvailable) return std::string(kReasonNoTPM);
  return std::string(reason);
}

std::string adviseOnStuckDevice(int status, std::string_view message, protocol::KeySource source,
                                bool file_key_exists) {
  if (status != 401) return {};
  std::string lower(message);
  for (char& c : lower) {
    // Folds ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
    // unchanged: "Device Not Registered" becomes "device not registered".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("device not registered") == std::string::npos) return {};
  // With a software source the file key is itself the one in use, so there is no second key to
  // advise about.
  if (source == protocol::KeySourceSoftware) return {};
  if (!file_key_exists) return {};
  return std::string(kStuckDeviceAdvice);
}

}  // namespace zel::device
