/*
 * Checks push message encryption from both ends. encryptWith takes its ephemeral key and salt from
 * the caller, so a fixed example can be compared byte for byte; Encrypt takes neither, so its
 * output is judged by decrypting it as the subscriber. A table of malformed public keys then shows
 * what is turned away before a body is made.
 */
#include "server/push/encrypt.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "server/push/base64url.h"
#include "server/push/p256.h"
#include "server/push/push_test_util.h"
#include "support/testdata.h"

namespace zel::server::push {
namespace {

// Text that does not decode is recorded as a failure and yields empty bytes, so the caller never
// dereferences an empty result.
Bytes B64(const json::Value& v, const char* name) {
  auto b = fromBase64url(v.Find(name)->AsString());
  EXPECT_TRUE(b) << name;
  return b ? *b : Bytes();
}

TEST(Encrypt, GivesThePublishedBodyForTheRfc8291Example) {
  auto v = json::Parse(zel::testing::Testdata("push/rfc8291_example.json"));
  ASSERT_TRUE(v);
  auto ephemeral = p256FromScalar(B64(*v, "as_private"), B64(*v, "as_public"));
  ASSERT_TRUE(ephemeral) << ephemeral.error().Text();
  // A private scalar paired with another key's public point must be refused, or the two halves
  // would disagree unnoticed.
  EXPECT_FALSE(p256FromScalar(B64(*v, "as_private"), B64(*v, "ua_public")));
  Bytes salt = B64(*v, "salt");
  // The fixed-size span below takes 16 bytes from the pointer, so the length has to be settled
  // first.
  ASSERT_EQ(salt.size(), 16u);

  auto body = encryptWith(AsBytes(v->Find("plaintext")->AsString()), B64(*v, "ua_public"), B64(*v, "auth_secret"),
                          *ephemeral, std::span<const std::uint8_t, 16>(salt.data(), 16));
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(base64url(*body), v->Find("body")->AsString());

  // And the receiver here reads the published body.
  auto ua = p256FromScalar(B64(*v, "ua_private"), B64(*v, "ua_public"));
  ASSERT_TRUE(ua);
  auto d = testing::Decrypt(B64(*v, "body"), *ua, B64(*v, "auth_secret"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->plaintext, v->Find("plaintext")->AsString());
}

TEST(Encrypt, SubscriberReadsMessagesUpToTheLimit) {
  auto ua = generateP256();
  ASSERT_TRUE(ua);
  Bytes ua_public = *publicPoint(*ua);
  Bytes auth(16);
  ASSERT_TRUE(crypto::RandomBytes(auth));
  Bytes first_key;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200}, kMaxPayload}) {
    SCOPED_TRACE(size);
    std::string payload(size, 'x');
    // The bytes wrap at 256 and start with zero, so the one-byte payload is a lone zero. Decrypt
    // strips trailing zeros as padding, and this one survives only because the 0x02 delimiter
    // follows it.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    auto body = Encrypt(AsBytes(payload), ua_public, auth);
    ASSERT_TRUE(body) << body.error().Text();
    // The whole body counts, not just the ciphertext: 21 header bytes, a 65-byte key, the
    // delimiter and a 16-byte tag add at least 103 bytes to the payload.
    EXPECT_LE(body->size(), std::size_t{kRecordSize});
    auto d = testing::Decrypt(*body, *ua, auth);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->plaintext, payload);
    EXPECT_EQ(d->record_size, kRecordSize);
    EXPECT_EQ(d->sender_key.size(), kP256PointSize);
    // A fresh key for every message.
    EXPECT_NE(d->sender_key, first_key);
    // Empty in the first round, so the comparison above has meaning from the second round on.
    if (first_key.empty()) first_key = d->sender_key;
  }

  // Another auth secret cannot read it.
  auto body = Encrypt(AsBytes(std::string_view("hello")), ua_public, auth);
  ASSERT_TRUE(body);
  Bytes other = auth;
  other[0] ^= 1;
  EXPECT_FALSE(testing::Decrypt(*body, *ua, other));
}

TEST(Encrypt, RefusesWhatItCannotSend) {
  auto ua = generateP256();
  ASSERT_TRUE(ua);
  Bytes pub = *publicPoint(*ua);
  Bytes auth(16, 7);

  std::string big(kMaxPayload + 1, 'x');
  auto r = Encrypt(AsBytes(big), pub, auth);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPayloadTooLarge));

  EXPECT_FALSE(Encrypt({}, pub, Bytes(15, 7)));

  Bytes off_curve = pub;
  off_curve[64] ^= 1;
  Bytes compressed(pub.begin(), pub.begin() + 33);
  // The prefix is 0x02 for an even y and 0x03 for an odd one, so this names the same valid point
  // and is refused for its form alone.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (pub[64] & 1));
  Bytes x_past_prime = pub;  // x = 2^256 - 1 lies above the field prime
  std::fill(x_past_prime.begin() + 1, x_past_prime.begin() + 33, 0xff);
  Bytes infinity(1, 0x00);
  struct Case {
    const char* name;
    Bytes point;
  };
  const Case cases[] = {{"off the curve", off_curve},
                        {"compressed", compressed},
                        {"x above the prime", x_past_prime},
                        {"infinity", infinity},
                        {"cut short", Bytes(pub.begin(), pub.end() - 1)},
                        {"empty", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(p256Public(c.point));
    EXPECT_FALSE(Encrypt({}, c.point, auth));
  }
}

}  // namespace
}  // namespace zel::server::push
