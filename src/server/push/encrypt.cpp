/*
 * Builds the complete encrypted body of one push message. Encrypt draws an ephemeral key pair and
 * a random salt and hands them to encryptWith, which uses no randomness of its own. That runs ECDH
 * against the subscriber's point, three HKDF calls that end in a content key and a nonce, then one
 * AES-128-GCM pass placed behind the plain header. Derived keys sit in Secret objects, so an early
 * return still wipes them.
 */
#include "server/push/encrypt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string_view>

#include "base/crypto.h"
#include "server/push/ossl.h"
#include "server/push/p256.h"

namespace zel::server::push {
namespace {

using KdfPtr = OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Wipes its bytes when it goes: every intermediate key of the derivation.
struct Secret {
  Bytes b;
  explicit Secret(std::size_t n = 0) : b(n) {}
  explicit Secret(Bytes v) : b(std::move(v)) {}
  ~Secret() { crypto::Wipe(b); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

// Empties this thread's OpenSSL error queue, so that a later, unrelated call on the thread does
// not find this failure in it.
Error OpensslFailed(const char* what) {
  ERR_clear_error();
  return Errorf("%s failed", what);
}

// HKDF-SHA-256, extract then expand (RFC 5869).
Result<void> hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return Fail(OpensslFailed("HKDF"));
  char digest[] = "SHA256";
  auto octets = [](const char* name, std::span<const std::uint8_t> b) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(b.data()), b.size());
  };
  // Size 0 makes OpenSSL measure the string itself. No mode is set, so HKDF runs its default,
  // extract and expand in one call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         octets(OSSL_KDF_PARAM_SALT, salt), octets(OSSL_KDF_PARAM_KEY, ikm),
                         octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(OpensslFailed("HKDF"));
  return {};
}

// The label, one zero byte, then the tail. For "WebPush: info" with both public points that is 13
// + 1 + 65 + 65 = 144 bytes.
Bytes infoOf(std::string_view label, std::span<const std::uint8_t> tail = {}) {
  Bytes info(label.begin(), label.end());
  info.push_back(0);
  info.insert(info.end(), tail.begin(), tail.end());
  return info;
}

}  // namespace

Result<Bytes> Encrypt(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> p256dh,
                      std::span<const std::uint8_t> auth_secret) {
  if (payload.size() > kMaxPayload) return Fail(Error::Fixed(ErrPayloadTooLarge));
  ZEL_TRY_ASSIGN(auto ephemeral, generateP256());
  std::array<std::uint8_t, 16> salt{};
  ZEL_TRY(crypto::RandomBytes(salt));
  return encryptWith(payload, p256dh, auth_secret, ephemeral, salt);
}

// The output depends on the arguments alone. Two different payloads under the same ephemeral key,
// salt and subscriber would share one content key and nonce, which breaks GCM, so key and salt
// must be fresh for each message.
Result<Bytes> encryptWith(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> p256dh,
                          std::span<const std::uint8_t> auth_secret, const P256Key& ephemeral,
                          std::span<const std::uint8_t, 16> salt) {
  if (payload.size() > kMaxPayload) return Fail(Error::Fixed(ErrPayloadTooLarge));
  if (auth_secret.size() != kAuthSecretSize) return Fail(Error::New("the auth secret is not 16 bytes"));
  ZEL_TRY_ASSIGN_WRAP(auto ua, p256Public(p256dh), "subscription key");
  ZEL_TRY_ASSIGN(Bytes as_public, publicPoint(ephemeral));

  // RFC 8291 section 3.4: the shared secret and the auth secret give the
  // input keying material, which the record's salt turns into the content
  // key and the nonce (RFC 8188 section 2.2).
  ZEL_TRY_ASSIGN(auto shared, ecdh(ephemeral, ua));
  Secret ecdh_secret(std::move(shared));
  // The subscriber's point goes first, the sender's second. The receiver derives from the same
  // order, and swapping them yields another key.
  Bytes key_tail(p256dh.begin(), p256dh.end());
  key_tail.insert(key_tail.end(), as_public.begin(), as_public.end());
  Secret ikm(32);
  ZEL_TRY(hkdf(auth_secret, ecdh_secret.b, infoOf("WebPush: info", key_tail), ikm.b));
  Secret cek(16), nonce(12);
  ZEL_TRY(hkdf(salt, ikm.b, infoOf("Content-Encoding: aes128gcm"), cek.b));
  ZEL_TRY(hkdf(salt, ikm.b, infoOf("Content-Encoding: nonce"), nonce.b));

  Bytes body;
  body.reserve(kHeaderSize + payload.size() + 1 + kTagSize);
  body.insert(body.end(), salt.begin(), salt.end());
  // Big-endian: 4096 goes out as 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(kRecordSize >> shift));
  body.push_back(static_cast<std::uint8_t>(as_public.size()));
  body.insert(body.end(), as_public.begin(), as_public.end());

  // One record, and so the last: the payload, then the delimiter 0x02 and no
  // padding.
  Secret plain(Bytes(payload.begin(), payload.end()));
  plain.b.push_back(0x02);
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // With a 10-byte payload the header ends at 86, and the body grows by 11 + 16 to 113 bytes,
  // exactly what was reserved.
  std::size_t at = body.size();
  body.resize(at + plain.b.size() + kTagSize);
  int n = 0, fin = 0;
  // The tag exists only after EncryptFinal, so it is fetched last and lands right behind the
  // ciphertext. GCM adds no padding, so ciphertext and plaintext must be equally long.
  if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), cek.b.data(), nonce.b.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body.data() + at, &n, plain.b.data(), static_cast<int>(plain.b.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body.data() + at + n, &fin) != 1 ||
      static_cast<std::size_t>(n) + static_cast<std::size_t>(fin) != plain.b.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          body.data() + at + plain.b.size()) != 1) {
    return Fail(OpensslFailed("AES-128-GCM"));
  }
  return body;
}

}  // namespace zel::server::push
