#pragma once
// Why a device key is not held in a security chip (the fallback reason), the
// warning that explains each reason, and the advice for a chip key the
// Gateway does not know. The enroll command (client/cli/enroll.h) prints them.

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/device/signer.h"
#include "protocol/keys.h"

namespace zel::device {

// The reasons a signer can give (empty: the key is in a chip).
inline constexpr std::string_view kReasonNoTPM = "no_tpm";
inline constexpr std::string_view kReasonPlatform = "platform";
inline constexpr std::string_view kReasonSoftkeyBuild = "softkey_build";
inline constexpr std::string_view kReasonChipAvailable = "chip_available";
inline constexpr std::string_view kReasonTPMLoadFailed = "tpm_load_failed";
inline constexpr std::string_view kReasonTPMCreateFailed = "tpm_create_failed";

// The one-line warning for a reason; empty for an unlisted one (and for "").
std::string_view FallbackWarning(std::string_view reason);
// The reason as sent to the Gateway: "no_tpm" for "chip_available", else unchanged.
std::string mapWireFallbackReason(std::string_view reason);

// Advice for a device whose chip key the Gateway does not know while an older
// file key is still present: non-empty only for status 401, a message that
// contains "device not registered" in any letter case, a source other than
// software, and a file key that exists.
std::string adviseOnStuckDevice(int status, std::string_view message, protocol::KeySource source, bool file_key_exists);

}  // namespace zel::device
