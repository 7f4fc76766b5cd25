/*
 * Makes, loads and uses the Ed25519 key that signs certificates. Generate and Load both end in
 * From, which refuses a missing key, one of another type, or one whose public half can't be read.
 * From copies the public bytes out once, and the blob, line and fingerprint are built from that
 * copy, while Sign and Save work on the private key itself.
 */
#include "server/ca/ca_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/crypto.h"
#include "protocol/ssh_wire.h"

namespace zel::server::ca {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

Result<CAKey> CAKey::From(keys::PrivateKey key) {
  if (!key || !EVP_PKEY_is_a(key.get(), "ED25519")) return Fail(Error::New("the CA key must be an Ed25519 key"));
  CAKey ca;
  std::size_t len = ca.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), ca.public_.data(), &len) != 1 || len != ca.public_.size()) {
    // OpenSSL queues its errors per thread; emptying the queue keeps this failure from being
    // reported by a later, unrelated call.
    ERR_clear_error();
    return Fail(Error::New("read CA public key failed"));
  }
  ca.key_ = std::move(key);
  return ca;
}

Result<CAKey> CAKey::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("generate CA key failed"));
  }
  return From(keys::OwnKey(k));
}

Result<CAKey> CAKey::Load(const std::string& path) {
  ZEL_TRY_ASSIGN(auto&& key, keys::LoadPrivateKey(path));
  ZEL_TRY_ASSIGN_WRAP(auto&& ca, From(std::move(key)), path);
  return ca;
}

Result<void> CAKey::Save(const std::string& path) const { return keys::SavePrivateKey(path, key_); }

Bytes CAKey::PublicKeyBlob() const { return protocol::Ed25519PublicKeyBlob(public_); }

std::string CAKey::PublicKeyLine(std::string_view comment) const {
  return protocol::Ed25519PublicKeyLine(public_, comment);
}

std::string CAKey::Fingerprint() const {
  // A SHA-256 is 32 bytes, which base64 writes as 44 characters ending in one '='; the loop leaves
  // 43.
  std::string b64 = Base64Encode(crypto::Sha256(PublicKeyBlob()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<std::array<std::uint8_t, 64>> CAKey::Sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // Ed25519 hashes the message itself, so no digest is named (the third argument is null) and the
  // whole message goes through one EVP_DigestSign call rather than piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    ERR_clear_error();
    return Fail(Error::New("CA signature failed"));
  }
  return sig;
}

}  // namespace zel::server::ca
