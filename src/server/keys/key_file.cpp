/*
 * Reads and writes private key files under ownership and permission checks. Reads go through
 * OpenPrivate, which checks the directory, opens the file and then checks the open descriptor;
 * ReadLimited takes the text from that same descriptor, so the file checked is the file read.
 * Saving encodes the key in memory and passes the PEM to WriteFileAtomic.
 */
#include "server/keys/key_file.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/fs.h"

namespace zel::server::keys {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never asks for a passphrase: OpenSSL's default would prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

void WipeString(std::string& s) { crypto::Wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }

// Reads at most `limit` bytes from an open descriptor.
Result<std::string> ReadLimited(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  out.reserve(4096);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      WipeString(out);
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past limit: at 65536, exactly 65536 bytes pass
    // and one more fails.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      WipeString(out);
      crypto::Wipe({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
      return Fail(Errorf("%s is larger than %zu bytes", path.c_str(), limit));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
  return out;
}

// Opens the file under the checks sshd makes of its keys.
Result<UniqueFd> OpenPrivate(const std::string& path) {
  // Whoever may write the directory may put another file in its place.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return Fail(SysError("stat", dir, errno));
  // 022 is the write bit of group and others: 0755 passes, 0775 does not. Root may own the
  // directory, while the file itself must belong to the effective user.
  if ((dst.st_mode & 022) != 0 || (dst.st_uid != ::geteuid() && dst.st_uid != 0)) {
    return Fail(Errorf("directory %s of %s is writable by others", dir.c_str(), path.c_str()));
  }
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the regular-file test then turns away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path.c_str()));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("%s is owned by another user", path.c_str()));
  if ((st.st_mode & 077) != 0) {
    return Fail(Errorf("permissions %04o for %s are too open; run chmod 600 %s",
                       static_cast<unsigned>(st.st_mode & 07777), path.c_str(), path.c_str()));
  }
  return fd;
}

}  // namespace

PrivateKey OwnKey(evp_pkey_st* key) { return PrivateKey(key, EVP_PKEY_free); }

Result<void> RefuseExisting(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing too.
  if (::lstat(path.c_str(), &st) == 0) return Fail(Errorf("%s already exists", path.c_str()));
  // ENOENT alone means the path is free; an error such as EACCES leaves that unknown and is
  // returned.
  if (errno != ENOENT) return Fail(SysError("stat", path, errno));
  return {};
}

Result<void> SavePrivateKey(const std::string& path, const PrivateKey& key) {
  if (!key) return Fail(Error::New("no key to save"));
  ZEL_TRY(RefuseExisting(path));

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(Error::New("out of memory"));
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail(Error::New("encode private key failed"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(n));
  // data points into the BIO's own buffer, so it is wiped while the BIO still lives; pem is the
  // separate copy that gets written.
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(n)});
  auto written = WriteFileAtomic(path, pem, 0600);
  WipeString(pem);
  return written;
}

Result<std::string> ReadPrivateFile(const std::string& path, std::size_t limit) {
  ZEL_TRY_ASSIGN(auto fd, OpenPrivate(path));
  return ReadLimited(fd.Get(), path, limit);
}

Result<std::string> ReadKeyFile(const std::string& path) { return ReadPrivateFile(path, kMaxKeyFileSize); }

Result<void> CheckPrivateFile(const std::string& path) {
  ZEL_TRY_ASSIGN(auto fd, OpenPrivate(path));
  return {};
}

Result<PrivateKey> LoadPrivateKey(const std::string& path) {
  ZEL_TRY_ASSIGN(auto&& text, ReadKeyFile(path));

  // The BIO reads text in place without copying it, so text may be wiped only after the parse. The
  // cast to int cannot overflow, as ReadKeyFile caps the size at 64 KiB.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  // OpenSSL queues errors per thread; clearing them keeps a failed parse from showing up in a
  // later, unrelated call.
  ERR_clear_error();
  WipeString(text);
  if (raw == nullptr) return Fail(Errorf("%s: not an unencrypted PEM private key", path.c_str()));
  return OwnKey(raw);
}

}  // namespace zel::server::keys
