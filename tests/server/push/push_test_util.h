#pragma once
// The browser's and the push service's side of a push, for tests: reading
// an aes128gcm body with the subscriber's private key and auth secret, and
// checking a VAPID Authorization header. Written apart from the sender's
// code (HKDF from HMAC here, EVP's KDF there), so that both agreeing means
// something.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/reader.h"
#include "server/push/base64url.h"
#include "server/push/p256.h"

namespace zel::server::push::testing {

// HKDF-SHA-256 for outputs of one block (all Web Push needs).
inline Bytes Hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, Bytes info, std::size_t len) {
  auto prk = crypto::HmacSha256(salt, ikm);
  info.push_back(0x01);
  auto okm = crypto::HmacSha256(prk, info);
  return Bytes(okm.begin(), okm.begin() + len);
}

inline Bytes Label(std::string_view s, std::span<const std::uint8_t> tail = {}) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

struct Decrypted {
  std::string plaintext;
  std::uint32_t record_size = 0;
  Bytes sender_key;  // keyid: the ephemeral public key
  Bytes salt;
};

// The plaintext of a single-record body, or an error saying what is wrong.
inline Result<Decrypted> Decrypt(std::span<const std::uint8_t> body, const P256Key& ua_private,
                                 std::span<const std::uint8_t> auth) {
  if (body.size() < 21) return Fail(Error::New("short header"));
  Decrypted d;
  d.salt.assign(body.begin(), body.begin() + 16);
  d.record_size = (std::uint32_t{body[16]} << 24) | (body[17] << 16) | (body[18] << 8) | body[19];
  std::size_t idlen = body[20];
  if (body.size() < 21 + idlen + 16) return Fail(Error::New("short body"));
  d.sender_key.assign(body.begin() + 21, body.begin() + 21 + static_cast<long>(idlen));
  auto record = body.subspan(21 + idlen);
  if (record.size() > d.record_size) return Fail(Error::New("more than one record"));

  ZEL_TRY_ASSIGN(auto sender, p256Public(d.sender_key));
  ZEL_TRY_ASSIGN(Bytes ua_public, publicPoint(ua_private));
  ZEL_TRY_ASSIGN(Bytes shared, ecdh(ua_private, sender));
  Bytes key_tail = ua_public;
  key_tail.insert(key_tail.end(), d.sender_key.begin(), d.sender_key.end());
  Bytes ikm = Hkdf(auth, shared, Label("WebPush: info", key_tail), 32);
  Bytes cek = Hkdf(d.salt, ikm, Label("Content-Encoding: aes128gcm"), 16);
  Bytes nonce = Hkdf(d.salt, ikm, Label("Content-Encoding: nonce"), 12);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t n = record.size() - 16;
  Bytes plain(n + 16);
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, cek.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, record.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(record.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
    ERR_clear_error();
    return Fail(Error::New("authentication tag does not match"));
  }
  plain.resize(static_cast<std::size_t>(len + fin));
  // The last record ends in 0x02 and then only zeros (RFC 8188 section 2).
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  if (plain.empty() || plain.back() != 0x02) return Fail(Error::New("no last-record delimiter"));
  plain.pop_back();
  d.plaintext.assign(plain.begin(), plain.end());
  return d;
}

struct Vapid {
  json::Value header, claims;
  std::string key;  // k=, base64url
};

// The JWT's header and claims when `authorization` is "vapid t=JWT, k=KEY"
// and the JWT carries a valid ES256 signature by KEY.
inline Result<Vapid> VerifyVapid(std::string_view authorization) {
  constexpr std::string_view kPrefix = "vapid t=";
  if (!authorization.starts_with(kPrefix)) return Fail(Error::New("not a vapid header"));
  auto comma = authorization.find(", k=");
  if (comma == std::string_view::npos) return Fail(Error::New("no k="));
  std::string_view jwt = authorization.substr(kPrefix.size(), comma - kPrefix.size());
  Vapid v;
  v.key = std::string(authorization.substr(comma + 4));
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return Fail(Error::New("not a JWS"));
  ZEL_TRY_ASSIGN(Bytes header, fromBase64url(jwt.substr(0, dot1)));
  ZEL_TRY_ASSIGN(Bytes claims, fromBase64url(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  ZEL_TRY_ASSIGN(Bytes sig, fromBase64url(jwt.substr(dot2 + 1)));
  ZEL_TRY_ASSIGN(v.header, json::Parse(AsText(header)));
  ZEL_TRY_ASSIGN(v.claims, json::Parse(AsText(claims)));
  ZEL_TRY_ASSIGN(Bytes point, fromBase64url(v.key));
  ZEL_TRY_ASSIGN(auto pub, p256Public(point));
  if (sig.size() != 64) return Fail(Error::New("signature is not 64 bytes"));

  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  ECDSA_SIG_set0(es.get(), BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string_view input = jwt.substr(0, dot2);
  bool ok = der_len > 0 && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  if (!ok) return Fail(Error::New("bad signature"));
  return v;
}

}  // namespace zel::server::push::testing
