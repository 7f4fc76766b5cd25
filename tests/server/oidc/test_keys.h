#pragma once
// Signing keys made for a test, their public JWKs and tokens signed with
// them, all through libcrypto directly so that nothing here shares code with
// the verifier it tests.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "json/value.h"
#include "json/writer.h"
#include "server/oidc/base64url.h"

namespace zel::server::oidc::test {

inline std::string Json(const json::Value& v) { return *json::Write(v); }

class TestKey {
 public:
  // kty "RSA" (2048 bits), "EC" (P-256) or "OKP" (Ed25519); alg is what the
  // token header says by default.
  static TestKey Rsa(std::string kid, unsigned bits = 2048) {
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "RS256", std::move(kid));
  }
  static TestKey P256(std::string kid) {
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "ES256", std::move(kid));
  }
  static TestKey Ed25519(std::string kid) {
    return TestKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "EdDSA", std::move(kid));
  }

  const std::string& kid() const { return kid_; }
  const std::string& alg() const { return alg_; }

  // The public JWK, without "alg" and "use" (add them where a test needs).
  json::Object Jwk() const {
    json::Object o{{"kid", kid_}};
    if (alg_ == "RS256") {
      o["kty"] = "RSA";
      o["n"] = Base64UrlEncode(Bn(OSSL_PKEY_PARAM_RSA_N));
      o["e"] = Base64UrlEncode(Bn(OSSL_PKEY_PARAM_RSA_E));
    } else if (alg_ == "ES256") {
      unsigned char pt[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt, sizeof pt, &len);
      o["kty"] = "EC";
      o["crv"] = "P-256";
      o["x"] = Base64UrlEncode(std::span<const std::uint8_t>(pt + 1, 32));
      o["y"] = Base64UrlEncode(std::span<const std::uint8_t>(pt + 33, 32));
    } else {
      std::uint8_t x[32];
      size_t len = sizeof x;
      EVP_PKEY_get_raw_public_key(key_.get(), x, &len);
      o["kty"] = "OKP";
      o["crv"] = "Ed25519";
      o["x"] = Base64UrlEncode(x);
    }
    return o;
  }

  // The raw JWS signature of `input` (r||s for ES256).
  Bytes SignRaw(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const char* md = alg_ == "EdDSA" ? nullptr : "SHA256";
    EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, key_.get(), nullptr);
    size_t len = 0;
    auto in = AsBytes(input);
    EVP_DigestSign(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes sig(len);
    EVP_DigestSign(ctx.get(), sig.data(), &len, in.data(), in.size());
    sig.resize(len);
    if (alg_ != "ES256") return sig;
    const unsigned char* p = sig.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    Bytes raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(es), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), raw.data() + 32, 32);
    ECDSA_SIG_free(es);
    return raw;
  }

  // A compact token of `claims`, its header {"alg","kid","typ"} with
  // `header` members merged over it (a null member is removed).
  std::string Sign(const json::Object& claims, const json::Object& header = {}) const {
    json::Object h{{"alg", alg_}, {"kid", kid_}, {"typ", "JWT"}};
    for (const auto& [k, v] : header) {
      if (v.IsNull()) {
        h.erase(k);
      } else {
        h[k] = v;
      }
    }
    std::string input = Base64UrlEncode(Json(h)) + "." + Base64UrlEncode(Json(claims));
    return input + "." + Base64UrlEncode(SignRaw(input));
  }

 private:
  TestKey(EVP_PKEY* k, std::string alg, std::string kid)
      : key_(k, EVP_PKEY_free), alg_(std::move(alg)), kid_(std::move(kid)) {}

  Bytes Bn(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }

  std::shared_ptr<EVP_PKEY> key_;
  std::string alg_, kid_;
};

// {"keys":[...]} of these keys' JWKs.
inline std::string JwkSet(std::initializer_list<json::Object> jwks) {
  json::Array keys(jwks.begin(), jwks.end());
  return Json(json::Object{{"keys", std::move(keys)}});
}

}  // namespace zel::server::oidc::test
