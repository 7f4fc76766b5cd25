/*
 * Makes, imports, checks and uses P-256 keys through OpenSSL's EVP interface. Raw bytes enter by
 * p256Public or p256FromScalar: both build a key with fromParams, then run OpenSSL's check on it
 * before returning it. publicPoint goes the other way, from key to 65 bytes, and ecdh combines a
 * private key with a peer's public one. Failures inside OpenSSL empty its error queue and come
 * back as short errors.
 */
#include "server/push/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "base/crypto.h"
#include "server/push/ossl.h"

namespace zel::server::push {
namespace {

using BnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

constexpr char kGroup[] = "prime256v1";

Error OpensslFailed(const char* what) {
  ERR_clear_error();
  return Errorf("%s failed", what);
}

// An EVP key from parameters: the group, the public point and, when given,
// the private scalar.
Result<P256Key> fromParams(std::span<const std::uint8_t> point, const BIGNUM* scalar) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (scalar != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    return Fail(OpensslFailed("P-256 key parameters"));
  }
  // The builder holds only pointers to the point and scalar until this call copies them, so both
  // must stay alive up to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return Fail(OpensslFailed("P-256 key"));
  }
  return keys::OwnKey(raw);
}

}  // namespace

Result<P256Key> generateP256() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr) return Fail(OpensslFailed("P-256 key generation"));
  return keys::OwnKey(raw);
}

Result<P256Key> p256Public(std::span<const std::uint8_t> point) {
  // One message serves a wrong length, a wrong form and a point off the curve; the cause inside
  // OpenSSL is dropped.
  const Error bad = Error::New("not a P-256 public key");
  // Only the uncompressed form: the Push API gives no other, and the
  // rest of the checks are OpenSSL's full public-key check.
  if (point.size() != kP256PointSize || point[0] != 0x04) return Fail(bad);
  auto key = fromParams(point, nullptr);
  if (!key) return Fail(bad);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail(bad);
  }
  return key;
}

Result<P256Key> p256FromScalar(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point) {
  const Error bad = Error::New("not a P-256 key pair");
  if (scalar.size() != 32 || point.size() != kP256PointSize) return Fail(bad);
  // BnPtr frees with BN_clear_free, so this copy of the private scalar is zeroed when it goes.
  BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!d) return Fail(OpensslFailed("P-256 private key"));
  auto key = fromParams(point, d.get());
  if (!key) return Fail(bad);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  // Unlike the public check, this also confirms that the scalar yields the given point, so a valid
  // scalar beside another key's point is refused.
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail(bad);
  }
  return key;
}

Result<Bytes> publicPoint(const P256Key& key) {
  char group[32] = {};
  std::size_t group_len = 0;
  // The curve's name is compared exactly, so a key on another curve, P-384 for instance, stops
  // here before its point is read.
  if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1 ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::strcmp(group, kGroup) != 0) {
    ERR_clear_error();
    return Fail(Error::New("not a P-256 key"));
  }
  Bytes point(kP256PointSize);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) != 1 ||
      n != kP256PointSize || point[0] != 0x04) {
    ERR_clear_error();
    return Fail(Error::New("P-256 key without an uncompressed public point"));
  }
  return point;
}

// own must hold its private half. The caller owns the returned secret; encryptWith moves it into a
// Secret for wiping.
Result<Bytes> ecdh(const P256Key& own, const P256Key& peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes secret(32);
  // Goes in as the room in the buffer and comes back as the bytes written, which must still be 32.
  std::size_t n = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    crypto::Wipe(secret);
    return Fail(OpensslFailed("ECDH"));
  }
  return secret;
}

}  // namespace zel::server::push
