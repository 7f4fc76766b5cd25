/*
 * Hashes, makes random values, and signs and verifies by passing byte spans to OpenSSL through the
 * table that ossl() returns. OpenSSL objects sit in owning pointers, so an early return releases
 * them. Failures to make a key or a signature come back as an Error built from OpenSSL's error
 * queue, while the verifiers answer with a plain false. That queue outlives a call, so code that
 * swallows a failure clears it, or a later Error could name the wrong cause.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/openssl.h"

namespace zel::crypto {
namespace {

// Takes the oldest queued error, usually the root cause, and drops the rest so that they cannot
// show up in a later message. With an empty queue the text is `what` alone.
Error OpensslError(const char* what) {
  unsigned long code = ossl().ERR_get_error();
  ossl().ERR_clear_error();
  if (code == 0) return Error::New(what);
  char buf[256];
  ossl().ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

// The P-256 field prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest d{};
  unsigned int len = 0;
  ossl().EVP_Digest(data.data(), data.size(), d.data(), &len, ossl().EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::span<const std::uint8_t> data) { return HexEncode(Sha256(data)); }

Result<std::string> RandomHex(std::size_t bytes) {
  Bytes b(bytes);
  ZEL_TRY(RandomBytes(b));
  return HexEncode(b);
}

Result<std::string> RandomVerificationCode() {
  // One byte per digit: a byte of 253 gives '3'. Digits 0 to 5 each come from 26 byte values, 6 to
  // 9 from 25.
  Bytes b(8);
  ZEL_TRY(RandomBytes(b));
  std::string code;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4) code += '-';
    // 256 = 6 mod 10: digits 0..5 come out a little more often; the code
    // only has to be unlikely to guess, not uniform.
    code += static_cast<char>('0' + b[i] % 10);
  }
  return code;
}

Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest d{};
  std::size_t len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kNone = 0;
  ossl().EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNone : key.data(), key.size(),
                   data.data(), data.size(), d.data(), d.size(), &len);
  return d;
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  // An empty request succeeds without touching the random source; an empty span may hold a null
  // pointer.
  if (out.empty()) return {};
  if (ossl().RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(OpensslError("random source"));
  return {};
}

Ed25519KeyPair::~Ed25519KeyPair() { Wipe(private_key); }

Result<std::array<std::uint8_t, 32>> Ed25519PublicFromSeed(std::span<const std::uint8_t, 32> seed) {
  PkeyPtr key(ossl().EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail(OpensslError("ed25519 key"));
  std::array<std::uint8_t, 32> pub{};
  size_t len = pub.size();
  // The length is read as the buffer's capacity and then set to the bytes written, so it is
  // checked again afterwards.
  if (ossl().EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
    return Fail(OpensslError("ed25519 public key"));
  }
  return pub;
}

Result<Ed25519KeyPair> GenerateEd25519() {
  Ed25519KeyPair kp;
  // A view of the first half of the private key: the random seed is written straight into place,
  // leaving no second buffer to wipe.
  std::span<std::uint8_t, 32> seed(kp.private_key.data(), 32);
  ZEL_TRY(RandomBytes(seed));
  ZEL_TRY_ASSIGN(auto pub, Ed25519PublicFromSeed(seed));
  kp.public_key = pub;
  // The second half repeats the public key, completing the 64-byte form that Ed25519Sign takes.
  std::copy(pub.begin(), pub.end(), kp.private_key.begin() + 32);
  // The result gets its own copy of the pair, and the destructor then wipes this local one, also
  // on the failure paths above.
  return kp;
}

Result<std::array<std::uint8_t, 64>> Ed25519Sign(std::span<const std::uint8_t, 64> private_key,
                                                 std::span<const std::uint8_t> message) {
  // Only the seed, the first 32 bytes, is used. OpenSSL derives the public key from it again, so
  // the second half has no influence on the signature.
  PkeyPtr key(ossl().EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  if (!key) return Fail(OpensslError("ed25519 key"));
  MdCtxPtr ctx(ossl().EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  size_t len = sig.size();
  // The digest argument is null because Ed25519 hashes the message itself, which is also why the
  // message goes in whole, in one call.
  if (!ctx || ossl().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      ossl().EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    return Fail(OpensslError("ed25519 sign"));
  }
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  // The spans carry no fixed size, so wrong lengths are refused here as an ordinary false.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(ossl().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    ossl().ERR_clear_error();
    return false;
  }
  MdCtxPtr ctx(ossl().EVP_MD_CTX_new());
  bool ok = ctx && ossl().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            ossl().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A signature that does not match can leave entries in the queue, so it is cleared whatever the
  // outcome.
  ossl().ERR_clear_error();
  return ok;
}

std::optional<P256PublicKey> P256PublicKey::FromCompressed(std::span<const std::uint8_t> key) {
  if (key.size() != 33 || (key[0] != 0x02 && key[0] != 0x03)) return std::nullopt;
  // X below the field prime (big-endian byte comparison).
  auto x = key.subspan(1);
  // For big-endian numbers of equal length, byte order is numeric order. The comparison is strict,
  // so X equal to the prime is refused too.
  if (!std::lexicographical_compare(x.begin(), x.end(), kP256Prime.begin(), kP256Prime.end())) return std::nullopt;

  // X on the curve, Y of the given parity: oct2point solves for Y and fails
  // when x^3 - 3x + b has no square root.
  GroupPtr group(ossl().EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bn(ossl().BN_CTX_new());
  if (!group || !bn) return std::nullopt;
  PointPtr point(ossl().EC_POINT_new(group.get()));
  if (!point || ossl().EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), bn.get()) != 1 ||
      ossl().EC_POINT_is_on_curve(group.get(), point.get(), bn.get()) != 1) {
    ossl().ERR_clear_error();
    return std::nullopt;
  }

  // The point above served only as a check. The key itself is built from the same 33 bytes, handed
  // over as named parameters together with the curve's name.
  ParamBldPtr bld(ossl().OSSL_PARAM_BLD_new());
  if (!bld ||
      ossl().OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      ossl().OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()) != 1) {
    return std::nullopt;
  }
  ParamPtr params(ossl().OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(ossl().EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || ossl().EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* pkey = nullptr;
  if (ossl().EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || pkey == nullptr) {
    ossl().ERR_clear_error();
    return std::nullopt;
  }
  P256PublicKey k;
  // From here the shared pointer owns the raw key. Copies of a P256PublicKey share this one
  // object, and the last to go frees it.
  k.key_ = std::shared_ptr<EVP_PKEY>(pkey, PkeyFree());
  return k;
}

bool P256PublicKey::VerifyDigest(std::span<const std::uint8_t> digest,
                                 std::span<const std::uint8_t> der_signature) const {
  // No message digest is set on the context, so the digest bytes are the
  // ECDSA hash input as they are. OpenSSL accepts only strict DER here: it
  // re-encodes the parsed signature and compares.
  PkeyCtxPtr ctx(ossl().EVP_PKEY_CTX_new(key_.get(), nullptr));
  bool ok =
      ctx && ossl().EVP_PKEY_verify_init(ctx.get()) == 1 &&
      ossl().EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(), digest.data(), digest.size()) == 1;
  ossl().ERR_clear_error();
  return ok;
}

void Wipe(std::span<std::uint8_t> secret) {
  // An ordinary memset of memory about to be released may be optimised away; explicit_bzero may
  // not. Empty spans are skipped because their pointer may be null.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

void KeepSecretsFromCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace zel::crypto
