/*
 * Turns a COSE_Key map into an OpenSSL public key and verifies signatures with it. Parse decodes
 * stored bytes and hands the map to FromCbor, which reads the labels, picks one of two supported
 * combinations and builds the key. Refusals while building carry Check::kKey, whereas Verify
 * answers only true or false. Code here that calls OpenSSL clears its error queue after a failure,
 * because that queue belongs to the thread and leftovers could be taken for the error of a later,
 * unrelated call.
 */
#include "server/webauthn/cose_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "server/webauthn/cbor.h"
#include "server/webauthn/refuse.h"

namespace zel::server::webauthn {
namespace {

// COSE labels and values (IANA "COSE Key Common Parameters", "COSE Key Type
// Parameters", "COSE Elliptic Curves").
constexpr std::int64_t kLabelKty = 1, kLabelAlg = 3, kLabelCrv = -1, kLabelX = -2, kLabelY = -3, kLabelD = -4;
constexpr std::int64_t kKtyOkp = 1, kKtyEc2 = 2;
constexpr std::int64_t kCrvP256 = 1, kCrvEd25519 = 6;

// The P-256 field prime, big-endian: coordinates must lie below it.
constexpr std::array<std::uint8_t, 32> kP256Prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// For big-endian numbers of equal length, byte order is numeric order; Coordinate ensures the 32
// bytes this relies on. The prime itself is not below and is refused.
bool BelowPrime(std::span<const std::uint8_t> v) {
  return std::lexicographical_compare(v.begin(), v.end(), kP256Prime.begin(), kP256Prime.end());
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A missing label needs no test of its own: MapFind gives nullptr, CborInt turns that into
// nullopt, and the error names the label.
Result<std::int64_t> IntLabel(const cbor_item_t* map, std::int64_t label, const char* name) {
  auto v = MapFind(map, label);
  if (!v) return Fail(Refuse(Check::kKey, std::string("COSE key: ") + v.error().Text()));
  auto i = CborInt(*v);
  if (!i) return Fail(Refuse(Check::kKey, std::string("COSE key without an integer ") + name));
  return *i;
}

// The span points into the decoded map, so it has to be used before the map is freed. A coordinate
// with its leading zeros dropped is refused, not padded.
Result<std::span<const std::uint8_t>> Coordinate(const cbor_item_t* map, std::int64_t label, const char* name) {
  auto v = MapFind(map, label);
  if (!v) return Fail(Refuse(Check::kKey, std::string("COSE key: ") + v.error().Text()));
  auto b = CborBytes(*v);
  if (!b || b->size() != 32) return Fail(Refuse(Check::kKey, std::string("COSE key's ") + name + " is not 32 bytes"));
  return *b;
}

// 0x04 || x || y, refused unless it is a point of P-256. The checks are
// made here, not left to one library's leniency.
Result<EVP_PKEY*> P256Key(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (!BelowPrime(x) || !BelowPrime(y)) return Fail(Refuse(Check::kKey, "COSE key's point is not on P-256"));
  // The uncompressed form: byte 0 is 0x04, x fills bytes 1 to 32 and y bytes 33 to 64.
  std::array<std::uint8_t, 65> point{0x04};
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);

  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  // A failed group leaves p null, and the chain below then stops at p before calling into OpenSSL
  // with a null pointer.
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(group ? EC_POINT_new(group.get()) : nullptr, EC_POINT_free);
  bool on_curve = p && EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) == 1 &&
                  EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1 &&
                  EC_POINT_is_at_infinity(group.get(), p.get()) == 0;
  ERR_clear_error();
  if (!on_curve) return Fail(Refuse(Check::kKey, "COSE key's point is not on P-256"));

  char group_name[] = "P-256";
  // These entries hold pointers to group_name and point, not copies, so both must live until
  // EVP_PKEY_fromdata has returned. A size of 0 for the string makes OpenSSL take its length with
  // strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return Fail(Refuse(Check::kKey, "COSE key not accepted by libcrypto"));
  }
  // Ownership passes to the caller as a bare pointer; FromCbor puts it into key_ at once.
  return key;
}

}  // namespace

Result<CoseKey> CoseKey::FromCbor(const cbor_item_t* map) {
  if (map == nullptr || !cbor_isa_map(map) || !cbor_map_is_definite(map)) {
    return Fail(Refuse(Check::kKey, "COSE key is not a map"));
  }
  ZEL_TRY_ASSIGN(std::int64_t kty, IntLabel(map, kLabelKty, "kty"));
  ZEL_TRY_ASSIGN(std::int64_t alg, IntLabel(map, kLabelAlg, "alg"));
  ZEL_TRY_ASSIGN(std::int64_t crv, IntLabel(map, kLabelCrv, "crv"));
  auto d = MapFind(map, kLabelD);
  // Passes only when the lookup succeeded and found nothing. A private part given twice makes the
  // lookup itself fail, which is refused as well.
  if (!d || *d != nullptr) return Fail(Refuse(Check::kKey, "COSE key with a private part"));

  CoseKey out;
  out.algorithm_ = alg;
  // Type, algorithm and curve must agree as a set: kty 2 with alg -7 and crv 1 is taken, while kty
  // 2 with alg -8 falls through to the refusal at the end.
  if (kty == kKtyEc2 && alg == kES256 && crv == kCrvP256) {
    ZEL_TRY_ASSIGN(auto x, Coordinate(map, kLabelX, "x"));
    ZEL_TRY_ASSIGN(auto y, Coordinate(map, kLabelY, "y"));
    ZEL_TRY_ASSIGN(EVP_PKEY * key, P256Key(x, y));
    // The deleter is given here because the header only forward-declares evp_pkey_st. Copies of a
    // CoseKey share this one key, which is freed with the last of them.
    out.key_.reset(key, KeyFree{});
    return out;
  }
  if (kty == kKtyOkp && alg == kEdDSA && crv == kCrvEd25519) {
    ZEL_TRY_ASSIGN(auto x, Coordinate(map, kLabelX, "x"));
    auto y = MapFind(map, kLabelY);
    // An OKP key has only x, so a y, even a doubled one that makes the lookup fail, marks the key
    // as malformed.
    if (!y || *y != nullptr) return Fail(Refuse(Check::kKey, "COSE OKP key with a y coordinate"));
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size());
    if (key == nullptr) {
      ERR_clear_error();
      return Fail(Refuse(Check::kKey, "COSE key not accepted by libcrypto"));
    }
    out.key_.reset(key, KeyFree{});
    return out;
  }
  return Fail(Refuse(Check::kKey,
                     Sprintf("COSE key of kty %lld, alg %lld, crv %lld is not supported", static_cast<long long>(kty),
                             static_cast<long long>(alg), static_cast<long long>(crv))));
}

Result<CoseKey> CoseKey::Parse(std::span<const std::uint8_t> bytes) {
  auto loaded = LoadCbor(bytes);
  if (!loaded) return Fail(Refuse(Check::kKey, "COSE key: " + loaded.error().Text()));
  // LoadCbor stops after the first item, so trailing bytes show up only in this comparison.
  if (loaded->length != bytes.size()) return Fail(Refuse(Check::kKey, "bytes after the COSE key"));
  return FromCbor(loaded->item.get());
}

bool CoseKey::Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // A CoseKey that has been moved from holds no key, and verifies nothing.
  if (!key_) return false;
  if (algorithm_ == kEdDSA && signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL's ECDSA verification re-encodes the signature and compares, so
  // only strict DER passes; EdDSA takes the message itself (no digest).
  const EVP_MD* md = algorithm_ == kES256 ? EVP_sha256() : nullptr;
  // EVP_DigestVerify returns 0 for a wrong signature and may return a negative value for other
  // errors, which would count as true in a plain test; hence the comparison with 1.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A signature that does not match can leave errors queued too, so the queue is cleared whatever
  // the outcome.
  ERR_clear_error();
  return ok;
}

}  // namespace zel::server::webauthn
