/*
 * Builds the shell script that prepares a host, from input that is checked before any text is
 * assembled. SetupScript runs the checks and returns at the first refusal, then puts the accepted
 * values into a map of marker names. fill uses that map in two rounds: on the texts of the single
 * files, which heredoc wraps as here-documents, and then on the outer script, where those
 * here-documents go in as one more value. checkCaLine and checkGatewayUrl return a cleaned copy,
 * and the later steps must use that, not the raw input. Nothing is kept between calls.
 */
#include "server/hosts/setup_script.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "protocol/ssh_wire.h"
#include "server/hosts/host_cert.h"
#include "server/hosts/krl.h"
#include "server/hosts/script_text.h"

namespace zel::server::hosts {
namespace {

// The line that ends each here-document. The underscore lies outside the standard base64 alphabet,
// so no line of an encoded body can equal it; a body written with cat must not hold this line
// itself.
constexpr std::string_view kHeredocEnd = "ZEL_END";
// The refusal texts below spell out 2048 and 1 MiB, so a change to the first two limits has to be
// made there too.
constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxCaBundle = 1 << 20;
constexpr std::size_t kMaxKrl = 16 << 20;

Error bad(std::string text) { return Error::New(std::move(text)).Matching(ErrBadSetupInput); }

// Plain ASCII ranges instead of <cctype>: the result does not depend on the locale, and a char
// with a negative value is simply in no class.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLower(c) || isDigit(c) || (c >= 'A' && c <= 'Z'); }
bool allOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// Key types sshd takes as a CA; their names go into a file unquoted.
bool knownKeyType(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"ssh-ed25519",
                                                "ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521",
                                                "sk-ssh-ed25519@openssh.com",
                                                "sk-ecdsa-sha2-nistp256@openssh.com",
                                                "ssh-rsa"};
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

// "TYPE BASE64 [COMMENT]" with a blob of that type; the comment is kept
// when it is plain text.
Result<std::string> checkCaLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(bad("CA key line: want \"TYPE BASE64 [COMMENT]\""));
  std::string_view type = line.substr(0, sp), rest = line.substr(sp + 1);
  std::size_t sp2 = rest.find(' ');
  std::string_view b64 = rest.substr(0, sp2);
  std::string_view comment = sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2 + 1);
  if (!knownKeyType(type)) return Fail(bad("CA key line: unknown key type " + Quote(type)));
  auto blob = Base64Decode(b64);
  // Line breaks are looked for in the encoded text itself, whatever the decoder makes of them: the
  // line is written to a file as it stands, and a break would start a second entry there.
  if (!blob || b64.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(bad("CA key line: the key is not base64"));
  }
  // An SSH public key blob begins with its own type as a length-prefixed string. Comparing it with
  // the written type catches a line whose label and key disagree, such as ssh-rsa before an
  // Ed25519 blob.
  protocol::SSHReader r(*blob);
  std::string_view inner;
  if (!r.String(inner) || inner != type)
    return Fail(bad("CA key line: the key is not a " + std::string(type) + " key"));
  bool plain = allOf(
      comment, [](char c) { return isAlnum(c) || std::string_view(" @._:+=,/-").find(c) != std::string_view::npos; });
  if (!plain) return Fail(bad("CA key line: the comment holds characters other than letters, digits and @._:+=,/-"));
  return std::string(line);
}

bool loopbackHost(std::string_view h) {
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  // The prefix alone would also match a name such as 127.example, so what follows must be digits
  // and dots.
  return allOf(h, [](char c) { return isDigit(c) || c == '.'; });
}

// https://HOST[:PORT][/PATH] (or http:// to loopback) without user, query or
// fragment, and only characters that need no quoting anywhere; the trailing
// slash is dropped.
Result<std::string> checkGatewayUrl(std::string_view url) {
  if (url.size() > kMaxUrl) return Fail(bad("Gateway URL: longer than 2048 characters"));
  bool plain = url.starts_with("http://");
  if (!plain && !url.starts_with("https://")) return Fail(bad("Gateway URL: want https://HOST[:PORT][/PATH]"));
  std::string_view rest = url.substr(plain ? 7 : 8);
  // '@', '?' and '#' are missing from this list, which is what rules out a user, a query and a
  // fragment.
  bool ok_chars =
      allOf(rest, [](char c) { return isAlnum(c) || std::string_view("-._~:/[]%").find(c) != std::string_view::npos; });
  if (!ok_chars) return Fail(bad("Gateway URL: only letters, digits and -._~:/[]% may follow the scheme"));
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  // The port keeps its leading colon, so an empty port means that none was written: gw:8443 splits
  // into gw and :8443.
  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 address holds colons itself: [::1]:8080 must split
  // after the ], not at the first colon.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(bad("Gateway URL: unclosed [ in the host"));
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (host.empty() || host == "[]") return Fail(bad("Gateway URL: no host"));
  if (!port.empty()) {
    int n = 0;
    // Parsing skips the first character, and the test below makes sure it was a colon. A lone ":"
    // fails for want of digits, ":80x" because end stops before the x, and "[::1]80" because its
    // port part begins with 8.
    auto [end, ec] = std::from_chars(port.data() + 1, port.data() + port.size(), n);
    if (port[0] != ':' || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return Fail(bad("Gateway URL: bad port"));
    }
  }
  if (plain && !loopbackHost(host)) {
    return Fail(bad("Gateway URL: plain http only to a loopback address; hosts fetch over https"));
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  // Joins scheme, authority and trimmed path again. A path of /zel/ has become /zel, and a bare /
  // is gone, so SetupScript can append /v1/krl without doubling the slash.
  return std::string(url.substr(0, url.size() - rest.size())) + std::string(authority) + std::string(path);
}

Result<void> checkCaBundle(std::string_view pem) {
  // An empty bundle is a valid choice, not an error; SetupScript then writes no gateway-ca.pem.
  if (pem.empty()) return {};
  if (pem.size() > kMaxCaBundle) return Fail(bad("CA bundle: larger than 1 MiB"));
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return Fail(bad("CA bundle: no PEM certificate in it"));
  }
  return {};
}

// Replaces each @NAME@ of `text` found in `values`, in one pass: what is put
// in is never read for markers again.
std::string fill(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = text.find('@', i);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find('@', at + 1);
    if (end != std::string_view::npos) {
      if (auto v = values.find(text.substr(at + 1, end - at - 1)); v != values.end()) {
        out.append(text.substr(i, at - i)).append(v->second);
        i = end + 1;
        continue;
      }
    }
    // No known marker starts at this '@', so only the text up to and including it is copied. The
    // next '@' may still open one: in "a@b @HOST@" the first pair encloses "b ", which is no name,
    // and the search then finds @HOST@.
    out.append(text.substr(i, at + 1 - i));
    i = at + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string wrapped(const std::string& b64) {
  std::string out;
  // Each line ends in a line feed, the last one too, as heredoc needs: 100 characters become lines
  // of 76 and 24.
  for (std::size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).push_back('\n');
  return out;
}

// A here-document that writes `body` (which ends in a line feed) to $work/NAME.
std::string heredoc(std::string_view name, std::string_view body, bool base64) {
  // The quotes around the end word stop the shell from expanding $, backquotes and backslashes in
  // the body, so it reaches the file unchanged. Without a final line feed in the body, the end
  // word would join its last line and not be recognised.
  return std::string(base64 ? "base64 -d" : "cat") + " >\"$work/" + std::string(name) + "\" <<'" +
         std::string(kHeredocEnd) + "'\n" + std::string(body) + std::string(kHeredocEnd) + "\n";
}

// "TYPE-cert-v01@openssh.com BASE64": a certificate line of a key type
// HostCertFileName names; the key type.
Result<std::string> checkCertLine(std::string_view line) {
  std::size_t sp = line.find(' ');
  std::string_view type = line.substr(0, sp);
  std::string_view b64 = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  b64 = b64.substr(0, b64.find(' '));
  std::string key_type;
  // Fewer types than knownKeyType accepts for a CA. A type added here also needs a file name from
  // HostCertFileName.
  if (type == "ssh-ed25519-cert-v01@openssh.com") key_type = "ssh-ed25519";
  if (type == "ecdsa-sha2-nistp256-cert-v01@openssh.com") key_type = "ecdsa-sha2-nistp256";
  if (key_type.empty()) return Fail(bad("host certificate: unknown type " + Quote(type)));
  auto blob = Base64Decode(b64);
  // A failed decode gives the reader an empty span, so that it can be built before the test of
  // blob below.
  protocol::SSHReader r(blob ? std::span<const std::uint8_t>(*blob) : std::span<const std::uint8_t>{});
  std::string_view inner;
  if (!blob || b64.empty() || b64.find_first_of("\r\n") != std::string_view::npos || !r.String(inner) ||
      inner != type) {
    return Fail(bad("host certificate: not a " + std::string(type) + " certificate"));
  }
  return key_type;
}

std::string cronTimes(std::int64_t minutes) {
  if (minutes < 60) return "*/" + std::to_string(minutes) + " * * * *";
  if (minutes < 24 * 60) return "0 */" + std::to_string(minutes / 60) + " * * *";
  return "0 0 * * *";
}

}  // namespace

Result<std::string> CanonicalHostName(std::string_view name) {
  std::string h(name);
  if (h.ends_with('.')) h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  // Tested after the trailing dot is gone, so "." is refused as empty. The allowed characters
  // include no space, quote or '&', and SetupScript builds on that when it puts the name into the
  // URL query unescaped.
  bool ok = !h.empty() && h.size() <= 253 && h.front() != '-' && h.front() != '.' &&
            allOf(h, [](char c) { return isLower(c) || isDigit(c) || c == '.' || c == '-' || c == '_' || c == ':'; });
  if (!ok) return Fail(bad("host name " + Quote(name) + ": want letters, digits, '.', '-', '_' or ':'"));
  return h;
}

Result<std::chrono::seconds> ParseInterval(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // What from_chars left unread is the unit, so "5", "5min" and "5m30s" all match none and are
  // refused.
  std::string_view unit(end, text.data() + text.size());
  std::int64_t scale = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  // The cap applies to the number before scaling, so the product is at most 86400 * 3600 =
  // 311040000 and cannot overflow. SetupScript sets its own, narrower limits on the result.
  if (ec != std::errc() || scale == 0 || n <= 0 || n > 86400) {
    return Fail(bad("interval " + Quote(text) + ": want a number and s, m or h (5m)"));
  }
  return std::chrono::seconds(n * scale);
}

Result<std::string> SetupScript(const SetupInput& in) {
  ZEL_TRY_ASSIGN(auto host, CanonicalHostName(in.host));
  // A name in another form is refused, not corrected, so the script never carries a name that
  // differs from the one the caller holds.
  if (host != in.host) return Fail(bad("host name " + Quote(in.host) + ": not canonical (want " + host + ")"));
  std::string known_as;
  for (std::size_t i = 0; i < in.aliases.size(); ++i) {
    ZEL_TRY_ASSIGN(auto alias, CanonicalHostName(in.aliases[i]));
    if (alias != in.aliases[i] || alias == host) return Fail(bad("alias " + Quote(in.aliases[i]) + ": not canonical"));
    // Aliases a and b build up the sentence "Requests for a, b are for this host too."
    known_as += i == 0 ? "Requests for " : ", ";
    known_as += alias;
  }
  known_as += in.aliases.empty() ? "The Gateway knows it by this name only." : " are for this host too.";
  ZEL_TRY_ASSIGN(auto ca_line, checkCaLine(in.ca_line));
  ZEL_TRY_ASSIGN(auto url, checkGatewayUrl(in.gateway_url));
  ZEL_TRY(checkCaBundle(in.ca_bundle));
  const std::int64_t secs = in.interval.count();
  const std::int64_t minutes = secs / 60;
  // 300 s is 5 minutes and passes; 90 s is not a whole minute; 5400 s is 90 minutes, which
  // cronTimes could not write as one step.
  if (secs % 60 != 0 || minutes < 1 || minutes > 24 * 60 || (minutes > 60 && minutes % 60 != 0)) {
    return Fail(bad("interval: want whole minutes from 1 to 60, or whole hours up to 24"));
  }
  if (in.krl.size() > kMaxKrl || !LooksLikeKrl(in.krl)) return Fail(bad("revocation list: not a KRL"));
  std::string cert_files, cert_lines, cert_installs;
  std::vector<std::string> cert_types;
  for (const std::string& line : in.host_certs) {
    ZEL_TRY_ASSIGN(auto key_type, checkCertLine(line));
    // The file name is derived from the key type, so a second certificate of the same type would
    // be written over the first.
    if (std::find(cert_types.begin(), cert_types.end(), key_type) != cert_types.end()) {
      return Fail(bad("host certificate: two for " + key_type + " keys"));
    }
    cert_types.push_back(key_type);
    const std::string name = HostCertFileName(key_type);
    // Cuts the line before its second space. checkCertLine does not look at a comment, so none may
    // reach the script. Without a comment the inner find returns npos and the whole line stays.
    cert_files += heredoc(name, line.substr(0, line.find(' ', line.find(' ') + 1)) + "\n", false);
    cert_lines.append("HostCertificate /etc/ssh/zel/").append(name).append("\n");
    cert_installs.append("host_cert \"$work/").append(name).append("\" \"$ZEL_DIR/").append(name).append("\"\n");
  }

  // Names ending in _Q hold values quoted as a shell word. The others go in as they are and depend
  // on the checks above, so a new unquoted value needs a check of its own.
  std::map<std::string, std::string, std::less<>> v = {
      {"HOST", host},
      {"HOST_Q", shellQuote(host)},
      {"KNOWN_AS", known_as},
      {"VERSION", ZEL_VERSION},
      {"GATEWAY_Q", shellQuote(url)},
      {"INTERVAL_MIN", std::to_string(minutes)},
      {"KRL_URL_Q", shellQuote(url + "/v1/krl?host=" + host)},
      {"PROTO_Q", shellQuote(url.starts_with("https:") ? "=https" : "=http")},
      {"CA_BUNDLE_Q", shellQuote(in.ca_bundle.empty() ? "" : "/etc/ssh/zel/gateway-ca.pem")},
      {"CRON_TIMES", cronTimes(minutes)},
      {"HOST_CERTS",
       cert_lines.empty() ? "" : "# This host's keys, certified by the zel Gateway's host CA.\n" + cert_lines},
      {"HOST_CERT_CHECKS", cert_installs.empty() ? ":\n" : cert_installs},
      {"HOST_CERT_NOTE", in.host_certs.empty() ? "no host certificate (give zel-gateway host setup --host-key)"
                                               : "a host certificate for its key"},
  };
  // The single files are filled before FILES joins the map. The CA line bypasses fill, and
  // inserted text is not scanned again, so a CA comment such as @HOST@ reaches its file unchanged.
  std::string files =
      heredoc("user_ca.pub", ca_line + "\n", false) + heredoc("revoked.krl", wrapped(Base64Encode(in.krl)), true) +
      heredoc("zel.conf", fill(kSshdConfText, v), false) + heredoc("zel-krl-fetch", fill(kFetcherText, v), false) +
      heredoc("zel-krl-fetch.service", fill(kServiceText, v), false) +
      heredoc("zel-krl-fetch.timer", fill(kTimerText, v), false) +
      heredoc("zel-krl-fetch.cron", fill(kCronText, v), false) + cert_files;
  if (!in.ca_bundle.empty()) {
    // Encoded because checkCaBundle only looks for a certificate header: other text in the bundle
    // could otherwise hold the end word.
    files += heredoc("gateway-ca.pem", wrapped(Base64Encode(AsBytes(in.ca_bundle))), true);
  }
  v["FILES"] = std::move(files);
  return fill(kSetupScriptText, v);
}

}  // namespace zel::server::hosts
