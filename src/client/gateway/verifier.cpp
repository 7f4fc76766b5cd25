#include "client/gateway/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/canonical.h"

namespace zel::gateway {
namespace {

// The P-256 field prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

using crypto::BnCtxPtr;
using crypto::GroupPtr;
using crypto::ParamBldPtr;
using crypto::ParamPtr;
using crypto::PkeyCtxPtr;
using crypto::PointPtr;

inline constexpr Code ErrBadP256{"invalid P-256 compressed pubkey"};

// Decodes a SEC 1 compressed P-256 point into a public key, or null. Every
// condition is checked here before OpenSSL sees the bytes, so the rules do
// not hang on one library's leniency.
std::shared_ptr<EVP_PKEY> DecodeCompressedP256(std::span<const std::uint8_t> key) {
  if (key.size() != 33 || (key[0] != 0x02 && key[0] != 0x03)) return nullptr;
  // X below the field prime (big-endian byte comparison).
  auto x = key.subspan(1);
  if (!std::lexicographical_compare(x.begin(), x.end(), kP256Prime.begin(), kP256Prime.end())) return nullptr;

  // X on the curve, Y of the given parity: oct2point solves for Y and fails
  // when x^3 - 3x + b has no square root.
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtxPtr bn(BN_CTX_new());
  if (!group || !bn) return nullptr;
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), bn.get()) != 1) return nullptr;
  if (EC_POINT_is_on_curve(group.get(), point.get(), bn.get()) != 1) return nullptr;

  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size()) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || pkey == nullptr) {
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

}  // namespace

Result<VerifierPubKey> NewVerifier(std::string_view key_type, std::span<const std::uint8_t> public_key) {
  VerifierPubKey v;
  v.keyID_ = crypto::Sha256Hex(public_key);
  if (key_type == KeyTypeP256) {
    v.p256_ = DecodeCompressedP256(public_key);
    if (!v.p256_) return Fail(Error::Fixed(ErrBadP256));
    v.keyType_ = KeyTypeP256;
    return v;
  }
  if (key_type == KeyTypeEd25519) {
    if (public_key.size() != 32) return Fail(Errorf("invalid Ed25519 pubkey size %zu", public_key.size()));
    v.ed25519_.assign(AsText(public_key));
    v.keyType_ = KeyTypeEd25519;
    return v;
  }
  return Fail(Errorf("unknown key type %s", Quote(key_type).c_str()));
}

bool VerifierPubKey::Verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const {
  if (keyType_ == KeyTypeEd25519) {
    if (signature.size() != 64) return false;
    return crypto::Ed25519Verify(AsBytes(ed25519_), digest, signature);
  }
  if (keyType_ == KeyTypeP256 && p256_) {
    // No message digest is set on the context, so the digest bytes are the
    // ECDSA hash input as they are (no second hashing). OpenSSL accepts only
    // strict DER here: it re-encodes the parsed signature and compares.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(p256_.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  }
  return false;
}

Result<void> VerifyRaw(const VerifierPubKey* v, std::string_view body) {
  if (v == nullptr) return Fail(Error::New("nil verifier"));

  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error().Wrap("parse JSON"));
  json::Object obj;  // the body null reads as an empty object
  if (parsed->IsObject()) {
    obj = std::move(parsed->AsObject());
  } else if (!parsed->IsNull()) {
    return Fail(Error::Of(json::TypeError{std::string(json::KindName(*parsed)), "", "object"}).Wrap("parse JSON"));
  }

  auto sig_it = obj.find("gateway_sig");
  if (sig_it == obj.end() || !sig_it->second.IsObject()) return Fail(Error::New("missing gateway_sig in payload"));
  const json::Value& sig = sig_it->second;

  const json::Value* sig_text = sig.Find("signature");
  if (sig_text == nullptr || !sig_text->IsString() || sig_text->AsString().empty()) {
    return Fail(Error::New("missing signature in gateway_sig"));
  }
  auto sig_bytes = Base64Decode(sig_text->AsString());
  if (!sig_bytes) return Fail(sig_bytes.error().Wrap("decode signature base64"));

  const json::Value* signer = sig.Find("signer_id");
  std::string signer_id = signer != nullptr && signer->IsString() ? signer->AsString() : std::string();
  if (signer_id != v->KeyID()) {
    return Fail(Error::New("signer_id mismatch: got " + signer_id + ", want " + v->KeyID()));
  }

  obj.erase(sig_it);
  auto canonical = protocol::CanonicalJSON(json::Value(std::move(obj)));
  if (!canonical) return Fail(canonical.error().Wrap("canonical-json"));

  crypto::Sha256Digest digest = crypto::Sha256(AsBytes(*canonical));
  if (!v->Verify(digest, *sig_bytes)) return Fail(Error::New("signature verification failed"));
  return {};
}

}  // namespace zel::gateway
