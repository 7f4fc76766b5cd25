#include "protocol/openssh_key.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "protocol/ssh_wire.h"

namespace zel::protocol {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kEd25519 = protocol::kSSHEd25519;
constexpr std::string_view kOpenSSHLabel = "OPENSSH PRIVATE KEY";
constexpr std::size_t kBlockSize = 8;  // cipher "none"
constexpr std::size_t kLineWidth = 64;

void WipeString(std::string& s) { crypto::Wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }

// Wipes a buffer that held key material when it goes out of scope.
struct WipeOnExit {
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { crypto::Wipe(bytes); }
};

// A name taken from a file, made safe to show: printable ASCII only, at most 64.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() == 64) break;
    if (c >= 0x20 && c < 0x7f) out += c;
  }
  return out;
}

Error Malformed(std::string_view what) { return Error::New("malformed OpenSSH private key: " + std::string(what)); }
Error PassphraseProtected() { return Error::New("this private key is passphrase protected"); }

Result<ParsedPrivateKey> ParseOpenSSH(std::span<const std::uint8_t> blob) {
  if (blob.size() < kMagic.size() || AsText(blob.first(kMagic.size())) != kMagic) {
    return Fail(Error::New("invalid OpenSSH private key format"));
  }
  protocol::SSHReader r(blob.subspan(kMagic.size()));
  std::string_view cipher, kdf, kdf_options;
  std::uint32_t count = 0;
  std::span<const std::uint8_t> public_blob, private_section;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdf_options) || !r.U32(count) || !r.String(public_blob) ||
      !r.String(private_section)) {
    return Fail(Malformed("truncated header"));
  }
  if (!r.Rest().empty()) return Fail(Malformed("trailing data"));
  if (count != 1) return Fail(Error::New("multi-key files are not supported"));
  if (cipher != "none" || kdf != "none") return Fail(PassphraseProtected());
  if (!kdf_options.empty()) return Fail(Malformed("KDF options without a KDF"));
  if (private_section.size() % kBlockSize != 0) return Fail(Malformed("private section not a multiple of 8 bytes"));

  protocol::SSHReader p(private_section);
  std::uint32_t check1 = 0, check2 = 0;
  std::string_view type;
  if (!p.U32(check1) || !p.U32(check2)) return Fail(Malformed("truncated private section"));
  if (check1 != check2) return Fail(Error::New("check numbers differ (corrupted key or wrong passphrase)"));
  if (!p.String(type)) return Fail(Malformed("truncated private section"));

  ParsedPrivateKey key;
  if (type == kEd25519) {
    std::span<const std::uint8_t> pub, priv;
    if (!p.String(pub) || !p.String(priv)) return Fail(Malformed("truncated ed25519 key"));
    if (pub.size() != 32 || priv.size() != 64) return Fail(Error::New("ed25519 key of unexpected length"));
    if (!std::equal(pub.begin(), pub.end(), priv.begin() + 32)) {
      return Fail(Error::New("ed25519 public key does not match the private key"));
    }
    std::copy(priv.begin(), priv.end(), key.ed25519.begin());
  } else if (type == "ssh-rsa") {
    if (!p.Skip(6)) return Fail(Malformed("truncated rsa key"));  // n, e, d, iqmp, p, q
    key.kind = kKindRSA;
  } else if (type == "ssh-dss") {
    if (!p.Skip(5)) return Fail(Malformed("truncated dsa key"));  // p, q, g, y, x
    key.kind = kKindDSA;
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521") {
    if (!p.Skip(3)) return Fail(Malformed("truncated ecdsa key"));  // curve, Q, d
    key.kind = kKindECDSA;
  } else {
    return Fail(Errorf("unhandled key type \"%s\"", Printable(type).c_str()));
  }
  std::string_view comment;
  if (!p.String(comment)) return Fail(Malformed("truncated comment"));
  std::span<const std::uint8_t> padding = p.Rest();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != static_cast<std::uint8_t>(i + 1)) return Fail(Malformed("padding not as expected"));
  }
  return key;
}

// ---- PEM forms read through OpenSSL ----

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes der;
  ~PemBlock() { crypto::Wipe(der); }

  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// The blanks around PEM header names and values, and at line ends.
constexpr std::string_view kPemBlanks = " \t\r";

// One line without its line feed, trailing blanks trimmed; `rest` moves past it.
std::string_view NextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line.substr(0, line.find_last_not_of(kPemBlanks) + 1);
}

// Decodes the block whose text starts just after "-----BEGIN ".
std::optional<PemBlock> DecodeBlockAt(std::string_view rest) {
  std::string_view type_line = NextLine(rest);
  if (!type_line.ends_with("-----")) return std::nullopt;
  PemBlock block;
  block.type = type_line.substr(0, type_line.size() - 5);

  // Headers ("Key: value" lines) until the first line without a colon.
  for (;;) {
    if (rest.empty()) return std::nullopt;
    std::string_view after = rest;
    std::string_view line = NextLine(after);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(Trim(line.substr(0, colon), kPemBlanks), Trim(line.substr(colon + 1), kPemBlanks));
    rest = after;
  }

  std::size_t end;
  std::size_t trailer;
  if (rest.starts_with("-----END ")) {
    end = 0;
    trailer = 9;
  } else {
    end = rest.find("\n-----END ");
    if (end == std::string_view::npos) return std::nullopt;
    trailer = end + 10;
  }
  std::string_view after_end = rest.substr(trailer);
  std::string_view end_line = NextLine(after_end);
  if (end_line != block.type + "-----") return std::nullopt;

  std::string body;
  body.reserve(end);  // never grows, so no unwiped copy of the key text is left behind
  for (char c : rest.substr(0, end)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  }
  auto der = Base64Decode(body);
  WipeString(body);
  if (!der) return std::nullopt;
  block.der = std::move(*der);
  return block;
}

// The first well-formed PEM block in the text, as the usual PEM decoders find
// it: a "-----BEGIN " at the start of a line; a malformed block is skipped.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t search = 0;
  for (;;) {
    std::size_t at;
    if (search == 0 && text.starts_with(kBegin)) {
      at = 0;
    } else {
      std::size_t nl = text.find("\n-----BEGIN ", search);
      if (nl == std::string_view::npos) return std::nullopt;
      at = nl + 1;
    }
    if (auto block = DecodeBlockAt(text.substr(at + kBegin.size()))) return block;
    search = at + 1;
  }
}

// Names the kind of a DER private key in the given structure ("type-specific"
// for the PKCS#1 / SEC 1 / DSA forms, "PrivateKeyInfo" for PKCS#8).
Result<ParsedPrivateKey> ParseDER(const PemBlock& block, const char* structure, const char* keytype) {
  EVP_PKEY* raw = nullptr;
  crypto::DecoderCtxPtr ctx(
      ossl().OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = block.der.data();
  std::size_t len = block.der.size();
  bool ok = ctx && ossl().OSSL_DECODER_from_data(ctx.get(), &data, &len) == 1;
  crypto::PkeyPtr key(raw);
  ossl().ERR_clear_error();
  if (!ok || !key) return Fail(Errorf("invalid %s", block.type.c_str()));
  if (len != 0) return Fail(Errorf("trailing data after %s", block.type.c_str()));

  ParsedPrivateKey out;
  if (ossl().EVP_PKEY_is_a(key.get(), "RSA") || ossl().EVP_PKEY_is_a(key.get(), "RSA-PSS")) {
    out.kind = kKindRSA;
  } else if (ossl().EVP_PKEY_is_a(key.get(), "EC")) {
    out.kind = kKindECDSA;
  } else if (ossl().EVP_PKEY_is_a(key.get(), "DSA")) {
    out.kind = kKindDSA;
  } else if (ossl().EVP_PKEY_is_a(key.get(), "ED25519")) {
    out.kind = kKindEd25519PKCS8;
  } else {
    return Fail(Error::New("PKCS#8 key with an unsupported algorithm"));
  }
  return out;
}

}  // namespace

ParsedPrivateKey::ParsedPrivateKey(ParsedPrivateKey&& o) noexcept : kind(std::move(o.kind)), ed25519(o.ed25519) {
  crypto::Wipe(o.ed25519);
}

ParsedPrivateKey& ParsedPrivateKey::operator=(ParsedPrivateKey&& o) noexcept {
  if (this != &o) {
    kind = std::move(o.kind);
    ed25519 = o.ed25519;
    crypto::Wipe(o.ed25519);
  }
  return *this;
}

ParsedPrivateKey::~ParsedPrivateKey() { crypto::Wipe(ed25519); }

Result<std::string> marshalEd25519PrivateKey(std::span<const std::uint8_t, 64> private_key, std::string_view comment) {
  std::span<const std::uint8_t> pub = private_key.subspan(32);
  Bytes public_blob;
  protocol::SSHWriter(public_blob).String(kEd25519).String(pub);

  std::array<std::uint8_t, 4> check{};
  ZEL_TRY(crypto::RandomBytes(check));
  Bytes priv;
  WipeOnExit wipe_priv{};
  priv.reserve(256 + comment.size());  // no reallocation, so no unwiped copy is left behind
  priv.insert(priv.end(), check.begin(), check.end());
  priv.insert(priv.end(), check.begin(), check.end());
  protocol::SSHWriter(priv).String(kEd25519).String(pub).String(private_key).String(comment);
  for (std::uint8_t i = 1; priv.size() % kBlockSize != 0; ++i) priv.push_back(i);
  wipe_priv.bytes = priv;

  Bytes blob;
  blob.reserve(kMagic.size() + 64 + public_blob.size() + priv.size());
  WipeOnExit wipe_blob{};
  protocol::SSHWriter(blob)
      .Raw(AsBytes(kMagic))
      .String("none")
      .String("none")
      .String("")
      .U32(1)
      .String(public_blob)
      .String(priv);
  wipe_blob.bytes = blob;

  std::string b64 = Base64Encode(blob);
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineWidth + 80);
  out += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  WipeString(b64);
  return out;
}

Result<ParsedPrivateKey> parsePrivateKey(std::string_view text) {
  std::optional<PemBlock> block = FirstPemBlock(text);
  if (!block) return Fail(Error::New("no key found"));
  if (block->type == kOpenSSHLabel) return ParseOpenSSH(block->der);

  const char* structure = nullptr;
  const char* keytype = nullptr;
  if (block->type == "RSA PRIVATE KEY") {
    structure = "type-specific";
    keytype = "RSA";
  } else if (block->type == "EC PRIVATE KEY") {
    structure = "type-specific";
    keytype = "EC";
  } else if (block->type == "DSA PRIVATE KEY") {
    structure = "type-specific";
    keytype = "DSA";
  } else if (block->type == "PRIVATE KEY") {
    structure = "PrivateKeyInfo";
  } else {
    return Fail(Errorf("unsupported key type \"%s\"", Printable(block->type).c_str()));
  }
  const std::string* proc = block->Header("Proc-Type");
  if ((proc != nullptr && proc->find("ENCRYPTED") != std::string::npos) || block->Header("DEK-Info") != nullptr) {
    return Fail(PassphraseProtected());
  }
  return ParseDER(*block, structure, keytype);
}

}  // namespace zel::protocol
