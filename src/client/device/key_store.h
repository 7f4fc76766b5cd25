#pragma once
// The key store: the device's Ed25519 key in ~/.zel/device_key (OpenSSH
// format, 0600, directory 0700) and the backup file ~/.zel/device_key.bak
// that a forced rotation keeps the previous key in until the new one is
// registered. The device-key façade at the end is what other modules use.
//
// State, by which paths exist: no key; key present; backup only (a rotation
// is under way or was interrupted: recovery renames it back); key and backup
// (new key written, not yet committed: recovery leaves both).
//
// The rename/remove operations are best effort and never report failures.

#include <memory>
#include <string>

#include "base/error.h"
#include "client/device/signer.h"
#include "client/device/software_signer.h"

namespace zel::device {

// <home>/.zel/device_key, the home directory as HomeDir finds it; fails
// when there is none.
Result<std::string> softwareKeyPath();
Result<std::string> softwareKeyBackupPath();

// True when the key path's status can be read (any kind of entry). Without
// a home directory there is no key, and the operations below do nothing.
bool hasSoftwareKey();
void deleteSoftwareKey();
// Renames the key file, if any, to the backup path (replacing an older backup).
void backupSoftwareKey();
// False (nothing changed) when there is no backup; else renames it to the key
// path and answers true.
bool restoreSoftwareKey();
// Removes the backup file.
void commitSoftwareKey();
// When the key path does not exist and the backup does, renames the backup
// back to the key path; otherwise changes nothing.
void recoverInterruptedKeyRotation();

// A new key, saved to the key path. The file is written to a temporary file
// beside it, flushed and renamed into place, so a failure never leaves a
// partial key file. Errors: "generate key: ", "marshal key: ", "save key: ".
Result<std::unique_ptr<SoftwareSigner>> createSoftwareSigner();
// The key at the key path. Errors: "read key: ", "parse key: ",
// "unexpected key type: <kind>" (see openssh_key.h for the kind names).
Result<std::unique_ptr<SoftwareSigner>> loadSoftwareSigner();
// errDeviceNotEnrolled when there is no key file, else loadSoftwareSigner
// with the fallback reason set.
Result<std::unique_ptr<DeviceSigner>> loadSoftwareSignerWithReason(std::string reason);
// Loads the key when the key file exists, else creates it; the fallback
// reason is set on success.
Result<std::unique_ptr<DeviceSigner>> softwareSignerWithReason(std::string reason);

// ---- The device-key façade (on Linux: the file key, reason "platform") ----

Result<std::unique_ptr<DeviceSigner>> loadDeviceSigner();
Result<std::unique_ptr<DeviceSigner>> loadOrCreateDeviceSigner();
bool hasDeviceKey();
void deleteDeviceKey();
void recoverInterruptedDeviceKeyRotation();
void backupDeviceKey();
bool restoreDeviceKey();
void commitDeviceKey();

}  // namespace zel::device
