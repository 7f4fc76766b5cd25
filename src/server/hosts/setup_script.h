#pragma once
// The script that sets a host up for zel: sshd trusts the Gateway's user CA
// for the principal LOGIN@HOST only, rejects keys on the Gateway's
// revocation list, and a timer keeps that list fresh; given certificates of
// the host's keys, sshd presents them (HostCertificate). The admin runs it as
// root on the host; it is idempotent and has --dry-run, --status and --root.
// Every value put into the script is checked first, so no input can change
// what the script runs.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace zel::server::hosts {

// A value SetupScript (or a parser below) refused; the text says which and why.
inline constexpr Code ErrBadSetupInput{"bad host setup input"};

struct SetupInput {
  std::string host;                    // as CanonicalHostName returns it
  std::vector<std::string> aliases;    // other names the Gateway knows it by, canonical
  std::string ca_line;                 // the user CA's public key line ("ssh-ed25519 AAAA... comment")
  std::string gateway_url;             // https://HOST[:PORT][/PATH], or http:// to a loopback address
  std::string ca_bundle;               // PEM certificates the host trusts for the Gateway's TLS; empty: the system's
  std::chrono::seconds interval{300};  // between fetches of the list: whole minutes, 1 min to 24 h
  Bytes krl;                           // the revocation list the host starts with
  // Certificate lines of the host's own keys from the Gateway's host CA
  // ("ssh-ed25519-cert-v01@openssh.com AAAA..."), one per key type; none:
  // the host gets no host certificate.
  std::vector<std::string> host_certs;
};

// The script (POSIX sh), or ErrBadSetupInput.
Result<std::string> SetupScript(const SetupInput& in);

// A host name as sshd principals name it: lower case, without a trailing
// dot; letters, digits, '.', '-', '_' and ':' (IPv6 addresses), at most 253.
Result<std::string> CanonicalHostName(std::string_view name);

// "90s", "5m", "1h": a fetch interval as SetupInput takes it.
Result<std::chrono::seconds> ParseInterval(std::string_view text);

}  // namespace zel::server::hosts
