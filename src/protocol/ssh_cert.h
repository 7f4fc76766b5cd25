#pragma once
// OpenSSH user and host certificates: the ssh-ed25519-cert-v01@openssh.com
// form for Ed25519 subject keys and ecdsa-sha2-nistp256-cert-v01@openssh.com
// for P-256 ones, encoded here and signed by an Ed25519 certificate authority
// whose private key stays with the caller. No program is run.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace zel::protocol {

// Every refusal of a certificate's contents matches this value.
inline constexpr Code ErrInvalidCertificate{"invalid certificate"};

inline constexpr std::string_view kPermitPty = "permit-pty";

// Whom a certificate speaks for: a user logging in (sshd checks it against
// TrustedUserCAKeys) or a host proving itself (ssh checks it against a
// @cert-authority line). The values are the wire's.
enum class CertType : std::uint32_t { kUser = 1, kHost = 2 };

// What one certificate says, user or host.
struct CertSpec {
  // The subject's public key in the SSH wire encoding (Ed25519PublicKeyBlob
  // makes it from a raw Ed25519 key); "ssh-ed25519" or "ecdsa-sha2-nistp256".
  Bytes subject_key;
  // Unique per certificate (revocation lists name certificates by it); not 0.
  std::uint64_t serial = 0;
  // Shown in the server's log; the request ID.
  std::string key_id;
  // At least one. User certificates: the accounts the holder may log in as.
  // Host certificates: the host's names (or addresses) as clients dial them;
  // "*" and "?" match as in a known-hosts pattern.
  std::vector<std::string> principals;
  // Valid from valid_after up to valid_before (whole seconds, after < before).
  Time valid_after;
  Time valid_before;
  // User certificates only: client addresses it may be used from, a
  // comma-separated list of addresses and CIDR ranges
  // ("192.0.2.7/32,2001:db8::/48"). Empty: any address.
  std::string source_address;
  // User certificates only (a host certificate carries none): extension
  // names, order not mattering, duplicates refused: OpenSSH's permit-* /
  // no-touch-required, or vendor names with "@". Empty: none, so a user
  // certificate grants no terminal unless kPermitPty is named.
  std::vector<std::string> extensions;
};

struct Certificate {
  std::string type;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  Bytes blob;        // the SSH wire encoding, what a poll answer carries
  // "TYPE BASE64" and, when given, " COMMENT": a -cert.pub file's line.
  std::string Line(std::string_view comment = {}) const;
};

// The CA's Ed25519 signature over a message (64 bytes).
using CertSigner = std::function<Result<std::array<std::uint8_t, 64>>(std::span<const std::uint8_t>)>;

// Fills in a certificate of the type and signs it with the CA whose raw
// Ed25519 public key is `ca_public_key`. Refusals of a CertSpec's contents (an
// unsupported or malformed subject key, serial 0, an empty key ID or
// principal, control characters, a window that is empty or begins before
// 1970, a source address that is no address or range, an unknown or repeated
// extension; for a host certificate a principal that is no host name or
// address, any extension or source address) match ErrInvalidCertificate;
// other failures (the random source, the signature) do not.
Result<Certificate> SignCertificate(CertType type, const CertSpec& spec,
                                    std::span<const std::uint8_t, 32> ca_public_key, const CertSigner& sign);

struct Validity {
  Time after;
  Time before;
};
// From `skew` before `now` (servers whose clocks run behind still accept it)
// until `length` after it.
Validity ValidityFrom(Time now, std::chrono::seconds length = std::chrono::minutes(5),
                      std::chrono::seconds skew = std::chrono::minutes(1));

}  // namespace zel::protocol
