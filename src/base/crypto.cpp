#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/openssl.h"

namespace zel::crypto {
namespace {

Error OpensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) { return HexEncode(Sha256(data)); }

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(OpensslError("random source"));
  return {};
}

Ed25519KeyPair::~Ed25519KeyPair() { Wipe(private_key); }

Result<std::array<std::uint8_t, 32>> Ed25519PublicFromSeed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail(OpensslError("ed25519 key"));
  std::array<std::uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Fail(OpensslError("ed25519 public key"));
  }
  return pub;
}

Result<Ed25519KeyPair> GenerateEd25519() {
  Ed25519KeyPair kp;
  std::span<std::uint8_t, 32> seed(kp.private_key.data(), 32);
  if (auto r = RandomBytes(seed); !r) return Fail(r.error());
  auto pub = Ed25519PublicFromSeed(seed);
  if (!pub) return Fail(pub.error());
  kp.public_key = *pub;
  std::copy(pub->begin(), pub->end(), kp.private_key.begin() + 32);
  return kp;
}

Result<std::array<std::uint8_t, 64>> Ed25519Sign(std::span<const std::uint8_t, 64> private_key,
                                                 std::span<const std::uint8_t> message) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  if (!key) return Fail(OpensslError("ed25519 key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    return Fail(OpensslError("ed25519 sign"));
  }
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

void Wipe(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace zel::crypto
