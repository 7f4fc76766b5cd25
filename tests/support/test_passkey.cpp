/*
 * Acts as a WebAuthn authenticator in software, with one P-256 key and a random credential ID per
 * object. Register and Assert both build client data and authenticator data with the same helpers.
 * Register then wraps the public key in an unsigned CBOR attestation object, while Assert signs
 * with the private key and raises the signature counter.
 */
#include "support/test_passkey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "base/base64url.h"

namespace zel::testing {
namespace {

EVP_PKEY* key(void* p) { return static_cast<EVP_PKEY*>(p); }

Bytes sha256(std::string_view s) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// A CBOR head: major type and length.
void head(Bytes& out, std::uint8_t major, std::size_t n) {
  // The major type fills the top three bits. A byte string (2) of 77 bytes starts 0x58 0x4d, one
  // of 300 bytes 0x59 0x01 0x2c. Lengths must stay below 65536.
  major <<= 5;
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(major | n));
  } else if (n < 256) {
    out.insert(out.end(), {static_cast<std::uint8_t>(major | 24), static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {static_cast<std::uint8_t>(major | 25), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n & 0xff)});
  }
}
void text(Bytes& out, std::string_view s) {
  head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void bytes(Bytes& out, const Bytes& b) {
  head(out, 2, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// Type and origin are inserted as they are, so they must need no JSON escaping.
Bytes clientData(std::string_view type, std::string_view origin, const Bytes& challenge) {
  const std::string json = "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + Base64URLEncode(challenge) +
                           "\",\"origin\":\"" + std::string(origin) + "\",\"crossOrigin\":false}";
  return Bytes(json.begin(), json.end());
}

// Gives 37 bytes: the hash of rp_id (32), the flags (1) and the counter, high byte first (4). User
// present and verified make 0x05, and with 0x40 added 0x45.
Bytes authData(std::string_view rp_id, TestPasskey::Flags f, std::uint32_t counter, std::uint8_t extra_flags) {
  Bytes out = sha256(rp_id);
  out.push_back(static_cast<std::uint8_t>((f.user_present ? 0x01 : 0) | (f.user_verified ? 0x04 : 0) | extra_flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(counter >> shift));
  return out;
}

}  // namespace

TestPasskey::TestPasskey() : id_(16) {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key_ == nullptr || RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1) {
    std::abort();  // no randomness or no P-256: nothing here can run
  }
}

TestPasskey::~TestPasskey() { EVP_PKEY_free(key(key_)); }

Bytes TestPasskey::CoseKey() const {
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key(key_), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  // The point is uncompressed: a leading 0x04, then 32 bytes each of x and y.
  const Bytes x(point + 1, point + 33), y(point + 33, point + 65);
  // {1: 2 (EC2), 3: -7 (ES256), -1: 1 (P-256), -2: x, -3: y}
  Bytes out{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21};
  bytes(out, x);
  out.push_back(0x22);
  bytes(out, y);
  return out;
}

TestPasskey::Made TestPasskey::Assert(std::string_view rp_id, std::string_view origin, const Bytes& challenge,
                                      Flags flags) {
  Made m;
  m.client_data_json = clientData("webauthn.get", origin, challenge);
  // Counted up before use, so each assertion carries a higher counter than the one before.
  m.authenticator_data = authData(rp_id, flags, ++counter_, 0);
  // The signature covers the authenticator data followed by the SHA-256 of the client data.
  Bytes signed_data = m.authenticator_data;
  const Bytes cd_hash = sha256(AsText(m.client_data_json));
  signed_data.insert(signed_data.end(), cd_hash.begin(), cd_hash.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key(key_));
  // The first call only asks for the maximum size. DER signatures vary in length, so the second
  // call sets the real one and the buffer is cut to it.
  EVP_DigestSign(ctx, nullptr, &len, signed_data.data(), signed_data.size());
  m.signature.resize(len);
  EVP_DigestSign(ctx, m.signature.data(), &len, signed_data.data(), signed_data.size());
  m.signature.resize(len);
  EVP_MD_CTX_free(ctx);
  return m;
}

TestPasskey::Created TestPasskey::Register(std::string_view rp_id, std::string_view origin, const Bytes& challenge,
                                           Flags flags) {
  Created c;
  c.client_data_json = clientData("webauthn.create", origin, challenge);
  Bytes auth = authData(rp_id, flags, counter_, 0x40);  // attested credential data follows
  auth.insert(auth.end(), 16, 0);                       // AAGUID
  // The ID length takes two bytes, high byte first: 16 is 0x00 0x10.
  auth.push_back(static_cast<std::uint8_t>(id_.size() >> 8));
  auth.push_back(static_cast<std::uint8_t>(id_.size() & 0xff));
  auth.insert(auth.end(), id_.begin(), id_.end());
  const Bytes cose = CoseKey();
  auth.insert(auth.end(), cose.begin(), cose.end());
  Bytes& att = c.attestation_object;
  // A map of three entries. Format "none" goes with an empty statement, so nothing here is signed.
  head(att, 5, 3);
  text(att, "fmt");
  text(att, "none");
  text(att, "attStmt");
  head(att, 5, 0);
  text(att, "authData");
  bytes(att, auth);
  return c;
}

}  // namespace zel::testing
