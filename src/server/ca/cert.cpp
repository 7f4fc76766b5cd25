/*
 * Joins the shared certificate format to the CA key by passing a callback that signs the bytes
 * protocol::SignCertificate hands it.
 */
#include "server/ca/cert.h"

namespace zel::server::ca {

Result<Certificate> IssueCertificate(const CAKey& ca, const CertificateSpec& spec) {
  return protocol::SignCertificate(spec, ca.PublicKey(),
                                   [&ca](std::span<const std::uint8_t> message) { return ca.Sign(message); });
}

}  // namespace zel::server::ca
