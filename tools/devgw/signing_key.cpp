/*
 * Creates or loads an OpenSSL private key, derives its published public form and id, and signs
 * texts with it. Generate and Load both end in From, which accepts only the two supported kinds
 * and fills in the type, public bytes and id together, so a key that was returned successfully has
 * them all. Sign then picks its algorithm by that type. Copies of a key share one OpenSSL object
 * through the shared pointer.
 */
#include "devgw/signing_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "base/crypto.h"
#include "base/fs.h"

namespace zel::devgw {
namespace {

// Takes over the caller's reference; the last copy to go frees the key.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

}  // namespace

Result<SigningKey> SigningKey::Generate(std::string_view key_type) {
  EVP_PKEY* k = nullptr;
  if (key_type == "ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == "p256") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    return Fail(Errorf("unknown signing key type %.*s", static_cast<int>(key_type.size()), key_type.data()));
  }
  if (k == nullptr) return Fail(Error::New("generate signing key failed"));
  return From(Own(k));
}

Result<SigningKey> SigningKey::Load(const std::string& path) {
  // The e flag (close-on-exec) keeps the open key file out of programs started meanwhile.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return Fail(Errorf("open %s: cannot read", path.c_str()));
  // With no callback and no passphrase given, OpenSSL's default prompts on the terminal if the PEM
  // is encrypted.
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr) return Fail(Errorf("%s: not a PEM private key", path.c_str()));
  return From(Own(k));
}

Result<SigningKey> SigningKey::From(std::shared_ptr<evp_pkey_st> key) {
  SigningKey s;
  s.key_ = std::move(key);
  EVP_PKEY* k = s.key_.get();
  if (EVP_PKEY_is_a(k, "ED25519")) {
    s.type_ = "ed25519";
    s.public_.resize(32);
    std::size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(k, s.public_.data(), &len) != 1 || len != 32) {
      return Fail(Error::New("read Ed25519 public key failed"));
    }
  } else if (EVP_PKEY_is_a(k, "EC")) {
    char curve[64] = {0};
    std::size_t clen = 0;
    // prime256v1 is OpenSSL's name for P-256; keys on other curves are refused.
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &clen) != 1 ||
        std::string_view(curve) != "prime256v1") {
      return Fail(Error::New("EC signing key is not on P-256"));
    }
    s.type_ = "p256";
    if (EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) != 1) {
      return Fail(Error::New("set point format failed"));
    }
    // The point in the format set above (the "encoded" form is always uncompressed).
    s.public_.resize(65);
    // The buffer has room for an uncompressed point, 1 + 32 + 32 = 65 bytes. The compressed form
    // is a sign byte and the x coordinate, 1 + 32 = 33, and any other length is an error.
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, s.public_.data(), s.public_.size(), &len) != 1 ||
        len != 33) {
      return Fail(Error::New("read P-256 public key failed"));
    }
    s.public_.resize(33);
  } else {
    return Fail(Error::New("signing key must be Ed25519 or P-256"));
  }
  // Hashed over the published form, so changing the point format would change the id of every
  // P-256 key.
  s.key_id_ = crypto::Sha256Hex(s.public_);
  return s;
}

Result<void> SigningKey::Save(const std::string& path) const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Fail(Error::New("out of memory"));
  std::string pem;
  if (PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied before BIO_free. If encoding failed, pem stays
    // empty and is caught below.
    pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  if (pem.empty()) return Fail(Error::New("encode signing key failed"));
  // The result is held back so that the private key text is wiped from memory whether or not the
  // write succeeded.
  auto r = WriteFileAtomic(path, pem, 0600);
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(pem.data()), pem.size()});
  return r;
}

Result<Bytes> SigningKey::Sign(std::string_view canonical) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Fail(Error::New("out of memory"));
  Bytes sig;
  bool ok = false;
  if (type_ == "ed25519") {
    // The digest itself is the message given to Ed25519, so a verifier has to hash the text first
    // as well.
    crypto::Sha256Digest digest = crypto::Sha256(AsBytes(canonical));
    std::size_t len = 64;
    sig.resize(64);
    // Ed25519 takes no separate digest, hence the null one, and works only through the one-shot
    // call.
    ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestSign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1 && len == 64;
  } else {
    std::size_t len = 0;
    // The Final call without a buffer only yields the maximum length. A DER signature varies in
    // size, so sig is made that large (72 bytes for P-256) and then cut to what was written, for
    // instance 70.
    ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
         EVP_DigestSignUpdate(ctx, canonical.data(), canonical.size()) == 1 &&
         EVP_DigestSignFinal(ctx, nullptr, &len) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSignFinal(ctx, sig.data(), &len) == 1;
      sig.resize(len);
    }
  }
  // Both branches record failure in ok rather than returning, so the context is freed here on each
  // path.
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(Error::New("sign failed"));
  return sig;
}

}  // namespace zel::devgw
