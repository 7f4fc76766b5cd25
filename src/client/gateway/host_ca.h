#pragma once
// The Gateway's SSH host certificate authority as the client keeps it: the
// key from its signed answer (GET /v1/gateway/host-ca), and the known-hosts
// file of zel's own (~/.zel/known_hosts) that makes ssh trust every host the
// authority certified, and nothing else of its own accord.

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "client/gateway/pins.h"

namespace zel::gateway {

struct HostCA {
  std::string KeyType;  // "ssh-ed25519" or "ecdsa-sha2-nistp256"
  Bytes Blob;           // the public key in the SSH wire encoding

  // "TYPE BASE64", as a known-hosts line carries it.
  std::string Line() const;
  // "SHA256:..." as ssh-keygen -l shows it.
  std::string Fingerprint() const;
};

// One OpenSSH public key line ("ssh-ed25519 AAAA... [comment]") whose key
// blob names the same type. Errors: "not an OpenSSH public key line", "key
// type %q is not one a host CA may have", "the key does not match its type".
Result<HostCA> parseHostCALine(std::string_view line);

// ~/.zel/known_hosts.
std::string knownHostsPath();

// The whole known-hosts file for these host CA pins: one "@cert-authority *
// <key>" line each, under a comment naming its Gateway. The pattern is "*":
// the host certificate's principals, which ssh checks against the name it
// dialled, say which hosts it vouches for.
std::string knownHostsText(const std::vector<GatewayPin>& host_cas);
// Writes knownHostsText of every host CA pinned in known_gateways (0600 in
// the 0700 ~/.zel), replacing the file whole. zel owns the file: ssh never
// adds to it, since it is only used with strict checking.
Result<void> writeKnownHosts(const std::string& pins_path, const std::string& known_hosts_path);

}  // namespace zel::gateway
