/*
 * Owns descriptors and temporary directories and reads, writes and creates files, with errno
 * failures turned into errors of one shape by SysError. Descriptors opened here sit in a UniqueFd,
 * so an early return closes them. WriteFileAtomic first tries writeUnnamedThenLink, which links a
 * finished unnamed file into place, and falls back to a named temporary file plus rename. Both
 * routes sync the content before it appears at the path and sync the directory afterwards.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/crypto.h"
#include "base/fd_io.h"

namespace zel {

void UniqueFd::Reset(int fd) {
  // Descriptor 0 is valid, so only negative values count as empty. Passing the descriptor already
  // held would close it and keep its stale number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Takes the error number as an argument so that callers can save errno before cleanup calls change
// it. SysError("open", "/a", ENOENT) gives "open /a: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(std::strerror(err));
  return Error::New(std::move(text));
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return std::string(h);
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  int err;
  // getpwuid_r returns its error instead of setting errno. Starting from 4096, the buffer doubles
  // eight times to 1 MiB; ERANGE at that size ends the loop and becomes a failure.
  while ((err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A missing entry is err 0 with found still null. pw_dir points into buf, so the path is copied
  // out before returning.
  if (err == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return Fail(Errorf("no home directory: HOME is not set and user %u has none in the password database",
                     static_cast<unsigned>(uid)));
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  std::string tmpl = TempRoot();
  // TempRoot never returns an empty string, so back() is valid.
  if (tmpl.back() != '/') tmpl += '/';
  tmpl.append(prefix).append("XXXXXX");  // mkdtemp fills exactly six
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  return TempDir(std::move(tmpl));
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  // Without this check a self-move would delete the directory it is meant to keep.
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  RemoveAll(path_);
  path_.clear();
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures without throwing a filesystem error, which matters
  // because TempDir's destructor comes through here.
  std::filesystem::remove_all(path, ec);
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadSecretFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  std::string out(limit + 1, '\0');  // one byte more tells a file that is too large
  auto wipe = [&out] { crypto::Wipe({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}); };
  size_t len = 0;
  while (len < out.size()) {
    ssize_t n = ::read(fd.Get(), out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since later calls may change errno.
      int err = errno;
      wipe();
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // With a limit of 10 the buffer holds 11 bytes: a 10-byte file stops at end of file with len 10,
  // while a longer one fills the buffer and gives 11.
  if (len > limit) {
    wipe();
    return Fail(Errorf("read %s: larger than %zu bytes", path.c_str(), limit));
  }
  out.resize(len);  // shrinking keeps the buffer: nothing is copied
  return out;
}

// Recurses up to the nearest existing directory, then creates downwards on return. For "/a/b/c"
// with only "/a" present, it makes "/a/b", then "/a/b/c".
Result<void> MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    // A parent made only of slashes is the root, which needs no creating.
    if (parent.find_first_not_of('/') != std::string::npos) {
      ZEL_TRY(MakeDirs(parent, mode));
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  ZEL_TRY(WriteFull(fd.Get(), data, path));
  // close can report a delayed write error, so it is checked here. Release comes first so that the
  // destructor does not close the same number again.
  if (::close(fd.Release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

namespace {

void syncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, meaning the working directory.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.Valid()) ::fsync(dfd.Get());
}

// The file gets a name only once its content is complete and on disk, so a
// process killed while writing (the key store's writer can be) leaves no
// partial file under any name. Answers false when the platform cannot do it
// (no O_TMPFILE on this file system, no /proc), and the caller writes
// through a named temporary file instead.
bool writeUnnamedThenLink(const std::string& path, std::string_view data, mode_t mode, Result<void>& result) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
  // Checked before anything is written, so the caller can still start over with the named file.
  if (::access(self.c_str(), F_OK) != 0) return false;
  // Unlike a mode given to open, fchmod is not cut by the umask.
  if (::fchmod(fd.Get(), mode) != 0) {
    result = Fail(SysError("chmod", path, errno));
    return true;
  }
  if (auto r = WriteFull(fd.Get(), data, path); !r) {
    result = r;
    return true;
  }
  if (::fsync(fd.Get()) != 0) {
    result = Fail(SysError("sync", path, errno));
    return true;
  }
  // Nothing at the path yet: the link alone puts the whole file there.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    syncDir(path);
    result = {};
    return true;
  }
  // linkat never replaces an existing name; EEXIST therefore means there is an old file to
  // replace.
  if (errno != EEXIST) {
    result = Fail(SysError("link", path, errno));
    return true;
  }
  // Replacing a file: a name of its own first, then the rename over path.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process ID separates processes and the atomic counter separates threads. A name already
    // taken, perhaps left by an earlier process with the same ID, just moves on to the next
    // number.
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      result = Fail(SysError("link", tmp, errno));
      return true;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      result = Fail(SysError("rename", path, errno));
      ::unlink(tmp.c_str());
      return true;
    }
    syncDir(path);
    result = {};
    return true;
  }
  result = Fail(SysError("link", path, EEXIST));
  return true;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // True means the attempt was decided, so r is returned whether it holds success or an error.
  if (Result<void> r; writeUnnamedThenLink(path, data, mode, r)) return r;

  // Kept beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmpXXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.Get(), mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (auto r = WriteFull(fd.Get(), data, tmp); !r) return fail(r.error());
  // Must precede the rename; otherwise a crash could leave the new name pointing at incomplete
  // content.
  if (::fsync(fd.Get()) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(fd.Release()) != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  // Make the rename itself durable.
  syncDir(path);
  return {};
}

}  // namespace zel
