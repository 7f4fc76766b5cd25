/*
 * Fixes the wording and the rules around a device key that is not held in a security chip. One
 * table runs each reason through both the warning and the wire value, because the two functions
 * take the same input but may treat it differently. The advice for a stuck device is tested by
 * breaking one condition at a time, and the chip error by wrapping it and finding it again. The
 * calls depend on their arguments alone, so the tests share no state and can run in any order.
 */
#include "client/device/fallback.h"

#include <gtest/gtest.h>

#include "client/device/signer.h"

namespace zel::device {
namespace {

// Belongs to the reason "platform", which the key store tests expect from every signer they load
// on Linux.
constexpr const char* kPlatformWarning =
    "This machine has no security chip. The device key is kept as a file on disk and ZEL asks for no "
    "authentication before signing — the approval on your phone is the only remaining check.";
// Shared by the two reasons for a chip that is present but failed, one on loading a key and one on
// creating it. They differ only in their wire value.
constexpr const char* kChipWarning =
    "This machine has a security chip, but ZEL cannot use it. Please contact support — do not continue on this "
    "machine.";
// Expected in full when all conditions hold; when one does not, the answer is an empty string.
constexpr const char* kAdvice =
    "This machine also holds an older device key kept as a file on disk, which may be the one an admin approved. It "
    "now uses the key in its security chip, which this gateway does not know yet. Ask an admin to approve this "
    "device and to revoke the old one.";

TEST(FallbackReasons, WarningAndWireValueForEachReason) {
  struct Case {
    const char* reason;
    const char* warning;
    const char* wire;
  };
  // Reasons are matched exactly: "Platform" and "platform " with a trailing space get no warning.
  // An unknown reason still passes through unchanged as the wire value. chip_available is the one
  // case where the two differ: it has a warning of its own but is sent as no_tpm.
  const Case cases[] = {
      {"no_tpm",
       "This machine has no security chip. The device key is kept as a file on disk, and ZEL asks for your Windows "
       "account password before every connection.",
       "no_tpm"},
      {"platform", kPlatformWarning, "platform"},
      {"softkey_build",
       "This is a test build that bypasses the Secure Enclave. The device key is kept as a file on disk. Do not use "
       "this build for real access.",
       "softkey_build"},
      {"chip_available",
       "This machine now has a security chip. The device keeps working with its key kept as a file on disk, and "
       "nothing needs to be done right now. Moving the key into the chip needs a new enrolment that an admin must "
       "approve, and the device cannot connect while it waits for approval. Arrange it with your administrator "
       "first.",
       "no_tpm"},
      {"tpm_load_failed", kChipWarning, "tpm_load_failed"},
      {"tpm_create_failed", kChipWarning, "tpm_create_failed"},
      {"", "", ""},
      {"Platform", "", "Platform"},
      {"platform ", "", "platform "},
      {"something_else", "", "something_else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(FallbackWarning(c.reason), c.warning);
    EXPECT_EQ(mapWireFallbackReason(c.reason), c.wire);
  }
}

TEST(AdviseOnStuckDevice, NeedsAllFourConditions) {
  using protocol::KeySourceSoftware;
  using protocol::KeySourceTPM;
  // The phrase is found inside a longer message and in capitals, so the gateway's exact wording
  // around it does not matter.
  EXPECT_EQ(adviseOnStuckDevice(401, "Error: DEVICE NOT REGISTERED for this key", KeySourceTPM, true), kAdvice);
  // A Secure Enclave key counts as a chip key just as a TPM key does.
  EXPECT_EQ(adviseOnStuckDevice(401, "device not registered", protocol::KeySourceSecureEnclave, true), kAdvice);
  // From here on each call breaks one condition of the accepted case: the status, the phrase, the
  // key source, and last the flag for an older key on disk.
  EXPECT_EQ(adviseOnStuckDevice(403, "device not registered", KeySourceTPM, true), "");
  EXPECT_EQ(adviseOnStuckDevice(401, "device unknown", KeySourceTPM, true), "");
  EXPECT_EQ(adviseOnStuckDevice(401, "device not registered", KeySourceSoftware, true), "");
  EXPECT_EQ(adviseOnStuckDevice(401, "device not registered", KeySourceTPM, false), "");
}

TEST(ChipUnavailable, TextUnwrapAndFoundThroughWrapping) {
  constexpr Code kCause{"tpm says no"};
  Error chip = NewChipUnavailableError("tpm_create_failed", Error::Fixed(kCause));
  // The text puts the reason in brackets and the cause after the colon, so both reach a log that
  // keeps only the message.
  EXPECT_EQ(chip.Text(), "device has a security chip that ZEL cannot use (tpm_create_failed): tpm says no");
  EXPECT_TRUE(chip.Is(kCause)) << "unwrapping yields Err";
  ASSERT_NE(chip.As<ChipUnavailableError>(), nullptr);
  EXPECT_EQ(chip.As<ChipUnavailableError>()->Reason, "tpm_create_failed");

  // Two layers of context must not hide the typed error. Callers can add text on the way up and
  // still read Reason at the top.
  Error deep = chip.Wrap("create device key").Wrap("outer");
  ASSERT_NE(deep.As<ChipUnavailableError>(), nullptr) << "found through wrapping";
  EXPECT_EQ(deep.As<ChipUnavailableError>()->Reason, "tpm_create_failed");
}

}  // namespace
}  // namespace zel::device
