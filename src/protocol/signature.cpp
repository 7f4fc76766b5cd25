/*
 * Signs Gateway answers with an Ed25519 or P-256 key and checks such signatures in received
 * bodies. Generate, FromPEM and Load all end in From, which settles the algorithm, the published
 * key bytes and the key ID, so signing only reads them. SignAnswer and VerifyRaw meet in
 * AnswerDigest: both work on the hash of the canonical text, not on the body's bytes as they came.
 * The key ID ties the two sides together: SignAnswer writes it as signer_id, and VerifyRaw
 * compares it with the ID that NewVerifier computed from the public key.
 */
#include "protocol/signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "base/fs.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/canonical.h"

namespace zel::protocol {
namespace {

inline constexpr Code ErrBadP256{"invalid P-256 compressed pubkey"};

using BioPtr = crypto::OpensslPtr<BIO, &LibCrypto::BIO_free_all>;

// The deleter travels with the pointer, so copies of a SigningKey share one EVP_PKEY, which is
// freed with the last of them.
std::shared_ptr<evp_pkey_st> Own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, crypto::PkeyFree()); }

// Covers size() bytes only, so it must run while the string still has its full length; after a
// clear() it would wipe nothing.
void WipeString(std::string& s) { crypto::Wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }

// The first private key in a PEM text, or null.
EVP_PKEY* ReadPEM(std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, and the explicit length
  // means the view needs no terminating NUL. The key that is returned does not refer to the text,
  // so Load can wipe it at once.
  BioPtr bio(ossl().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return ossl().PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

Result<crypto::Sha256Digest> AnswerDigest(const json::Value& answer) {
  ZEL_TRY_ASSIGN(auto canonical, CanonicalJSON(answer));
  return crypto::Sha256(AsBytes(canonical));
}

// ---- SigningKey ----

Result<SigningKey> SigningKey::Generate(std::string_view key_type) {
  EVP_PKEY* k = nullptr;
  if (key_type == GatewayKeyEd25519) {
    k = ossl().EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (key_type == GatewayKeyP256) {
    k = ossl().EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    return Fail(Errorf("unknown signing key type %.*s", static_cast<int>(key_type.size()), key_type.data()));
  }
  // Both keygen calls report failure as null; it is caught here because From expects a real key.
  if (k == nullptr) return Fail(Error::New("generate signing key failed"));
  return From(Own(k));
}

Result<SigningKey> SigningKey::FromPEM(std::string_view pem) {
  EVP_PKEY* k = ReadPEM(pem);
  if (k == nullptr) return Fail(Error::New("not a PEM private key"));
  return From(Own(k));
}

Result<SigningKey> SigningKey::Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(Errorf("open %s: cannot read", path.c_str()));
  EVP_PKEY* k = ReadPEM(*text);
  // Wiped before the result is looked at, so the key text is overwritten whether or not it parsed.
  WipeString(*text);
  if (k == nullptr) return Fail(Errorf("%s: not a PEM private key", path.c_str()));
  return From(Own(k));
}

// Takes over the key; on a failure the shared pointer in s frees it. Everything the getters return
// is filled in here.
Result<SigningKey> SigningKey::From(std::shared_ptr<evp_pkey_st> key) {
  SigningKey s;
  s.key_ = std::move(key);
  EVP_PKEY* k = s.key_.get();
  if (ossl().EVP_PKEY_is_a(k, "ED25519")) {
    s.type_ = GatewayKeyEd25519;
    s.public_.resize(32);
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // second check.
    std::size_t len = 32;
    if (ossl().EVP_PKEY_get_raw_public_key(k, s.public_.data(), &len) != 1 || len != 32) {
      return Fail(Error::New("read Ed25519 public key failed"));
    }
  } else if (ossl().EVP_PKEY_is_a(k, "EC")) {
    char curve[64] = {0};
    std::size_t clen = 0;
    // "prime256v1" is OpenSSL's name for P-256. Other EC curves stop here, before a point of
    // another size could be read.
    if (ossl().EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &clen) != 1 ||
        std::string_view(curve) != "prime256v1") {
      return Fail(Error::New("EC signing key is not on P-256"));
    }
    s.type_ = GatewayKeyP256;
    // Without this setting the read below would give the uncompressed point, 1 + 32 + 32 = 65
    // bytes, and fail the check for 33 (1 + 32).
    if (ossl().EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                              OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) != 1) {
      return Fail(Error::New("set point format failed"));
    }
    // The point in the format set above (the "encoded" form is always uncompressed).
    s.public_.resize(65);
    std::size_t len = 0;
    if (ossl().EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, s.public_.data(), s.public_.size(), &len) !=
            1 ||
        len != 33) {
      return Fail(Error::New("read P-256 public key failed"));
    }
    // Cut to the bytes written before hashing: the 32 unused bytes would otherwise enter the key
    // ID, and it would no longer equal the one NewVerifier computes from the 33-byte key.
    s.public_.resize(33);
  } else {
    return Fail(Error::New("signing key must be Ed25519 or P-256"));
  }
  s.key_id_ = crypto::Sha256Hex(s.public_);
  return s;
}

Result<void> SigningKey::Save(const std::string& path) const {
  BioPtr bio(ossl().BIO_new(ossl().BIO_s_mem()));
  if (!bio) return Fail(Error::New("out of memory"));
  std::string pem;
  // The null cipher and passphrase arguments leave the PEM unencrypted, so the file mode is what
  // restricts access to it.
  if (ossl().PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    // data points into the BIO's own buffer. After the assign the key text exists twice: this copy
    // is wiped here, the one in pem after the write, even when the write fails.
    long n = ossl().BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
    pem.assign(data, static_cast<std::size_t>(n));
    if (n > 0) ::explicit_bzero(data, static_cast<std::size_t>(n));
  }
  if (pem.empty()) return Fail(Error::New("encode signing key failed"));
  auto r = WriteFileAtomic(path, pem, 0600);
  WipeString(pem);
  return r;
}

Result<Bytes> SigningKey::SignDigest(std::span<const std::uint8_t> digest) const {
  Bytes sig;
  bool ok = false;
  if (type_ == GatewayKeyEd25519) {
    crypto::MdCtxPtr ctx(ossl().EVP_MD_CTX_new());
    std::size_t len = 64;
    sig.resize(len);
    // Ed25519 does its own hashing, so the digest type stays null and the signature has to be made
    // in one EVP_DigestSign call.
    ok = ctx && ossl().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         ossl().EVP_DigestSign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1 && len == 64;
  } else {
    // No message digest is set on the context: the digest is the ECDSA hash
    // value as it is, the same as signing the text with SHA-256.
    crypto::PkeyCtxPtr ctx(ossl().EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t len = 0;
    // The first call, with a null buffer, gives only an upper bound for the length. A DER
    // signature varies in size, so the second call sets len to the real one and the buffer is cut
    // to it.
    ok = ctx && ossl().EVP_PKEY_sign_init(ctx.get()) == 1 &&
         ossl().EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = ossl().EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) == 1;
      sig.resize(len);
    }
  }
  if (!ok) return Fail(Error::New("sign failed"));
  return sig;
}

Result<Bytes> SigningKey::Sign(std::string_view canonical) const {
  return SignDigest(crypto::Sha256(AsBytes(canonical)));
}

Result<GatewaySignature> SignAnswer(const SigningKey& key, const json::Value& answer, const Time& signed_at) {
  ZEL_TRY_ASSIGN_WRAP(auto digest, AnswerDigest(answer), "canonical-json");
  ZEL_TRY_ASSIGN(auto sig, key.SignDigest(digest));
  GatewaySignature out;
  out.SignerID = key.KeyID();
  out.Signature = std::move(sig);
  out.SignedAt = signed_at;
  out.KeyType = key.Type();
  out.Source = "software";
  return out;
}

// ---- VerifierPubKey ----

Result<VerifierPubKey> NewVerifier(std::string_view key_type, std::span<const std::uint8_t> public_key) {
  VerifierPubKey v;
  // Hashes the published form, the same bytes From hashes. Another encoding of the same point
  // would give another ID.
  v.keyID_ = crypto::Sha256Hex(public_key);
  if (key_type == GatewayKeyP256) {
    v.p256_ = crypto::P256PublicKey::FromCompressed(public_key);
    if (!v.p256_) return Fail(Error::Fixed(ErrBadP256));
    v.keyType_ = GatewayKeyP256;
    return v;
  }
  if (key_type == GatewayKeyEd25519) {
    if (public_key.size() != 32) return Fail(Errorf("invalid Ed25519 pubkey size %zu", public_key.size()));
    v.ed25519_.assign(AsText(public_key));
    v.keyType_ = GatewayKeyEd25519;
    return v;
  }
  return Fail(Errorf("unknown key type %s", Quote(key_type).c_str()));
}

bool VerifierPubKey::Verify(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const {
  if (keyType_ == GatewayKeyEd25519) {
    if (signature.size() != 64) return false;
    return crypto::Ed25519Verify(AsBytes(ed25519_), digest, signature);
  }
  if (keyType_ == GatewayKeyP256 && p256_) return p256_->VerifyDigest(digest, signature);
  return false;
}

Result<void> VerifyRaw(const VerifierPubKey* v, std::string_view body) {
  if (v == nullptr) return Fail(Error::New("nil verifier"));

  ZEL_TRY_ASSIGN_WRAP(auto parsed, json::Parse(body), "parse JSON");
  json::Object obj;  // the body null reads as an empty object
  if (parsed.IsObject()) {
    obj = std::move(parsed.AsObject());
  } else if (!parsed.IsNull()) {
    return Fail(Error::Of(json::TypeError{std::string(json::KindName(parsed)), "", "object"}).Wrap("parse JSON"));
  }

  // A null body ends here too, since its empty object has no such member.
  auto sig_it = obj.find("gateway_sig");
  if (sig_it == obj.end() || !sig_it->second.IsObject()) return Fail(Error::New("missing gateway_sig in payload"));
  const json::Value& sig = sig_it->second;

  const json::Value* sig_text = sig.Find("signature");
  if (sig_text == nullptr || !sig_text->IsString() || sig_text->AsString().empty()) {
    return Fail(Error::New("missing signature in gateway_sig"));
  }
  ZEL_TRY_ASSIGN_WRAP(auto sig_bytes, Base64Decode(sig_text->AsString()), "decode signature base64");

  const json::Value* signer = sig.Find("signer_id");
  // An absent or non-text signer_id reads as empty, which cannot equal a 64-digit key ID, so it is
  // reported as a mismatch.
  std::string signer_id = signer != nullptr && signer->IsString() ? signer->AsString() : std::string();
  if (signer_id != v->KeyID()) {
    return Fail(Error::New("signer_id mismatch: got " + TerminalSafe(signer_id) + ", want " + v->KeyID()));
  }

  // The signature cannot cover itself, so its block is taken out before hashing. sig, sig_text and
  // signer point into that block and must not be used after the erase; sig_bytes and signer_id are
  // separate copies.
  obj.erase(sig_it);
  ZEL_TRY_ASSIGN_WRAP(auto digest, AnswerDigest(json::Value(std::move(obj))), "canonical-json");
  if (!v->Verify(digest, sig_bytes)) return Fail(Error::New("signature verification failed"));
  return {};
}

}  // namespace zel::protocol
