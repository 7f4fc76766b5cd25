/*
 * Turns a host's public key lines into certificates from the host CA. Each line is parsed into its
 * type and key blob, refused when its type repeats, then given a random serial and passed to the
 * CA with the names and validity window shared by the batch. The first failure ends the whole
 * call, so a caller gets a certificate for each line or an error, not a partial list.
 */
#include "server/hosts/host_cert.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "protocol/ssh_wire.h"
#include "server/hosts/setup_script.h"

namespace zel::server::hosts {
namespace {

Error bad(std::string text) { return Error::New(std::move(text)).Matching(ErrBadSetupInput); }

// "TYPE BASE64 [COMMENT]" of a type the certificate format takes: the blob.
Result<std::pair<std::string, Bytes>> parseKeyLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Without a space, sp is npos and type takes the whole line; the test below refuses that before
  // sp + 1 is used.
  std::size_t sp = line.find(' ');
  std::string_view type = line.substr(0, sp);
  if (sp == std::string_view::npos || line.find('\n') != std::string_view::npos) {
    return Fail(bad("host key: want one line \"TYPE BASE64 [COMMENT]\""));
  }
  if (type != "ssh-ed25519" && type != "ecdsa-sha2-nistp256") {
    return Fail(bad("host key: a " + Quote(type) +
                    " key cannot be certified; give the host's Ed25519 (or ECDSA P-256) key, "
                    "/etc/ssh/ssh_host_ed25519_key.pub"));
  }
  std::string_view rest = line.substr(sp + 1);
  auto blob = Base64Decode(rest.substr(0, rest.find(' ')));
  if (!blob) return Fail(bad("host key: the key is not base64"));
  // The blob carries its own type as its first string. It must agree with the type in the text,
  // the only one checked so far.
  protocol::SSHReader r(*blob);
  std::string_view inner;
  if (!r.String(inner) || inner != type) return Fail(bad("host key: the key is not a " + std::string(type) + " key"));
  return std::pair{std::string(type), std::move(*blob)};
}

}  // namespace

std::string HostCertFileName(std::string_view key_type) {
  return key_type == "ssh-ed25519" ? "ssh_host_ed25519_key-cert.pub" : "ssh_host_ecdsa_key-cert.pub";
}

Result<std::vector<HostCert>> CertifyHostKeys(const ca::CAIssuer& ca, const HostCertInput& in) {
  std::vector<HostCert> out;
  std::vector<std::string> principals{in.host};
  principals.insert(principals.end(), in.aliases.begin(), in.aliases.end());
  for (const std::string& line : in.key_lines) {
    ZEL_TRY_ASSIGN(auto key, parseKeyLine(line));
    if (std::any_of(out.begin(), out.end(), [&](const HostCert& c) { return c.key_type == key.first; })) {
      return Fail(bad("host key: two " + key.first + " keys; sshd keeps one host key of each type"));
    }
    std::array<std::uint8_t, 8> random{};
    ZEL_TRY(crypto::RandomBytes(random));
    std::uint64_t serial = 0;
    for (std::uint8_t b : random) serial = (serial << 8) | b;
    // Random bytes of all ones give 2^63 - 1 and all zeros give 1, so a serial is odd and within
    // that range.
    serial = (serial >> 1) | 1;  // not 0, and fits the signed columns of tools that keep it
    ca::CertSpec spec;
    // Only the blob is moved out; key.first is still needed for the result.
    spec.subject_key = std::move(key.second);
    spec.serial = serial;
    spec.key_id = "zel-host:" + in.host;
    spec.principals = principals;
    // An hour early: a client whose clock runs behind still takes it.
    const ca::Validity v = ca::ValidityFrom(in.now, in.validity, std::chrono::hours(1));
    spec.valid_after = v.after;
    spec.valid_before = v.before;
    ZEL_TRY_ASSIGN(auto cert, ca.Issue(ca::CertType::kHost, spec));
    out.push_back({key.first, std::move(cert), serial, principals, v});
  }
  return out;
}

}  // namespace zel::server::hosts
