#pragma once
// OpenSSH user certificates issued by the Gateway's CA key. The certificate
// format itself (protocol/ssh_cert.h) is shared with the development
// Gateway; this is where the server's CA key signs it.

#include "base/error.h"
#include "protocol/ssh_cert.h"
#include "server/ca/ca_key.h"

namespace zel::server::ca {

using protocol::Certificate;
using protocol::CertificateSpec;
using protocol::ErrInvalidCertificate;
using protocol::kPermitPty;
using protocol::Validity;
using protocol::ValidityFrom;

// Fills in and signs a certificate with the CA key (see
// protocol::SignCertificate for what is refused).
Result<Certificate> IssueCertificate(const CAKey& ca, const CertificateSpec& spec);

}  // namespace zel::server::ca
