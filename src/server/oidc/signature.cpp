// VerifySignature (jwk.h): the three signature schemes an ID token may use.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "server/oidc/jwk.h"

namespace zel::server::oidc {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

bool DigestVerify(EVP_PKEY* key, const char* digest, std::string_view input, std::span<const std::uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// JWS writes an ECDSA signature as r and s, 32 bytes each; libcrypto reads
// the DER form.
bool P256Verify(EVP_PKEY* key, std::string_view input, std::span<const std::uint8_t> sig) {
  if (sig.size() != 64) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  if (!es || r == nullptr || s == nullptr || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  return DigestVerify(key, "SHA256", input, {der, static_cast<std::size_t>(len)});
}

}  // namespace

bool VerifySignature(const Jwk& key, Alg alg, std::string_view input, std::span<const std::uint8_t> signature) {
  if (!Fits(key, alg)) return false;
  EVP_PKEY* k = key.key.get();
  switch (alg) {
    case Alg::kRS256:
      // PKCS#1 v1.5 is libcrypto's default padding for RSA; the size check
      // refuses short signatures some decoders would pad out.
      return static_cast<int>(signature.size()) == EVP_PKEY_get_size(k) && DigestVerify(k, "SHA256", input, signature);
    case Alg::kES256:
      return P256Verify(k, input, signature);
    case Alg::kEdDSA:
      return signature.size() == 64 && DigestVerify(k, nullptr, input, signature);
  }
  return false;
}

}  // namespace zel::server::oidc
