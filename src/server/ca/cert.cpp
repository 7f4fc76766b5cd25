/*
 * Loads the Gateway's user and host CA keys and signs each certificate with the key that its type
 * calls for.
 */
#include "server/ca/cert.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"

namespace zel::server::ca {

Result<Certificate> IssueCertificate(const CAKey& ca, CertType type, const CertSpec& spec) {
  return protocol::SignCertificate(type, spec, ca.PublicKey(),
                                   [&ca](std::span<const std::uint8_t> message) { return ca.Sign(message); });
}

Result<CAIssuer> CAIssuer::Load(const std::string& user_key, const std::string& host_key) {
  ZEL_TRY_ASSIGN_WRAP(auto&& user, CAKey::Load(user_key), "load CA key");
  struct stat st {};
  // lstat looks at the path itself, so a dangling symlink counts as present and goes on to
  // CAKey::Load instead of passing for a state without a host CA. Only ENOENT means there is none;
  // any other error, such as a directory that may not be searched, fails the load.
  if (::lstat(host_key.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SysError("load host CA key", host_key, errno));
    return CAIssuer(std::move(user));
  }
  ZEL_TRY_ASSIGN_WRAP(auto&& host, CAKey::Load(host_key), "load host CA key");
  return CAIssuer(std::move(user), std::move(host));
}

Result<Certificate> CAIssuer::Issue(CertType type, const CertSpec& spec) const {
  const CAKey* key = type == CertType::kHost ? HostCA() : &user_;
  if (key == nullptr) return Fail(Error::Fixed(ErrNoHostCA));
  return IssueCertificate(*key, type, spec);
}

}  // namespace zel::server::ca
