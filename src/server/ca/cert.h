#pragma once
// OpenSSH certificates issued by the Gateway's CA keys. The certificate
// format itself (protocol/ssh_cert.h) is shared with the development
// Gateway; this is where the server's CA keys sign it, and the only place
// that reaches them.

#include <optional>
#include <string>

#include "base/error.h"
#include "protocol/ssh_cert.h"
#include "server/ca/ca_key.h"

namespace zel::server::ca {

using protocol::Certificate;
using protocol::CertSpec;
using protocol::CertType;
using protocol::ErrInvalidCertificate;
using protocol::kPermitPty;
using protocol::Validity;
using protocol::ValidityFrom;

// Fills in and signs a certificate of the type with the CA key (see
// protocol::SignCertificate for what is refused).
Result<Certificate> IssueCertificate(const CAKey& ca, CertType type, const CertSpec& spec);

// A host certificate was asked of an issuer that holds no host CA key.
inline constexpr Code ErrNoHostCA{"no host certificate authority"};

// The Gateway's certificate authorities, one key per purpose: the user CA
// signs user certificates (sshd's TrustedUserCAKeys), the host CA, when the
// state has one, host certificates (clients' @cert-authority lines). Keeping
// the two apart means trusting one never trusts the other. Immutable once
// made; safe to share between threads.
class CAIssuer {
 public:
  explicit CAIssuer(CAKey user, std::optional<CAKey> host = std::nullopt)
      : user_(std::move(user)), host_(std::move(host)) {}
  // The user CA key at `user_key`, and the host CA key at `host_key` when
  // that file exists (states made before host CAs have none).
  static Result<CAIssuer> Load(const std::string& user_key, const std::string& host_key);

  // Signs with the key of the certificate's type; ErrNoHostCA for a host
  // certificate without a host CA.
  Result<Certificate> Issue(CertType type, const CertSpec& spec) const;

  const CAKey& UserCA() const { return user_; }
  // Null when there is no host CA.
  const CAKey* HostCA() const { return host_ ? &*host_ : nullptr; }

 private:
  CAKey user_;
  std::optional<CAKey> host_;
};

}  // namespace zel::server::ca
