/*
 * Keeps a P-256 key pair and makes the Authorization value for a push from it. Generate and Load
 * both end in from, which derives the public point, so a VapidKey is not built without its public
 * half. Authorization puts the claims behind a fixed header, has sign cover that text and appends
 * the signature and the public key.
 */
#include "server/push/vapid.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "json/writer.h"
#include "server/push/base64url.h"
#include "server/push/ossl.h"
#include "server/push/p256.h"

namespace zel::server::push {
namespace {

// {"alg":"ES256","typ":"JWT"}, written once.
constexpr std::string_view kJwtHeader = "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9";

}  // namespace

Result<VapidKey> VapidKey::from(keys::PrivateKey key) {
  // Taken while key is still whole; the next line moves it away.
  ZEL_TRY_ASSIGN(Bytes pub, publicPoint(key));
  return VapidKey(std::move(key), std::move(pub));
}

Result<VapidKey> VapidKey::Generate() {
  ZEL_TRY_ASSIGN(auto key, generateP256());
  return from(std::move(key));
}

Result<VapidKey> VapidKey::Load(const std::string& path) {
  ZEL_TRY_ASSIGN(auto key, keys::LoadPrivateKey(path));
  auto k = from(std::move(key));
  // The error from from() knows no file, so the path is added here; one from LoadPrivateKey is
  // passed on as it came.
  if (!k) return Fail(k.error().Wrap(path));
  return k;
}

Result<void> VapidKey::Save(const std::string& path) const { return keys::SavePrivateKey(path, key_); }

std::string VapidKey::ApplicationServerKey() const { return base64url(public_); }

Result<Bytes> VapidKey::sign(std::string_view input) const {
  OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence, and for each number 2
  // plus up to 33.
  unsigned char der[80];
  // Goes in as the room in der and comes back as the length written.
  std::size_t der_len = sizeof der;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), der, &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    // OpenSSL keeps errors in a queue per thread; left there, they could be taken for the failure
    // of a later call.
    ERR_clear_error();
    return Fail(Error::New("ES256 signing failed"));
  }
  // JWS writes the two numbers side by side, not as DER (RFC 7518 section 3.4).
  const unsigned char* p = der;
  // d2i moves the pointer it is given, hence p beside the array.
  OsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  Bytes raw(64);
  // DER drops leading zero bytes, so a number may be shorter than 32. The padding puts them back:
  // a 31-byte r is written as one zero byte and its 31, and s still starts at byte 32.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    ERR_clear_error();
    return Fail(Error::New("ES256 signature encoding failed"));
  }
  return raw;
}

Result<std::string> VapidKey::Authorization(std::string_view audience, std::string_view subject,
                                            const Time& now) const {
  ZEL_TRY(CheckSubject(subject));
  const std::int64_t exp = now.Unix() + std::chrono::seconds(kVapidLifetime).count();
  // A Unix time in seconds is exactly a double, and the writer prints it
  // as plain digits.
  json::Object claims{{"aud", std::string(audience)}, {"exp", static_cast<double>(exp)}, {"sub", std::string(subject)}};
  ZEL_TRY_ASSIGN(std::string body, json::Write(claims));
  // The same string is signed and sent, so the signature covers the very bytes the push service
  // reads.
  std::string input = std::string(kJwtHeader) + "." + base64url(AsBytes(body));
  ZEL_TRY_ASSIGN(Bytes sig, sign(input));
  return "vapid t=" + input + "." + base64url(sig) + ", k=" + ApplicationServerKey();
}

Result<void> CheckSubject(std::string_view subject) {
  const Error bad = Error::New("the push contact must be a mailto: or https: address");
  if (subject.size() > 256) return Fail(bad);
  for (char c : subject) {
    // A byte of 0x80 or more fails whether char is signed or not: it is either negative, and so
    // below 0x20, or above 0x7f.
    if (c <= 0x20 || c >= 0x7f) return Fail(bad);
  }
  // 7 and 8 are the lengths of the two prefixes, so a bare prefix with nothing behind it is
  // refused.
  if (subject.starts_with("mailto:") && subject.size() > 7) return {};
  if (subject.starts_with("https://") && subject.size() > 8) return {};
  return Fail(bad);
}

}  // namespace zel::server::push
