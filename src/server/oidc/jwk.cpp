/*
 * Turns the JSON keys a provider publishes into libcrypto public keys and matches them to
 * signature algorithms. ParseJwkSet hands each member to ParseJwk, which turns away keys marked
 * for another use, lets the builder for the key's kty read and check its numbers, and then
 * compares the type with the key's own alg. RSA and P-256 keys are built through FromParams, while
 * Ed25519 is loaded from raw bytes. Fits later applies the same pairing of algorithm and type to a
 * token.
 */
#include "server/oidc/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "json/reader.h"
#include "server/oidc/base64url.h"

namespace zel::server::oidc {
namespace {

// Deleters for the unique_ptr aliases below: each libcrypto type has its own free function, and
// the early returns rely on these to release what was built so far.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, BldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Takes over the caller's reference. The deleter is stored in the shared_ptr, so users of Jwk get
// by with the forward declaration in jwk.h.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

// Empties this thread's OpenSSL error queue, where entries left by a failed call could later be
// taken for the failure of an unrelated one.
Error KeyError(std::string_view what) {
  ERR_clear_error();
  return Errorf("key: %.*s", static_cast<int>(what.size()), what.data());
}

// A base64url member of the key; `size` fixes its length when not zero.
Result<Bytes> Member(const json::Value& jwk, const char* name, std::size_t size = 0) {
  const json::Value* v = jwk.Find(name);
  if (v == nullptr || !v->IsString()) return Fail(KeyError(std::string(name) + " missing"));
  auto bytes = Base64UrlDecode(v->AsString());
  // A fixed size is exact: a 32-byte coordinate sent as 31 bytes, its leading zero dropped, is
  // malformed and is not padded.
  if (!bytes || bytes->empty() || (size != 0 && bytes->size() != size)) {
    return Fail(KeyError(std::string(name) + " malformed"));
  }
  return std::move(*bytes);
}

// The view leads into `jwk` and lives no longer than it. A missing member gives nullopt, which
// compares unequal to any text, so the crv and kty tests refuse it without a separate check.
std::optional<std::string_view> Text(const json::Value& jwk, const char* name) {
  const json::Value* v = jwk.Find(name);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return std::string_view(v->AsString());
}

// The builder keeps references to the numbers and buffers pushed into it, so the caller's must
// stay alive until this returns. Null results of the two allocations are caught in the one
// condition below, before either is used.
Result<std::shared_ptr<evp_pkey_st>> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(KeyError("not accepted by libcrypto"));
  }
  return Own(k);
}

Result<std::shared_ptr<evp_pkey_st>> RsaKey(const json::Value& jwk) {
  ZEL_TRY_ASSIGN(Bytes n_bytes, Member(jwk, "n"));
  ZEL_TRY_ASSIGN(Bytes e_bytes, Member(jwk, "e"));
  BnPtr n(BN_bin2bn(n_bytes.data(), static_cast<int>(n_bytes.size()), nullptr));
  BnPtr e(BN_bin2bn(e_bytes.data(), static_cast<int>(e_bytes.size()), nullptr));
  if (!n || !e) return Fail(KeyError("out of memory"));
  int bits = BN_num_bits(n.get());
  // Counts the bits of the number, not of its encoding: 257 bytes that start with a zero byte and
  // then a set top bit are still 2048 bits.
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return Fail(KeyError("RSA modulus size"));
  // An even exponent or 1 cannot serve RSA. 3 (2 bits) and 65537 (17 bits) pass; the upper limit
  // bounds the cost of a check.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 32) {
    return Fail(KeyError("RSA exponent"));
  }
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return Fail(KeyError("out of memory"));
  }
  return FromParams("RSA", bld.get());
}

Result<std::shared_ptr<evp_pkey_st>> P256Key(const json::Value& jwk) {
  if (Text(jwk, "crv") != "P-256") return Fail(KeyError("curve not accepted"));
  ZEL_TRY_ASSIGN(Bytes x, Member(jwk, "x", 32));
  ZEL_TRY_ASSIGN(Bytes y, Member(jwk, "y", 32));
  // The uncompressed point form: 0x04, then x, then y, 65 bytes in all. Nothing separates the
  // coordinates, which is why both had to be exactly 32 bytes.
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  BldPtr bld(OSSL_PARAM_BLD_new());
  // "prime256v1" is OpenSSL's name for the curve JWK calls "P-256".
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return Fail(KeyError("out of memory"));
  }
  ZEL_TRY_ASSIGN(auto key, FromParams("EC", bld.get()));
  // Reading the point checks it already; the full check says so in one
  // place rather than leaning on how the decoder happens to work.
  CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return Fail(KeyError("point not on the curve"));
  return key;
}

// An Ed25519 public key is its 32 bytes as they stand, so no parameters are built for it.
Result<std::shared_ptr<evp_pkey_st>> Ed25519Key(const json::Value& jwk) {
  if (Text(jwk, "crv") != "Ed25519") return Fail(KeyError("curve not accepted"));
  ZEL_TRY_ASSIGN(Bytes x, Member(jwk, "x", 32));
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, x.data(), x.size());
  if (k == nullptr) return Fail(KeyError("not accepted by libcrypto"));
  return Own(k);
}

// Each algorithm has one key type, so comparing types is enough to keep a key from being used
// under a foreign algorithm. A new Alg needs a case here, or it would count as RSA.
KeyType TypeOf(Alg alg) {
  switch (alg) {
    case Alg::kRS256:
      return KeyType::kRsa;
    case Alg::kES256:
      return KeyType::kP256;
    case Alg::kEdDSA:
      return KeyType::kEd25519;
  }
  return KeyType::kRsa;
}

}  // namespace

Result<Jwk> ParseJwk(const json::Value& jwk) {
  if (!jwk.IsObject()) return Fail(KeyError("not an object"));
  Jwk out;
  if (const json::Value* kid = jwk.Find("kid")) {
    if (!kid->IsString()) return Fail(KeyError("kid malformed"));
    out.kid = kid->AsString();
  }
  if (const json::Value* use = jwk.Find("use"); use != nullptr && !(use->IsString() && use->AsString() == "sig")) {
    return Fail(KeyError("not a signing key"));
  }
  if (const json::Value* ops = jwk.Find("key_ops")) {
    bool verify = ops->IsArray() && std::ranges::any_of(ops->AsArray(), [](const json::Value& op) {
                    return op.IsString() && op.AsString() == "verify";
                  });
    if (!verify) return Fail(KeyError("not a verifying key"));
  }
  if (const json::Value* alg = jwk.Find("alg")) {
    // An alg that is not a text ends up as nullopt like an unknown name, and both are refused. A
    // key without the member keeps an empty out.alg and is tied to its type alone.
    out.alg = alg->IsString() ? AlgFromName(alg->AsString()) : std::nullopt;
    if (!out.alg) return Fail(KeyError("algorithm not accepted"));
  }
  std::optional<std::string_view> kty = Text(jwk, "kty");
  // Starts as the failure, so a missing or unknown kty needs no branch of its own.
  Result<std::shared_ptr<evp_pkey_st>> key = Fail(KeyError("type not accepted"));
  if (kty == "RSA") {
    out.type = KeyType::kRsa;
    key = RsaKey(jwk);
  } else if (kty == "EC") {
    out.type = KeyType::kP256;
    key = P256Key(jwk);
  } else if (kty == "OKP") {
    out.type = KeyType::kEd25519;
    key = Ed25519Key(jwk);
  }
  if (!key) return Fail(key.error());
  // Refuses, for example, an RSA key that claims ES256.
  if (out.alg && TypeOf(*out.alg) != out.type) return Fail(KeyError("algorithm does not fit the type"));
  out.key = std::move(*key);
  return out;
}

Result<std::vector<Jwk>> ParseJwkSet(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error().Wrap("key set"));
  const json::Value* keys = doc->Find("keys");
  if (keys == nullptr || !keys->IsArray()) return Fail(Error::New("key set: no \"keys\" array"));
  // Counts unusable members too, and comes before any key is loaded, so it bounds the work of one
  // set.
  if (keys->AsArray().size() > kMaxKeysInSet) return Fail(Errorf("key set: more than %zu keys", kMaxKeysInSet));
  std::vector<Jwk> out;
  // Order and duplicate kids are kept. If no member is usable the result is an empty vector, not
  // an error.
  for (const json::Value& k : keys->AsArray()) {
    if (auto key = ParseJwk(k)) out.push_back(std::move(*key));
  }
  return out;
}

// A default-made Jwk has type kRsa but a null key, so the pointer is tested first.
bool Fits(const Jwk& key, Alg alg) { return key.key && key.type == TypeOf(alg) && (!key.alg || *key.alg == alg); }

}  // namespace zel::server::oidc
