#pragma once
// The Gateways' signing keys remembered on first use, in the spirit of
// OpenSSH's known_hosts: ~/.zel/known_gateways, one line per Gateway
// address ("<key type> <base64 public key> <address>"), the address exactly
// as configured. The Gateway's SSH host certificate authority, learnt from
// a signed answer, is pinned beside it in ~/.zel/known_host_cas
// ("@host-ca <ssh key type> <base64 key blob> <address>"): a file of its
// own, so that a zel that knows no host CAs still reads known_gateways. The
// functions below take the known_gateways path and keep both files, so that
// forgetting a Gateway forgets both. The files are private (0600 in the
// 0700 ~/.zel) and every change replaces them whole.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::gateway {

struct GatewayPin {
  std::string Address;  // the Gateway base address as configured
  std::string KeyType;  // "ed25519" or "p256"; for a host CA "ssh-ed25519" or "ecdsa-sha2-nistp256"
  Bytes PublicKey;      // for a host CA, the key in the SSH wire encoding
  bool HostCA = false;  // the Gateway's host certificate authority, not its signing key

  // The key's fingerprint: lower-case hex SHA-256 of PublicKey.
  std::string KeyID() const;
};

// ~/.zel/known_gateways.
std::string knownGatewaysPath();
// The host CA pins' file beside a known_gateways file.
std::string hostCAPinsPath(const std::string& known_gateways);

// Every pin in both files, signing keys first, in file order; none when
// they do not exist.
// Fails with "known gateways <path>: line N: ..." for a line it cannot read.
Result<std::vector<GatewayPin>> loadPins(const std::string& path);
// The signing-key pin (or with host_ca, the host CA pin) for this exact
// address, if any.
Result<std::optional<GatewayPin>> findPin(const std::string& path, std::string_view address, bool host_ca = false);
// Adds the pin, replacing one of the same kind for the same address.
Result<void> savePin(const std::string& path, const GatewayPin& pin);
// Removes every pin for this address; false when there was none.
Result<bool> removePin(const std::string& path, std::string_view address);

}  // namespace zel::gateway
