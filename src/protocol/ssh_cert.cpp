/*
 * Builds OpenSSH user and host certificates: it checks a request, lays out the certificate blob
 * and has a function given by the caller sign it. In SignCertificate, ParseSubject picks the
 * certificate type from the subject key, and CheckSpec and SortedExtensions refuse bad input
 * before random bytes are drawn or the signer is called. The blob is then written field by field
 * in a fixed order, signed as it stands, and the signature is appended. Refused input gives an
 * error matching ErrInvalidCertificate, while errors of the random source and the signer are
 * passed on. ValidityFrom prepares the time window, and Certificate::Line gives the one-line text
 * form.
 */
#include "protocol/ssh_cert.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/openssl.h"
#include "protocol/ssh_wire.h"

namespace zel::protocol {
namespace {

constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kMaxTextSize = 1024;

constexpr std::string_view kEd25519Cert = "ssh-ed25519-cert-v01@openssh.com";
constexpr std::string_view kP256 = "ecdsa-sha2-nistp256";
constexpr std::string_view kP256Cert = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
constexpr std::string_view kP256Curve = "nistp256";

// The extensions OpenSSH defines; others must be "name@domain".
constexpr std::array<std::string_view, 6> kStandardExtensions = {
    "no-touch-required", "permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding",
    "permit-pty",        "permit-user-rc",
};

// Keeps the specific text while letting callers recognise each refusal by the one identity.
Error Invalid(std::string text) { return Error::New(std::move(text)).Matching(ErrInvalidCertificate); }

bool OnP256Curve(std::span<const std::uint8_t> point) {
  crypto::GroupPtr group(ossl().EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return false;
  crypto::PointPtr p(ossl().EC_POINT_new(group.get()));
  // Decoding also checks that the coordinates satisfy the curve equation; the point at infinity is
  // no usable key and is excluded separately.
  bool ok = p && ossl().EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) == 1 &&
            ossl().EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
  // A failed decode leaves entries in the thread's OpenSSL error queue, where a later, unrelated
  // call could take them for its own.
  ossl().ERR_clear_error();
  return ok;
}

// The subject key's fields as the certificate carries them (everything after
// the key type), and the certificate type that goes with it.
struct Subject {
  std::string_view cert_type;
  // Spans own nothing: the subject key blob they were read from must stay alive until they are
  // written into the certificate.
  std::vector<std::span<const std::uint8_t>> fields;
};

Result<Subject> ParseSubject(std::span<const std::uint8_t> blob) {
  SSHReader in(blob);
  std::string_view type;
  if (!in.String(type)) return Fail(Invalid("malformed subject key"));
  Subject s;
  if (type == kSSHEd25519) {
    std::span<const std::uint8_t> key;
    // Empty() refuses trailing bytes, so a blob with something after the key is not quietly
    // shortened to its valid start.
    if (!in.String(key) || key.size() != 32 || !in.Empty()) return Fail(Invalid("malformed Ed25519 subject key"));
    s.cert_type = kEd25519Cert;
    s.fields = {key};
  } else if (type == kP256) {
    std::span<const std::uint8_t> curve, point;
    // 65 bytes are the 0x04 mark of an uncompressed point, then 32 bytes each of X and Y. The size
    // is tested before point[0] is read, so an empty point is refused without touching it.
    if (!in.String(curve) || !in.String(point) || AsText(curve) != kP256Curve || !in.Empty() || point.size() != 65 ||
        point[0] != 0x04 || !OnP256Curve(point)) {
      return Fail(Invalid("malformed P-256 subject key"));
    }
    s.cert_type = kP256Cert;
    s.fields = {curve, point};
  } else {
    return Fail(Invalid("unsupported subject key type"));
  }
  return s;
}

bool HasControl(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control characters, refusing UTF-8 text.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Result<void> CheckText(std::string_view what, std::string_view s) {
  if (s.empty()) return Fail(Invalid(std::string(what) + " is empty"));
  if (s.size() > kMaxTextSize) return Fail(Invalid(std::string(what) + " is too long"));
  if (HasControl(s)) return Fail(Invalid(std::string(what) + " holds a control character"));
  return {};
}

// One element of a source-address list: an IPv4 or IPv6 address, optionally
// followed by "/" and a prefix length, as sshd reads them.
bool ValidAddress(std::string_view item) {
  std::string_view addr = item;
  std::optional<std::string_view> prefix;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    addr = item.substr(0, slash);
    prefix = item.substr(slash + 1);
  }
  // inet_pton wants a NUL-terminated text, which a view into the list does not provide.
  std::string text(addr);
  std::array<std::uint8_t, 16> buf{};
  int max_bits;
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    max_bits = 32;
  } else if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    max_bits = 128;
  } else {
    return false;
  }
  if (!prefix) return true;
  int bits = -1;
  auto [end, ec] = std::from_chars(prefix->data(), prefix->data() + prefix->size(), bits);
  return ec == std::errc{} && end == prefix->data() + prefix->size() && !prefix->empty() && bits >= 0 &&
         bits <= max_bits;
}

Result<void> CheckSourceAddress(std::string_view list) {
  if (list.size() > kMaxTextSize) return Fail(Invalid("source address list is too long"));
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!ValidAddress(item))
      return Fail(Invalid("source address \"" + std::string(item) + "\" is no address or range"));
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

bool KnownExtension(std::string_view name) {
  if (std::find(kStandardExtensions.begin(), kStandardExtensions.end(), name) != kStandardExtensions.end()) {
    return true;
  }
  auto at = name.find('@');
  // Needs at least one character on each side of the first "@": "a@b" passes (1 + 1 < 3), "a@"
  // does not (1 + 1 < 2 is false).
  return at != std::string_view::npos && at > 0 && at + 1 < name.size();
}

// The names sorted and checked: sshd refuses a certificate whose extensions
// are out of order or repeated.
Result<std::vector<std::string>> SortedExtensions(std::vector<std::string> names) {
  for (const std::string& n : names) {
    if (auto r = CheckText("extension name", n); !r) return Fail(r.error());
    if (!KnownExtension(n)) return Fail(Invalid("unknown extension \"" + n + "\""));
  }
  // Sorts this function's own copy in byte order, so "permit-X11-forwarding" comes before
  // "permit-agent-forwarding". Sorting also puts equal names side by side, which the search for
  // repeats relies on.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return Fail(Invalid("repeated extension"));
  return names;
}

// A host certificate's principal: an address, or a host name whose labels
// are letters, digits, "-" and "_", with "*" and "?" as known-hosts patterns.
bool ValidHostPrincipal(std::string_view p) {
  std::string text(p);
  std::array<std::uint8_t, 16> buf{};
  // Addresses are tried first because the colons of an IPv6 address would fail the label rules
  // below.
  if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return true;
  }
  if (p.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = p.find('.', start);
    std::string_view label = p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels are refused, so neither "a..b" nor a name with a trailing dot passes;
    // "*.example.com" does, as the labels "*", "example" and "com".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '*' || c == '?';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<void> CheckSpec(CertType type, const CertSpec& spec) {
  if (type != CertType::kUser && type != CertType::kHost) return Fail(Invalid("unknown certificate type"));
  if (spec.serial == 0) return Fail(Invalid("serial 0 is reserved"));
  if (auto r = CheckText("key ID", spec.key_id); !r) return r;
  // OpenSSH's format lets an empty principal list stand for any principal, so a forgotten list
  // must not get through.
  if (spec.principals.empty()) return Fail(Invalid("no principal"));
  for (const std::string& p : spec.principals) {
    if (auto r = CheckText("principal", p); !r) return r;
    if (type == CertType::kHost && !ValidHostPrincipal(p)) {
      return Fail(Invalid("host principal \"" + p + "\" is no host name or address"));
    }
  }
  if (type == CertType::kHost) {
    // OpenSSH defines neither extensions nor critical options for hosts;
    // ssh would ignore them, so asking for one is a mistake made upstream.
    if (!spec.extensions.empty()) return Fail(Invalid("a host certificate carries no extensions"));
    if (!spec.source_address.empty()) return Fail(Invalid("a host certificate carries no source address"));
  }
  // With the next check this keeps both times at zero or above. SignCertificate relies on it when
  // casting them to unsigned: -1 would turn into the largest 64-bit value, a time without end.
  if (spec.valid_after.Unix() < 0) return Fail(Invalid("validity begins before 1970"));
  if (spec.valid_before.Unix() <= spec.valid_after.Unix()) return Fail(Invalid("validity window is empty"));
  if (!spec.source_address.empty()) {
    if (auto r = CheckSourceAddress(spec.source_address); !r) return r;
  }
  return {};
}

}  // namespace

std::string Certificate::Line(std::string_view comment) const {
  std::string line = type + " " + Base64Encode(blob);
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

Validity ValidityFrom(Time now, std::chrono::seconds length, std::chrono::seconds skew) {
  // The skew moves only the start back, for machines whose clocks run behind. With now 1000,
  // length 3600 and skew 60 the window is 940 to 4600.
  return {now.Add(-skew), now.Add(length)};
}

Result<Certificate> SignCertificate(CertType type, const CertSpec& spec,
                                    std::span<const std::uint8_t, 32> ca_public_key, const CertSigner& sign) {
  auto subject = ParseSubject(spec.subject_key);
  if (!subject) return Fail(subject.error());
  if (auto r = CheckSpec(type, spec); !r) return Fail(r.error());
  auto extensions = SortedExtensions(spec.extensions);
  if (!extensions) return Fail(extensions.error());

  // Makes each blob differ even for equal requests, so the signed bytes cannot be foretold from
  // the request.
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (auto r = crypto::RandomBytes(nonce); !r) return Fail(r.error().Wrap("certificate nonce"));

  Bytes principals;
  SSHWriter pw(principals);
  for (const std::string& p : spec.principals) pw.String(p);

  // Each critical option's data is itself a string inside the string.
  Bytes critical;
  if (!spec.source_address.empty()) {
    Bytes value;
    SSHWriter(value).String(spec.source_address);
    SSHWriter(critical).String("source-address").String(value);
  }
  Bytes ext;
  SSHWriter ew(ext);
  // These extensions are mere flags: the name says it all, but the empty data string must still be
  // written to keep the name and data pairs in step.
  for (const std::string& name : *extensions) ew.String(name).String("");

  Bytes blob;
  blob.reserve(512);
  SSHWriter w(blob);
  w.String(subject->cert_type).String(nonce);
  for (auto field : subject->fields) w.String(field);
  // The order and widths of these fields are fixed by the certificate format, and readers find
  // each field by position alone. The enum's number goes out as it is, so it must stay OpenSSH's:
  // 1 for user, 2 for host.
  w.U64(spec.serial)
      .U32(static_cast<std::uint32_t>(type))
      .String(spec.key_id)
      .String(principals)
      .U64(static_cast<std::uint64_t>(spec.valid_after.Unix()))
      .U64(static_cast<std::uint64_t>(spec.valid_before.Unix()))
      .String(critical)
      .String(ext)
      .String("")  // reserved
      .String(Ed25519PublicKeyBlob(ca_public_key));

  // The signature covers everything written so far, from the type name through the CA key, so
  // nothing may be added to blob before this call. sign must return the raw Ed25519 signature by
  // the private half of ca_public_key; the algorithm name is put around it below.
  auto sig = sign(blob);
  if (!sig) return Fail(sig.error());
  Bytes signature;
  SSHWriter(signature).String(kSSHEd25519).String(*sig);
  w.String(signature);

  return Certificate{std::string(subject->cert_type), std::move(blob)};
}

}  // namespace zel::protocol
