/*
 * Gives the machine a device key, registers it with the Gateway and tells the user how that went.
 * Without force, an existing key is shown and registered once more; otherwise a key is created and
 * registered. A forced run has a strict order: back up the old key, create the new one, register
 * it, commit. Until the commit a failure tries to bring the old key back, and a run that was cut
 * off is picked up by the recovery call at the start of the next one. The printing helpers turn
 * signer and answer data into text and change no key.
 */
#include "client/cli/enroll.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/strings.h"
#include "client/device/enroll.h"
#include "client/device/fallback.h"
#include "client/device/key_store.h"
#include "client/device/test_pause.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace zel::cli {
namespace {

using device::DeviceSigner;

void Print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

bool Approved(const json::Object& answer) { return protocol::EnrollAnswerFrom(answer).Approved; }

// Whole minutes from now until `then`, rounded to the nearest minute with
// halves away from zero. The difference saturates at about ±292 years.
std::int64_t MinutesUntil(const Time& then, const Time& now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMinute = 60'000'000'000;
  std::int64_t seconds = then.Unix() - now.Unix();  // both within years 0..9999: no overflow
  std::int64_t d = 0;
  // A signed 64-bit count of nanoseconds ends near 292 years. A span of 300 years is about
  // 9.46e18, above the limit of 9.22e18, so it becomes kMax, or kMin when `then` lies in the past.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &d) ||
      __builtin_add_overflow(d, std::int64_t{then.Nanosecond()} - now.Nanosecond(), &d)) {
    d = seconds < 0 ? kMin : kMax;
  }
  // The remainder takes the sign of d. For 89 seconds it is 29, and twice that is below 60, so d
  // drops to 60 seconds: 1 minute. For 90 it is 30, twice that is not below 60, and d rises to
  // 120: 2 minutes.
  std::int64_t r = d % kMinute;
  std::int64_t rounded;
  if (d < 0) {
    // Made positive so that the same comparison serves past times: -89 seconds moves to -60 and
    // gives -1, while -90 moves to -120 and gives -2.
    r = -r;
    if (r + r < kMinute) {
      rounded = d + r;
    } else if (__builtin_sub_overflow(d, kMinute - r, &rounded)) {
      rounded = kMin;
    }
  } else if (r + r < kMinute) {
    rounded = d - r;
  } else if (__builtin_add_overflow(d, kMinute - r, &rounded)) {
    rounded = kMax;
  }
  return rounded / kMinute;
}

// A link worth printing: http(s), printable ASCII only (no control
// character, space or escape can reach the terminal), and short. Anything
// else from the Gateway leaves the line out.
bool PrintableLink(std::string_view url) {
  // The comparison is exact, so a scheme in capitals is refused as well.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  // The second test drops a bare scheme with nothing behind it.
  if (url.size() > 2048 || url.ends_with("://")) return false;
  // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
  // first comparison, or too large for the second. Non-ASCII host names are therefore refused
  // unless already encoded.
  return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void PrintReason(std::FILE* out, std::string_view reason) {
  Print(out, "  Key fallback: " + std::string(reason) + "\n");
  Print(out, "  Warning: " + std::string(device::FallbackWarning(reason)) + "\n");
}

}  // namespace

void printFallback(const DeviceSigner& signer, std::FILE* out) {
  std::string reason = signer.FallbackReason();
  if (reason.empty()) {
    // No Gateway answer is at hand here, so the advice is asked for as if it had refused the
    // device with 401. What comes back depends on where this key lives and whether a software key
    // exists too.
    std::string advice =
        device::adviseOnStuckDevice(401, "device not registered", signer.Source(), device::hasSoftwareKey());
    if (!advice.empty()) Print(out, "  Note: " + advice + "\n");
    return;
  }
  PrintReason(out, reason);
  // This is the one reason for which a move is offered. It takes a forced enrollment, so the
  // device ends up with a new key that needs its own approval.
  if (reason == device::kReasonChipAvailable) {
    Print(out,
          "  To move the key now: zel enroll --force (this device cannot connect until an admin approves it "
          "again)\n");
  }
}

void reportChipError(const Error& err, std::FILE* out) {
  const device::ChipUnavailableError* chip = err.As<device::ChipUnavailableError>();
  if (chip == nullptr) return;
  PrintReason(out, chip->Reason);
}

// The defaults are the real device functions, so a caller that passes no steps gets the normal
// behavior and a test replaces just the one it wants to fail.
EnrollSteps::EnrollSteps()
    : loadOrCreateDeviceSignerFn(device::loadOrCreateDeviceSigner), registerDeviceFn(device::registerDevice) {}

std::unique_ptr<Command> newEnrollCmd() {
  auto cmd = std::make_unique<Command>("enroll", "Enroll this device with the Gateway for SSH access");
  cmd->Long(
      "Generates a device key and registers this machine with the Gateway.\n"
      "\n"
      "On macOS: key is created in the Secure Enclave (P-256, Touch ID or device login password).\n"
      "On Linux: key is saved as a file (~/.zel/device_key).\n"
      "\n"
      "An admin must approve the device before it can request SSH certificates.");
  cmd->AddFlag(Flag::Bool("force",
                          "Delete any existing device key and create a fresh one (use this to apply the current "
                          "authentication policy to a new device key)",
                          &Settings::enroll_force));
  cmd->WithArgs(Args::kAny).Run([](Command&, const Settings& settings) {
    return runEnroll(settings.gatewayURL, settings.enroll_force);
  });
  return cmd;
}

void printCodeBlock(const json::Object& answer, bool long_form, const Time& now, std::FILE* out) {
  protocol::EnrollAnswer a = protocol::EnrollAnswerFrom(answer);
  if (!a.VerificationCode.empty()) {
    // The Gateway's text: shown, never able to drive the terminal.
    Print(out, "  Verification code: " + TerminalSafe(a.VerificationCode) + "\n");
    Print(out, "  → Read this code to the admin to approve from the Nolvane.\n");
    // Checked instead of escaped, because an escaped link would no longer open. It is printed only
    // together with a code, since it is offered as the other way to confirm that code.
    if (PrintableLink(a.SigninURL)) Print(out, "  → Or sign in and confirm it yourself: " + a.SigninURL + "\n");
  }
  const std::optional<Time>& at = a.ExpiresAt;
  if (!at) return;
  // The clock time is local and carries no date; the minutes beside it tell how far off it is. At
  // 12:00:00, an expiry at 12:14:40 reads "in ~15 min", and one already past gives a negative
  // number.
  Time::Civil local = at->Local().Fields();
  std::string clock = Sprintf("%02d:%02d:%02d", local.hour, local.minute, local.second);
  long long minutes = MinutesUntil(*at, now);
  Print(out, long_form ? Sprintf("  Code expires: %s (in ~%lld min — re-enroll to renew)\n", clock.c_str(), minutes)
                       : Sprintf("  Code expires: %s (in ~%lld min)\n", clock.c_str(), minutes));
}

Result<void> runEnroll(const std::string& gateway_url, bool force, std::FILE* out, const EnrollSteps& steps) {
  crypto::KeepSecretsFromCoreDumps();  // the device key is made or read below
  // Has to run before the first hasDeviceKey, which would otherwise judge the state a cut-off
  // rotation left behind.
  device::recoverInterruptedDeviceKeyRotation();

  bool had_key = false;
  if (force) {
    // Asked before the backup moves the key out of the way; afterwards the answer would be lost.
    // The note about the old device record at the end depends on it.
    had_key = device::hasDeviceKey();
    device::backupDeviceKey();
    device::pauseForTest("after-backup");
  }

  if (!force && device::hasDeviceKey()) {
    auto signer = device::loadOrCreateDeviceSigner();
    if (!signer) {
      reportChipError(signer.error(), out);
      return Fail(signer.error().Wrap("load existing key"));
    }
    const DeviceSigner& s = **signer;
    Print(out, "Device already enrolled.\n");
    Print(out, "  Device ID: " + s.KeyID() + "\n");
    Print(out, "  Key type:  " + std::string(protocol::String(s.KeyType())) + "\n");
    Print(out, "  Source:    " + std::string(protocol::String(s.Source())) + "\n");
    printFallback(s, out);
    // A failed re-registration changes nothing here and is not reported.
    if (auto answer = device::registerDevice(s, gateway_url); answer && !Approved(*answer)) {
      printCodeBlock(*answer, false, Time::Now(), out);
    }
    Print(out, "To rotate the device key, use --force.\n");
    return {};
  }

  Print(out, "Creating device key...\n");
  auto signer = steps.loadOrCreateDeviceSignerFn();
  if (!signer) {
    reportChipError(signer.error(), out);
    // Only a forced run has set a key aside. The message follows what the restore reports, so a
    // machine that had no key to begin with is told it has none.
    if (force) {
      Print(out, device::restoreDeviceKey()
                     ? "  Error creating new key. The device keeps its previous key.\n"
                     : "  Error creating new key. This machine has no device key now and must be "
                       "enrolled again with 'zel enroll'.\n");
    }
    return Fail(signer.error().Wrap("create device key"));
  }
  const DeviceSigner& s = **signer;
  device::pauseForTest("after-create");

  std::string host = device::hostName();
  std::string key_type = device::enrollKeyTypeName(s);
  auto answer = steps.registerDeviceFn(s, gateway_url);
  if (!answer) {
    if (force) {
      // The new key goes first, so the restore does not meet a key the Gateway never took, and
      // none is left behind if there is no backup to put back.
      device::deleteDeviceKey();
      device::pauseForTest("after-delete");
      Print(out, device::restoreDeviceKey()
                     ? "  Error registering new key. The device keeps its previous key.\n"
                     : "  Error registering new key. This machine has no device key now and must "
                       "be enrolled again with 'zel enroll'.\n");
    }
    return Fail(answer.error());
  }
  if (force) {
    device::pauseForTest("after-register");
    // Comes only after the Gateway has accepted the registration, because up to this point the
    // previous key can still be restored.
    device::commitDeviceKey();
  }

  Print(out, "Device enrolled successfully!\n");
  Print(out, "  Device ID:  " + s.KeyID() + "\n");
  Print(out, "  Name:       " + host + "\n");
  Print(out, "  Key type:   " + key_type + "\n");
  Print(out, "  Key source: " + std::string(protocol::String(s.Source())) + "\n");
  printFallback(s, out);
  if (!Approved(*answer)) {
    Print(out, "\n");
    printCodeBlock(*answer, true, Time::Now(), out);
    Print(out, "  Waiting for admin approval...\n");
    Print(out, "  An admin must approve this device from the Nolvane.\n");
  }
  // A forced run on a machine without a key replaces nothing, so it has no older record to revoke.
  if (force && had_key) {
    Print(out, "\n  The previous device record is still approved on the gateway.\n");
    Print(out, "  An admin should revoke it, and rules naming the old device must be re-attached.\n");
  }
  return {};
}

}  // namespace zel::cli
