/*
 * Parses an OpenSSH certificate blob and decides whether it, and the forwarding asked of ssh, may
 * be used. Both certificate readers take the type string first and then call readFields, which
 * fills a Fields from the rest in wire order. checkCertificate goes from format to key, principal
 * and validity, and the first mismatch gives the error. checkForwarding never sees the blob: it
 * works on the names that certificateExtensions took from it, so that call comes first.
 */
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
  // The largest unsigned value, used for a certificate without an end, would turn into -1 in the
  // cast and show as a time before 1970; it is cut to the largest signed value instead.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return FormatRFC3339(Time::FromUnix(static_cast<std::int64_t>(std::min(unix_seconds, kMax))));
}

// The principals list (a sequence of SSH strings), or nullopt when it does
// not parse.
std::optional<std::vector<std::string>> principalsOf(std::span<const std::uint8_t> blob) {
  // An empty blob gives an empty list, not nullopt, so callers must check the count themselves.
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

// The fields of a certificate blob after its type, as the format orders them.
struct Fields {
  // The spans own no memory: the bytes they refer to must outlive this struct.
  std::span<const std::uint8_t> nonce, key, key_id, principals, critical, extensions, reserved, ca_key, signature;
  std::uint64_t serial = 0, valid_after = 0, valid_before = 0;
  std::uint32_t cert_type = 0;
};

// The reader must already be past the type string. The chain stops at the first field that fails,
// leaving the later ones at their defaults, and the last test refuses trailing bytes. One key
// string fits Ed25519; an RSA certificate has two numbers in that place.
bool readFields(protocol::SSHReader& r, Fields& f) {
  return r.String(f.nonce) && r.String(f.key) && r.U64(f.serial) && r.U32(f.cert_type) && r.String(f.key_id) &&
         r.String(f.principals) && r.U64(f.valid_after) && r.U64(f.valid_before) && r.String(f.critical) &&
         r.String(f.extensions) && r.String(f.reserved) && r.String(f.ca_key) && r.String(f.signature) && r.Empty();
}

}  // namespace

Result<std::vector<std::string>> certificateExtensions(std::span<const std::uint8_t> certificate) {
  protocol::SSHReader r(certificate);
  std::string_view type;
  Fields f;
  // The type is read just to step past it and is not compared here; checkCertificate does that.
  if (!r.String(type) || !readFields(r, f)) return Fail(Error::New("malformed"));
  // Each extension is a name and a data string (empty for OpenSSH's own).
  std::vector<std::string> names;
  protocol::SSHReader ext(f.extensions);
  while (!ext.Empty()) {
    std::string_view name;
    std::span<const std::uint8_t> data;
    // The data is not used, but it must be read to reach the next name; a name without it is
    // malformed.
    if (!ext.String(name) || !ext.String(data)) return Fail(Error::New("malformed"));
    names.emplace_back(name);
  }
  return names;
}

Result<void> checkForwarding(const std::vector<std::string>& ssh_options, const std::vector<std::string>& extensions,
                             std::string_view target, std::string_view rule) {
  struct Kind {
    const char* what;
    const char* extension;
    std::vector<std::string> asked;
  };
  // The loop below picks these by index, so their order must match it.
  Kind kinds[] = {
      {"port forwarding", "permit-port-forwarding", {}},
      {"agent forwarding", "permit-agent-forwarding", {}},
      {"X11 forwarding", "permit-X11-forwarding", {}},
  };
  for (std::size_t i = 0; i < ssh_options.size(); ++i) {
    const std::string& o = ssh_options[i];
    if ((o == "-L" || o == "-R" || o == "-D") && i + 1 < ssh_options.size()) {
      // The value is consumed with its option, so it is not taken for an option itself. For "-L",
      // "8080:db:5432", "-A" this records "-L 8080:db:5432" as port forwarding, and the loop goes
      // on at "-A".
      kinds[0].asked.push_back(o + " " + ssh_options[++i]);
    } else if (o == "-A") {
      kinds[1].asked.push_back(o);
    } else if (o == "-X" || o == "-Y") {
      kinds[2].asked.push_back(o);
    }
  }
  std::vector<std::string> refused, asked;
  for (const Kind& k : kinds) {
    // A kind nobody asked for passes whatever the certificate holds.
    if (k.asked.empty() || std::ranges::find(extensions, k.extension) != extensions.end()) continue;
    refused.emplace_back(k.what);
    // Gathered over all kinds, so one error names everything refused: with neither extension
    // present, "-A" and "-X" give "agent forwarding or X11 forwarding (-A -X)".
    asked.insert(asked.end(), k.asked.begin(), k.asked.end());
  }
  if (refused.empty()) return {};
  std::string by =
      rule.empty() ? std::string("the Gateway did not name the rule that decided") : "by the rule " + Quote(rule);
  return Fail(Errorf(
      "the certificate for %s does not permit %s (%s), %s. Nothing was started: connect without "
      "these options, or ask an administrator to allow them in that rule.",
      TerminalSafe(target).c_str(), Join(refused, " or ").c_str(), TerminalSafe(Join(asked, " ")).c_str(), by.c_str()));
}

Result<void> checkCertificate(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t, 32> public_key,
                              std::string_view principal, const Time& now, std::string_view bare_login) {
  protocol::SSHReader r(certificate);
  std::string_view type;
  if (!r.String(type) || type != kEd25519Cert) {
    return Fail(Error::New("not an OpenSSH certificate for an Ed25519 key"));
  }
  Fields f;
  if (!readFields(r, f)) return Fail(Error::New("malformed"));
  if (f.cert_type == kHostCert) return Fail(Error::New("a host certificate, not a user certificate"));
  if (f.cert_type != kUserCert) return Fail(Error::New("malformed"));
  // equal compares the lengths too, so a key field that is not 32 bytes long fails here.
  if (!std::ranges::equal(f.key, public_key)) return Fail(Error::New("for another key than the one this request sent"));
  auto names = principalsOf(f.principals);
  if (!names) return Fail(Error::New("malformed"));
  // An empty list would let the certificate in as any login on any host
  // that trusts the CA; a second name would open a second door.
  if (names->size() != 1 || (names->front() != principal && (bare_login.empty() || names->front() != bare_login))) {
    // An empty bare_login is left out of the comparison, or a certificate whose one principal is
    // the empty string would match it.
    return Fail(Error::New("for another login or host than the one asked for: " + listText(*names)));
  }
  // The certificate counts unsigned seconds since the epoch.
  const std::int64_t t = now.Unix();
  // A clock set before 1970 counts as 0; cast directly, it would wrap to a huge time and pass any
  // start.
  const std::uint64_t at = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  // With the clock at 1000, a start of 1300 is accepted and 1301 refused. The sum cannot overflow,
  // as at is no larger than the signed maximum.
  if (f.valid_after > at + kCertificateClockSkewSeconds) {
    return Fail(Error::New("not valid before " + timeText(f.valid_after)));
  }
  // The end is exclusive and gets no allowance for clock skew: at exactly valid_before the
  // certificate has expired.
  if (at >= f.valid_before) return Fail(Error::New("expired at " + timeText(f.valid_before)));
  return {};
}

}  // namespace zel::session
