#include "client/session/certificate.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "protocol/ssh_wire.h"

namespace zel::session {
namespace {

constexpr std::string_view kEd25519Cert = "ssh-ed25519-cert-v01@openssh.com";
constexpr std::uint32_t kUserCert = 1;
constexpr std::uint32_t kHostCert = 2;

// A certificate time (unsigned seconds since the epoch) as RFC 3339.
std::string timeText(std::uint64_t unix_seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return FormatRFC3339(Time::FromUnix(static_cast<std::int64_t>(std::min(unix_seconds, kMax))));
}

// The principals list (a sequence of SSH strings), or nullopt when it does
// not parse.
std::optional<std::vector<std::string>> principalsOf(std::span<const std::uint8_t> blob) {
  protocol::SSHReader r(blob);
  std::vector<std::string> out;
  while (!r.Empty()) {
    std::string_view one;
    if (!r.String(one)) return std::nullopt;
    out.emplace_back(one);
  }
  return out;
}

// The principals as the error shows them: quoted, safe for a terminal.
std::string listText(const std::vector<std::string>& principals) {
  if (principals.empty()) return "none";
  std::string out;
  for (const std::string& p : principals) {
    if (!out.empty()) out += ", ";
    out += Quote(p);
  }
  return out;
}

}  // namespace

Result<void> checkCertificate(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t, 32> public_key,
                              std::string_view principal, const Time& now, std::string_view bare_login) {
  protocol::SSHReader r(certificate);
  std::string_view type;
  if (!r.String(type) || type != kEd25519Cert) {
    return Fail(Error::New("not an OpenSSH certificate for an Ed25519 key"));
  }
  std::span<const std::uint8_t> nonce, key, key_id, principals, critical, extensions, reserved, ca_key, signature;
  std::uint64_t serial = 0, valid_after = 0, valid_before = 0;
  std::uint32_t cert_type = 0;
  if (!r.String(nonce) || !r.String(key) || !r.U64(serial) || !r.U32(cert_type) || !r.String(key_id) ||
      !r.String(principals) || !r.U64(valid_after) || !r.U64(valid_before) || !r.String(critical) ||
      !r.String(extensions) || !r.String(reserved) || !r.String(ca_key) || !r.String(signature) || !r.Empty()) {
    return Fail(Error::New("malformed"));
  }
  if (cert_type == kHostCert) return Fail(Error::New("a host certificate, not a user certificate"));
  if (cert_type != kUserCert) return Fail(Error::New("malformed"));
  if (!std::ranges::equal(key, public_key)) return Fail(Error::New("for another key than the one this request sent"));
  auto names = principalsOf(principals);
  if (!names) return Fail(Error::New("malformed"));
  // An empty list would let the certificate in as any login on any host
  // that trusts the CA; a second name would open a second door.
  if (names->size() != 1 || (names->front() != principal && (bare_login.empty() || names->front() != bare_login))) {
    return Fail(Error::New("for another login or host than the one asked for: " + listText(*names)));
  }
  // The certificate counts unsigned seconds since the epoch.
  const std::int64_t t = now.Unix();
  const std::uint64_t at = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  if (valid_after > at + kCertificateClockSkewSeconds) {
    return Fail(Error::New("not valid before " + timeText(valid_after)));
  }
  if (at >= valid_before) return Fail(Error::New("expired at " + timeText(valid_before)));
  return {};
}

}  // namespace zel::session
