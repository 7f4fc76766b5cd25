/*
 * Keeps the device's key as a file under the home directory, with one backup path beside it, and
 * turns that file into a signer. Every operation works out the path afresh and no state is held in
 * memory, so which of the two files exist is the whole state of a rotation. A rotation runs
 * backup, create, then commit on success or restore on failure; recovery handles a run that
 * stopped after the backup. The device-key functions at the end forward to the file-key ones.
 */
#include "client/device/key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/fs.h"
#include "protocol/openssh_key.h"

namespace zel::device {
namespace {

constexpr const char* kPlatformReason = "platform";
// Far above any private key file (a 16384-bit RSA key is about 12 KiB).
constexpr size_t kMaxKeyFile = 64 * 1024;

bool Exists(const std::string& path) {
  struct stat st;
  // Any stat failure counts as absent, not just a missing file; recoverInterruptedKeyRotation
  // needs the difference and so calls stat itself.
  return ::stat(path.c_str(), &st) == 0;
}

// Holds a reference, so it must be declared after the string it wipes: destructors run in reverse
// order, and the wipe then happens on every return path while the string is still alive.
struct WipeString {
  std::string& s;
  ~WipeString() { crypto::Wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }
};

}  // namespace

Result<std::string> softwareKeyPath() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string path = std::move(*home);
  // A home of "/" gives "/.zel/device_key", and "/home/a" gives "/home/a/.zel/device_key".
  if (!path.ends_with('/')) path += '/';
  return path + ".zel/device_key";
}

Result<std::string> softwareKeyBackupPath() {
  auto path = softwareKeyPath();
  if (!path) return path;
  return *path + ".bak";
}

bool hasSoftwareKey() {
  auto path = softwareKeyPath();
  return path && Exists(*path);
}

void deleteSoftwareKey() {
  if (auto path = softwareKeyPath()) ::unlink(path->c_str());
}

// Leaves the key path vacant, which is what makes softwareSignerWithReason create a new key
// instead of loading the old one.
void backupSoftwareKey() {
  auto path = softwareKeyPath();
  if (path && Exists(*path)) std::rename(path->c_str(), (*path + ".bak").c_str());
}

bool restoreSoftwareKey() {
  auto path = softwareKeyPath();
  if (!path) return false;
  std::string backup = *path + ".bak";
  if (!Exists(backup)) return false;
  // rename replaces whatever is at the key path, so a new key that was not committed is lost here.
  std::rename(backup.c_str(), path->c_str());
  return true;
}

void commitSoftwareKey() {
  if (auto backup = softwareKeyBackupPath()) ::unlink(backup->c_str());
}

void recoverInterruptedKeyRotation() {
  auto path = softwareKeyPath();
  if (!path) return;
  struct stat st;
  // Only ENOENT proves the key is gone. On another error, such as EACCES, a key may still be there
  // and the rename would overwrite it.
  if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) return;
  std::string backup = *path + ".bak";
  if (Exists(backup)) std::rename(backup.c_str(), path->c_str());
}

Result<std::unique_ptr<SoftwareSigner>> createSoftwareSigner() {
  auto path = softwareKeyPath();
  if (!path) return Fail(path.error());
  auto kp = crypto::GenerateEd25519();
  if (!kp) return Fail(kp.error().Wrap("generate key"));

  IgnoreError(MakeDirs(path->substr(0, path->rfind('/')), 0700), "a failure shows up in the write below");

  auto text = protocol::marshalEd25519PrivateKey(kp->private_key);
  if (!text) return Fail(text.error().Wrap("marshal key"));
  WipeString wipe{*text};

  // Never in place: a crash or a full disk during the write must not leave a
  // truncated key at the key path.
  if (auto r = WriteFileAtomic(*path, *text, 0600); !r) return Fail(r.error().Wrap("save key"));
  return std::make_unique<SoftwareSigner>(kp->private_key);
}

Result<std::unique_ptr<SoftwareSigner>> loadSoftwareSigner() {
  auto path = softwareKeyPath();
  if (!path) return Fail(path.error());
  auto text = ReadSecretFile(*path, kMaxKeyFile);
  if (!text) return Fail(text.error().Wrap("read key"));
  WipeString wipe{*text};

  auto key = protocol::parsePrivateKey(*text);
  if (!key) return Fail(key.error().Wrap("parse key"));
  // An empty kind marks an Ed25519 key; the ed25519 member is used only after this check.
  if (!key->kind.empty()) return Fail(Error::New("unexpected key type: " + key->kind));
  return std::make_unique<SoftwareSigner>(key->ed25519);
}

Result<std::unique_ptr<DeviceSigner>> loadSoftwareSignerWithReason(std::string reason) {
  // hasSoftwareKey is also false without a home directory, so that error is returned first rather
  // than reported as "not enrolled".
  if (auto path = softwareKeyPath(); !path) return Fail(path.error());
  if (!hasSoftwareKey()) return Fail(Error::Fixed(errDeviceNotEnrolled));
  auto signer = loadSoftwareSigner();
  if (!signer) return Fail(signer.error());
  (*signer)->SetFallbackReason(std::move(reason));
  return std::unique_ptr<DeviceSigner>(std::move(*signer));
}

Result<std::unique_ptr<DeviceSigner>> softwareSignerWithReason(std::string reason) {
  // A key file that exists but cannot be read or parsed is an error; it is never replaced by a new
  // key.
  auto signer = hasSoftwareKey() ? loadSoftwareSigner() : createSoftwareSigner();
  if (!signer) return Fail(signer.error());
  (*signer)->SetFallbackReason(std::move(reason));
  return std::unique_ptr<DeviceSigner>(std::move(*signer));
}

Result<std::unique_ptr<DeviceSigner>> loadDeviceSigner() { return loadSoftwareSignerWithReason(kPlatformReason); }
Result<std::unique_ptr<DeviceSigner>> loadOrCreateDeviceSigner() { return softwareSignerWithReason(kPlatformReason); }
bool hasDeviceKey() { return hasSoftwareKey(); }
void deleteDeviceKey() { deleteSoftwareKey(); }
void recoverInterruptedDeviceKeyRotation() { recoverInterruptedKeyRotation(); }
void backupDeviceKey() { backupSoftwareKey(); }
bool restoreDeviceKey() { return restoreSoftwareKey(); }
void commitDeviceKey() { commitSoftwareKey(); }

}  // namespace zel::device
