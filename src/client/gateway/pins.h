#pragma once
// The Gateways' signing keys remembered on first use, in the spirit of
// OpenSSH's known_hosts: ~/.zel/known_gateways, one line per Gateway
// address ("<key type> <base64 public key> <address>"), the address exactly
// as configured. The Gateway's SSH host certificate authority, learnt from
// a signed answer, is pinned in the same file on a line of its own
// ("@host-ca <ssh key type> <base64 key blob> <address>"), so that forgetting
// a Gateway forgets both. The file is private (0600 in the 0700 ~/.zel) and
// every change replaces it whole.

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

// Every pin in the file, in file order; none when it does not exist.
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
