#pragma once
// Host certificates: the Gateway's host CA vouches for a server's host keys
// under the names clients dial it by, so that ssh trusts the host through
// one @cert-authority line instead of asking about each key.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/ca/cert.h"

namespace zel::server::hosts {

struct HostCertInput {
  std::string host;                  // canonical
  std::vector<std::string> aliases;  // canonical
  // The host's public key lines ("ssh-ed25519 AAAA... root@db1"), as in
  // /etc/ssh/ssh_host_*_key.pub: Ed25519 or ECDSA P-256.
  std::vector<std::string> key_lines;
  std::chrono::seconds validity{0};
  Time now;
};

struct HostCert {
  std::string key_type;  // of the certified key: "ssh-ed25519" or "ecdsa-sha2-nistp256"
  ca::Certificate cert;
  std::uint64_t serial = 0;
  std::vector<std::string> principals;
  ca::Validity validity;
};

// One certificate per key, naming the host and its aliases, valid from an
// hour before `now` for `validity`. ErrBadSetupInput for a key line that is
// not one key of those types, or two keys of one type; ca::ErrNoHostCA
// when the state has no host CA.
Result<std::vector<HostCert>> CertifyHostKeys(const ca::CAIssuer& ca, const HostCertInput& in);

// The name of the file a certificate for a key of this type is installed
// as in /etc/ssh/zel ("ssh_host_ed25519_key-cert.pub").
std::string HostCertFileName(std::string_view key_type);

}  // namespace zel::server::hosts
