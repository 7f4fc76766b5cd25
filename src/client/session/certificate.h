#pragma once
// The certificate an approval carries, checked before it is written or
// handed to ssh: an OpenSSH user certificate for exactly the ephemeral key
// of this request, for exactly the login and host asked for, valid now. Whether the Gateway's certificate authority
// signed it is for the target's sshd to decide.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zel::session {

// How far in the future a certificate's start may lie and still count as
// valid now: the clocks of the workstation and the Gateway differ a little.
inline constexpr std::int64_t kCertificateClockSkewSeconds = 300;

// Checks the certificate blob (SSH wire encoding) against the 32-byte
// Ed25519 public key it must certify and the one principal it must carry
// ("login@host"), at `now`. `bare_login`, when not empty, is accepted as
// the one principal too: the answer of a Gateway that does not bind its
// certificates to hosts names no host, and its certificates the login only. Errors: "not an OpenSSH certificate for an
// Ed25519 key", "malformed", "a host certificate, not a user certificate",
// "for another key than the one this request sent", "for another login or
// host than the one asked for: <its principals>", "not valid before
// <RFC 3339>", "expired at <RFC 3339>".
Result<void> checkCertificate(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t, 32> public_key,
                              std::string_view principal, const Time& now, std::string_view bare_login = {});

// The extension names of a user certificate blob ("permit-pty", ...), in
// its order. Error: "malformed".
Result<std::vector<std::string>> certificateExtensions(std::span<const std::uint8_t> certificate);

// Refuses forwarding asked for in ssh's options ("-L"/"-R"/"-D" and their
// values, "-A", "-X", "-Y") that the extensions do not permit: "the
// certificate for <login>@<host> does not permit <what> (<options>), by the
// rule <rule>..." (the rule as the approving answer named it, or a text
// saying it named none).
Result<void> checkForwarding(const std::vector<std::string>& ssh_options, const std::vector<std::string>& extensions,
                             std::string_view target, std::string_view rule);

}  // namespace zel::session
