#pragma once
// File descriptors, temporary directories and small file helpers.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zel {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// A private (0700) directory named prefix + random suffix under TMPDIR
// (or /tmp when TMPDIR is unset or empty). Removed with its contents when
// the owner goes away, unless released.
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  const std::string& Path() const { return path_; }
  // Removes the directory now (best effort); safe to call twice.
  void Remove();
  // Keeps the directory on disk and returns its path.
  std::string Release() { return std::exchange(path_, {}); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::string TempRoot();
// The user's home directory: HOME when it is set and not empty, else the
// home directory of the user's entry in the password database. Fails when
// neither names one, so that nothing lands relative to the working directory.
Result<std::string> HomeDir();

// mkdir -p: creates path and its missing parents, each new one with mode
// (cut by the umask); an existing directory is success. Fails with
// "mkdir <dir>: <reason>" for the first directory it could not make (ENOTDIR
// when something other than a directory stands there).
Result<void> MakeDirs(const std::string& path, mode_t mode);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Reads a whole file that holds a secret, of at most `limit` bytes, into one
// buffer allocated up front, so that no copy of it is left behind in memory
// that the caller cannot wipe; on failure what was read is wiped. A larger
// file fails with "read <path>: larger than <limit> bytes".
Result<std::string> ReadSecretFile(const std::string& path, size_t limit);
// Writes a file in place (create or truncate) with the given mode for a new file.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes data to a temporary file in the same directory (with this mode),
// flushes it to disk, then renames it over path: readers see the old file or
// the whole new one, never a partial one. Where the system allows it the
// temporary file has no name until it is complete, so a process killed
// while writing leaves nothing behind.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Removes a file or a directory tree; failures are ignored.
void RemoveAll(const std::string& path);

// An Error from errno, in the usual "op path: strerror" form.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace zel
