#pragma once
// A software authenticator for tests: a small CBOR writer, keys made with
// libcrypto (P-256 or Ed25519), and registrations and assertions built the
// way a browser passes them on, with every part adjustable so that a test
// can break exactly one of them.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::webauthn {
// Test output names the check.
inline void PrintTo(Check check, std::ostream* os) { *os << CheckName(check); }
}  // namespace zel::server::webauthn

namespace zel::testing {

// CBOR items written by hand, definite lengths, shortest arguments.
class Cbor {
 public:
  Cbor& Head(int major, std::uint64_t v) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
      out_.push_back(static_cast<std::uint8_t>(m | v));
    } else {
      int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffff ? 4 : 8;
      out_.push_back(static_cast<std::uint8_t>(m | (24 + (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3))));
      for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return *this;
  }
  Cbor& Int(std::int64_t v) {
    return v >= 0 ? Head(0, static_cast<std::uint64_t>(v)) : Head(1, static_cast<std::uint64_t>(-1 - v));
  }
  Cbor& Bytes(std::span<const std::uint8_t> b) {
    Head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& Text(std::string_view s) {
    Head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Cbor& Array(std::size_t n) { return Head(4, n); }
  Cbor& Map(std::size_t n) { return Head(5, n); }
  Cbor& Raw(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  const zel::Bytes& Out() const { return out_; }

 private:
  zel::Bytes out_;
};

inline constexpr std::string_view kRpId = "gateway.test";
inline constexpr std::string_view kOrigin = "https://gateway.test";

inline server::webauthn::RelyingParty TestRp() { return {std::string(kRpId), {std::string(kOrigin)}}; }

// What goes into one ceremony's client data and authenticator data.
struct Ceremony {
  std::string type;  // empty: the ceremony's own
  std::string origin = std::string(kOrigin);
  std::string rp_id = std::string(kRpId);
  std::string client_data_extra;     // appended inside the JSON object, e.g. ,"crossOrigin":true
  std::uint8_t flags = 0x01 | 0x04;  // UP, UV
  std::uint32_t counter = 1;
  Bytes extensions;  // an extensions map, added with ED when not empty
  Bytes trailing;    // raw bytes after the authenticator data's end
};

class TestAuthenticator {
 public:
  enum class Kind { kEs256, kEd25519 };

  explicit TestAuthenticator(Kind kind) : kind_(kind) {
    EVP_PKEY* k = kind == Kind::kEs256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key_.reset(k);
    EXPECT_NE(k, nullptr);
    credential_id_ = Bytes(20, kind == Kind::kEs256 ? 0xe5 : 0xed);
    if (kind == Kind::kEs256) {
      std::uint8_t point[65];
      std::size_t n = 0;
      EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &n), 1);
      EXPECT_EQ(n, 65u);
      x_.assign(point + 1, point + 33);
      y_.assign(point + 33, point + 65);
    } else {
      x_.resize(32);
      std::size_t n = 32;
      EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, x_.data(), &n), 1);
    }
  }

  // The credential's COSE_Key as an authenticator writes it.
  Bytes CoseKey() const {
    Cbor c;
    if (kind_ == Kind::kEs256) {
      c.Map(5).Int(1).Int(2).Int(3).Int(-7).Int(-1).Int(1).Int(-2).Bytes(x_).Int(-3).Bytes(y_);
    } else {
      c.Map(4).Int(1).Int(1).Int(3).Int(-8).Int(-1).Int(6).Int(-2).Bytes(x_);
    }
    return c.Out();
  }
  const Bytes& x() const { return x_; }
  const Bytes& y() const { return y_; }
  const Bytes& credential_id() const { return credential_id_; }
  std::int64_t algorithm() const { return kind_ == Kind::kEs256 ? server::webauthn::kES256 : server::webauthn::kEdDSA; }

  static Bytes ClientData(const Ceremony& c, std::string_view type, std::span<const std::uint8_t> challenge) {
    std::string b64 = Base64Encode(challenge);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    std::string json = R"({"type":")" + (c.type.empty() ? std::string(type) : c.type) + R"(","challenge":")" + b64 +
                       R"(","origin":")" + c.origin + '"' + c.client_data_extra + "}";
    return Bytes(json.begin(), json.end());
  }

  // Authenticator data; with AT, the attested credential data carries `key`.
  Bytes AuthData(const Ceremony& c, bool attested, std::span<const std::uint8_t> key) const {
    // Written into a buffer of the final size: g++ 12 warns falsely about
    // a vector grown by inserts here.
    std::uint8_t flags = c.flags;
    if (attested) flags |= 0x40;
    if (!c.extensions.empty()) flags |= 0x80;
    const std::uint8_t fixed[5] = {flags, static_cast<std::uint8_t>(c.counter >> 24),
                                   static_cast<std::uint8_t>(c.counter >> 16),
                                   static_cast<std::uint8_t>(c.counter >> 8), static_cast<std::uint8_t>(c.counter)};
    Bytes aaguid_and_length(16, 0xaa);
    aaguid_and_length.push_back(static_cast<std::uint8_t>(credential_id_.size() >> 8));
    aaguid_and_length.push_back(static_cast<std::uint8_t>(credential_id_.size()));
    auto hash = crypto::Sha256(AsBytes(c.rp_id));

    std::vector<std::span<const std::uint8_t>> parts = {hash, fixed};
    if (attested) parts.insert(parts.end(), {aaguid_and_length, credential_id_, key});
    parts.insert(parts.end(), {c.extensions, c.trailing});
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    Bytes out(total);
    std::size_t at = 0;
    for (auto p : parts) {
      std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.size();
    }
    return out;
  }

  static Bytes AttestationObject(std::span<const std::uint8_t> auth_data) {
    return Cbor().Map(3).Text("fmt").Text("none").Text("attStmt").Map(0).Text("authData").Bytes(auth_data).Out();
  }

  server::webauthn::Registration Register(std::span<const std::uint8_t> challenge, const Ceremony& c = {}) const {
    return {ClientData(c, "webauthn.create", challenge), AttestationObject(AuthData(c, true, CoseKey()))};
  }

  // What VerifyRegistration would have stored for this authenticator.
  server::webauthn::Credential Stored(std::uint32_t sign_count = 0) const {
    return {credential_id_, CoseKey(), algorithm(), sign_count, true};
  }

  server::webauthn::Assertion Sign(std::span<const std::uint8_t> challenge, const Ceremony& c = {}) const {
    server::webauthn::Assertion a;
    a.credential_id = credential_id_;
    a.client_data_json = ClientData(c, "webauthn.get", challenge);
    a.authenticator_data = AuthData(c, false, {});
    a.signature = SignOver(a.authenticator_data, a.client_data_json);
    return a;
  }

  // DER for ES256, 64 raw bytes for EdDSA, over authData || SHA-256(clientData).
  Bytes SignOver(std::span<const std::uint8_t> auth_data, std::span<const std::uint8_t> client_data) const {
    Bytes message(auth_data.begin(), auth_data.end());
    auto h = crypto::Sha256(client_data);
    message.insert(message.end(), h.begin(), h.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = kind_ == Kind::kEs256 ? EVP_sha256() : nullptr;
    std::size_t n = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()), 1);
    sig.resize(n);
    return sig;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  Kind kind_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  Bytes x_, y_, credential_id_;
};

// The check a refusal names, or nullopt when the result is no refusal.
template <class T>
std::optional<server::webauthn::Check> RefusedBy(const Result<T>& r) {
  if (r || !r.error().Is(server::webauthn::ErrRefused)) return std::nullopt;
  const auto* e = r.error().template As<server::webauthn::RefusedError>();
  if (e == nullptr) return std::nullopt;
  return e->check;
}

}  // namespace zel::testing
