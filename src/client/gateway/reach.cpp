/*
 * Turns a failed exchange into a cause and a remedy the user can read. ExplainUnreachable looks
 * for a transport error in the chain and gives no explanation when there is none or when a status
 * shows that an answer began. Otherwise it tests for an untrusted certificate, then goes by the
 * kind of failure, and falls back to a general text.
 */
#include "client/gateway/reach.h"

#include "base/http.h"

namespace zel::gateway {

std::optional<Unreachable> ExplainUnreachable(const Error& e) {
  const auto* te = e.As<http::TransportError>();
  // A failure while reading a body came after an answer: the Gateway is there.
  if (te == nullptr || te->status != 0) return std::nullopt;
  const std::string address = "check the address (--gateway or ZEL_GATEWAY)";
  using Kind = http::TransportError::Kind;
  if (te->untrusted_certificate) {
    return Unreachable{"the Gateway's TLS certificate is not trusted on this machine",
                       "if it is issued by a private CA, add that CA to the system's CA store (Debian: copy it to "
                       "/usr/local/share/ca-certificates/ and run update-ca-certificates), or set SSL_CERT_FILE to "
                       "a file holding it"};
  }
  // There is no default label, so a compiler that warns about unhandled enumerators points out a
  // new Kind; until it has a case, it gets the general text below.
  switch (te->kind) {
    case Kind::kTls:
      return Unreachable{"the TLS handshake with the Gateway failed",
                         address + ": https:// for a Gateway that serves TLS, http:// for one behind a local proxy"};
    case Kind::kTimeout:
      return Unreachable{"the Gateway did not answer in time", address + ", the network, and that the Gateway runs"};
    case Kind::kDns:
      return Unreachable{"the Gateway's host name does not resolve", address + " and the name service"};
    case Kind::kConnect:
      return Unreachable{"nothing accepts connections at the Gateway's address",
                         address + " and that the Gateway runs"};
    case Kind::kOther:
      break;
  }
  return Unreachable{"the exchange with the Gateway failed", address + ", the network, and that the Gateway runs"};
}

}  // namespace zel::gateway
