// The enrollment body proves possession of the device key: signed by the
// key it registers over its canonical text, at a time near the Gateway's.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/records.h"

namespace zel::protocol {
namespace {

// In UTC this is 2027-01-15T08:00:00Z, the text expected in signed_at. A fixed time lets the tests
// hit both edges of the window to the second.
constexpr std::int64_t kNow = 1'800'000'000;

// Each test gets two fresh key pairs: key_ is registered in the body and normally signs it, while
// other_ is a signer whose key the body does not name. Signed() makes a complete body, which the
// tests verify as it is or after changing it.
class EnrollProof : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = crypto::GenerateEd25519();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
    auto o = crypto::GenerateEd25519();
    ASSERT_TRUE(o);
    other_ = std::move(*o);
  }

  // The returned function holds k by reference, so the pair must outlive it. Signed() uses it up
  // before returning.
  static std::function<Result<Bytes>(std::span<const std::uint8_t>)> By(const crypto::Ed25519KeyPair& k) {
    return [&k](std::span<const std::uint8_t> m) -> Result<Bytes> {
      auto s = crypto::Ed25519Sign(k.private_key, m);
      if (!s) return Fail(s.error());
      return Bytes(s->begin(), s->end());
    };
  }

  // A signed body, parsed, signed at `at` by `signer`.
  json::Value Signed(std::int64_t at, const crypto::Ed25519KeyPair* signer = nullptr) {
    EnrollRequest r;
    r.OSType = "linux";
    r.PublicKey.assign(key_.public_key.begin(), key_.public_key.end());
    // The device ID is the SHA-256 hex of the raw public key, so PublicKey has to be filled first.
    r.DeviceID = crypto::Sha256Hex(r.PublicKey);
    r.Name = r.Hostname = "box";
    r.OSVersion = "Linux <6>";
    r.KeyType = "ed25519";
    r.KeySource = "software";
    r.FallbackReason = "platform";
    // Signing comes after the other members are set, because the signature covers them. The extra
    // quarter second must not show: signed_at is expected in whole seconds.
    EXPECT_TRUE(SignEnrollRequest(r, Time::FromUnix(at, 250'000'000), By(signer ? *signer : key_)));
    auto v = json::Parse(EncodeEnrollRequest(r));
    EXPECT_TRUE(v);
    return *v;
  }

  crypto::Ed25519KeyPair key_, other_;
};

TEST_F(EnrollProof, TheDeviceKeySignsEveryMemberAndTheTime) {
  json::Value body = Signed(kNow);
  EXPECT_TRUE(EnrollRequestSigned(body));
  EXPECT_EQ(body.AsObject().at("signed_at").AsString(), "2027-01-15T08:00:00Z");
  auto ok = VerifyEnrollSignature(body, Time::FromUnix(kNow));
  EXPECT_TRUE(ok) << ok.error().Text();
  // As received: member order and spacing take no part.
  auto spaced = json::Parse("{\n" + json::Write(body)->substr(1));
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(VerifyEnrollSignature(*spaced, Time::FromUnix(kNow)));
  // The window, both ways.
  EXPECT_TRUE(VerifyEnrollSignature(body, Time::FromUnix(kNow + 300)));
  EXPECT_TRUE(VerifyEnrollSignature(body, Time::FromUnix(kNow - 300)));

  // The decoder reads both members back.
  auto back = EnrollRequestFrom(body);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->SignedAt.Unix(), kNow);
  EXPECT_EQ(back->Signature.size(), 64u);
}

TEST_F(EnrollProof, RefusesAnyChangeAndAnyOtherSigner) {
  struct Case {
    const char* name;
    std::function<void(json::Object&)> change;
    std::int64_t now = kNow;
    bool by_other = false;
  };
  // Every change is made after signing, so the signature no longer fits the body. The two time
  // cases leave the body alone and move the verifier's clock to 301 seconds, one past the 300
  // accepted on either side.
  const Case cases[] = {
      {"a member changed", [](json::Object& o) { o["name"] = "other-box"; }},
      {"a member added", [](json::Object& o) { o["audit_ref"] = "x"; }},
      {"a member removed", [](json::Object& o) { o.erase("fallback_reason"); }},
      {"another key signed", [](json::Object&) {}, kNow, true},
      {"another key registered",
       [](json::Object& o) { o["public_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; }},
      {"signed too long ago", [](json::Object&) {}, kNow + 301},
      {"signed in the future", [](json::Object&) {}, kNow - 301},
      {"time changed", [](json::Object& o) { o["signed_at"] = "2027-01-15T08:00:01Z"; }},
      {"no time", [](json::Object& o) { o.erase("signed_at"); }},
      {"time not RFC 3339", [](json::Object& o) { o["signed_at"] = "2027-01-15 08:00"; }},
      {"signature not base64", [](json::Object& o) { o["signature"] = "***"; }},
      {"signature a number", [](json::Object& o) { o["signature"] = 5.0; }},
      {"a P-256 key", [](json::Object& o) { o["key_type"] = "p256"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = Signed(kNow, c.by_other ? &other_ : nullptr);
    c.change(body.AsObject());
    auto r = VerifyEnrollSignature(body, Time::FromUnix(c.now));
    ASSERT_FALSE(r);
    // Malformed members, such as a numeric signature or a missing time, must give the same error
    // as a signature that does not match.
    EXPECT_TRUE(r.error().Is(ErrEnrollSignature)) << r.error().Text();
  }
  EXPECT_FALSE(VerifyEnrollSignature(json::Value(json::Array{}), Time::FromUnix(kNow)));
}

TEST(EnrollRequestSigned, OnlyWithASignatureMember) {
  EXPECT_FALSE(EnrollRequestSigned(*json::Parse(R"({"device_id":"ab"})")));
  EXPECT_FALSE(EnrollRequestSigned(*json::Parse("null")));
  // Presence alone counts: an empty signature still makes the body a signed one, and whether it
  // verifies is a separate question.
  EXPECT_TRUE(EnrollRequestSigned(*json::Parse(R"({"signature":""})")));
}

}  // namespace
}  // namespace zel::protocol
