// Registrations and assertions from a software authenticator, each refusal
// made by breaking one part of an otherwise valid ceremony.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "server/webauthn/test_authenticator.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::webauthn {
namespace {

using testing::Cbor;
using testing::Ceremony;
using testing::RefusedBy;
using testing::TestAuthenticator;
using testing::TestRp;
using Kind = TestAuthenticator::Kind;

// Plays WebAuthn registrations and sign-ins in memory: a TestAuthenticator produces the messages,
// and VerifyRegistration and VerifyAssertion judge them. The valid round trip feeds the credential
// from registration into the assertion check, so the two are tested as a pair. The refusal tests
// keep a table of closures that build one altered message when the loop calls them, then compare
// the Check that refused it, not just the failure. The remaining tests cover the credential ID
// length, truncated authenticator data, fresh challenges and the strict base64url form.
const Bytes kChallenge(32, 0x5c);

// A map with one extension output, as authenticators add them under ED.
Bytes Extensions() { return Cbor().Map(1).Text("credProtect").Int(2).Out(); }

// Runs both algorithms with and without extension output, since extensions add bytes after the
// attested key and the parser has to find where that key ends. User verification is required in
// both steps, so the default ceremony must carry that flag.
TEST(Ceremonies, RegisterAndSignInWithEitherAlgorithm) {
  for (Kind kind : {Kind::kEs256, Kind::kEd25519}) {
    for (bool extensions : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (kind == Kind::kEs256 ? "ES256" : "EdDSA") << " extensions " << extensions);
      TestAuthenticator auth(kind);
      Ceremony c;
      if (extensions) c.extensions = Extensions();
      auto cred = VerifyRegistration(TestRp(), auth.Register(kChallenge, c), kChallenge, true);
      // Stops here on failure, because the lines below dereference cred.
      ASSERT_TRUE(cred) << cred.error().Text();
      EXPECT_EQ(cred->id, auth.credential_id());
      EXPECT_EQ(cred->public_key, auth.CoseKey());
      EXPECT_EQ(cred->algorithm, auth.algorithm());
      EXPECT_EQ(cred->sign_count, 1u);
      EXPECT_TRUE(cred->user_verified);

      // Registration stored a count of 1, so the assertion has to report a higher one; 2 passes
      // and comes back as the new count to store.
      c.counter = 2;
      auto ok = VerifyAssertion(TestRp(), *cred, auth.Sign(kChallenge, c), kChallenge, true);
      ASSERT_TRUE(ok) << ok.error().Text();
      EXPECT_EQ(ok->sign_count, 2u);
      EXPECT_TRUE(ok->user_verified);
    }
  }
}

TEST(Ceremonies, RegistrationRefusals) {
  TestAuthenticator auth(Kind::kEs256);
  using Make = std::function<Registration()>;
  // Builds a registration from a Ceremony altered before the messages are made, so everything
  // derived from the altered field stays consistent. The change is copied into the closure, but
  // auth is held by reference and must outlive the table.
  auto with = [&](std::function<void(Ceremony&)> change) {
    return [&auth, change] {
      Ceremony c;
      change(c);
      return auth.Register(kChallenge, c);
    };
  };
  // Keeps the valid client data from Register and swaps only the attestation object. The make
  // callback receives well-formed authenticator data with an attested key, so a refusal comes from
  // how the object wraps it, unless the callback ignores that argument.
  auto object = [&](std::function<Bytes(const Bytes& auth_data)> make) {
    return [&auth, make] {
      Registration r = auth.Register(kChallenge);
      r.attestation_object = make(auth.AuthData(Ceremony{}, true, auth.CoseKey()));
      return r;
    };
  };
  // Each 0x81 opens an array of one element and the final 0x00 is the innermost integer, giving
  // 10001 bytes of well-formed CBOR. That is far below 64 KiB, so the size limit cannot be what
  // refuses it.
  Bytes deep;
  for (int i = 0; i < 10000; ++i) deep.push_back(0x81);  // [[[[...
  deep.push_back(0x00);

  struct Case {
    const char* name;
    Make make;
    bool require_uv;
    std::optional<Check> want;  // nullopt: accepted
  };
  // In the flags byte 0x01 means user present and 0x04 user verified, so 0x04 alone is verified
  // but not present, and 0x01 alone passes only when verification is not required. 0x10 marks a
  // credential as backed up, which is contradictory without the eligibility bit 0x08.
  const Case cases[] = {
      {"user not present", with([](Ceremony& c) { c.flags = 0x04; }), false, Check::kUserPresent},
      {"not verified, required", with([](Ceremony& c) { c.flags = 0x01; }), true, Check::kUserVerified},
      {"not verified, not required", with([](Ceremony& c) { c.flags = 0x01; }), false, std::nullopt},
      {"type of an assertion", with([](Ceremony& c) { c.type = "webauthn.get"; }), false, Check::kType},
      {"origin with a suffix", with([](Ceremony& c) { c.origin = "https://gateway.test.evil"; }), false,
       Check::kOrigin},
      {"origin over http", with([](Ceremony& c) { c.origin = "http://gateway.test"; }), false, Check::kOrigin},
      {"cross origin", with([](Ceremony& c) { c.client_data_extra = R"(,"crossOrigin":true)"; }), false,
       Check::kCrossOrigin},
      {"cross origin false", with([](Ceremony& c) { c.client_data_extra = R"(,"crossOrigin":false)"; }), false,
       std::nullopt},
      {"cross origin not a boolean", with([](Ceremony& c) { c.client_data_extra = R"(,"crossOrigin":"no")"; }), false,
       Check::kClientData},
      {"another RP ID", with([](Ceremony& c) { c.rp_id = "other.test"; }), false, Check::kRpIdHash},
      {"trailing bytes without ED", with([](Ceremony& c) { c.trailing = {0xa0}; }), false, Check::kAuthenticatorData},
      {"trailing bytes after extensions", with([](Ceremony& c) {
         // The extension map is complete by itself, so the 0x00 is left over after the last field
         // the flags announce.
         c.extensions = Extensions();
         c.trailing = {0x00};
       }),
       false, Check::kAuthenticatorData},
      {"extensions not a map", with([](Ceremony& c) { c.extensions = Cbor().Array(0).Out(); }), false,
       Check::kAuthenticatorData},
      {"backed up, not backup eligible", with([](Ceremony& c) { c.flags |= 0x10; }), false, Check::kAuthenticatorData},
      {"no attested credential data",
       object([&](const Bytes&) { return TestAuthenticator::AttestationObject(auth.AuthData({}, false, {})); }), false,
       Check::kAuthenticatorData},
      {"packed statement ignored", object([](const Bytes& ad) {
         // The 70 signature bytes are filler that no key produced, yet the case expects
         // acceptance: a packed statement is not verified.
         return Cbor()
             .Map(3)
             .Text("fmt")
             .Text("packed")
             .Text("attStmt")
             .Map(2)
             .Text("alg")
             .Int(-7)
             .Text("sig")
             .Bytes(Bytes(70, 1))
             .Text("authData")
             .Bytes(ad)
             .Out();
       }),
       false, std::nullopt},
      {"none with a statement", object([](const Bytes& ad) {
         // Format none has to come with an empty statement map; one entry is enough for refusal.
         return Cbor()
             .Map(3)
             .Text("fmt")
             .Text("none")
             .Text("attStmt")
             .Map(1)
             .Text("alg")
             .Int(-7)
             .Text("authData")
             .Bytes(ad)
             .Out();
       }),
       false, Check::kAttestation},
      {"fmt twice", object([](const Bytes& ad) {
         // The header counts four pairs, so the encoding itself is well formed and only the
         // repeated key is wrong. The two values differ, so readers that keep the first or the
         // last one would disagree on the format.
         return Cbor()
             .Map(4)
             .Text("fmt")
             .Text("none")
             .Text("attStmt")
             .Map(0)
             .Text("authData")
             .Bytes(ad)
             .Text("fmt")
             .Text("packed")
             .Out();
       }),
       false, Check::kAttestation},
      {"no authData",
       object([](const Bytes&) { return Cbor().Map(2).Text("fmt").Text("none").Text("attStmt").Map(0).Out(); }), false,
       Check::kAttestation},
      {"byte after the object", object([](const Bytes& ad) {
         Bytes o = TestAuthenticator::AttestationObject(ad);
         o.push_back(0x00);
         return o;
       }),
       false, Check::kAttestation},
      {"an array, not a map", object([](const Bytes& ad) { return Cbor().Array(1).Bytes(ad).Out(); }), false,
       Check::kAttestation},
      {"indefinite-length map", object([](const Bytes& ad) {
         // Overwrites the one-byte header of a small map with 0xbf, which opens a map of unstated
         // length, and adds the 0xff that closes it. This is legal CBOR, but the verifier takes
         // definite lengths only.
         Bytes o = TestAuthenticator::AttestationObject(ad);
         o[0] = 0xbf;
         o.push_back(0xff);
         return o;
       }),
       false, Check::kAttestation},
      {"statement nested ten thousand deep", object([&](const Bytes& ad) {
         // The nesting sits under a packed statement because a none statement would be refused
         // just for having an entry.
         return Cbor()
             .Map(3)
             .Text("fmt")
             .Text("packed")
             .Text("attStmt")
             .Map(1)
             .Text("x")
             .Raw(deep)
             .Text("authData")
             .Bytes(ad)
             .Out();
       }),
       false, Check::kAttestation},
      {"client data not JSON",
       [&] {
         Registration r = auth.Register(kChallenge);
         r.client_data_json = {'{', 'x'};
         return r;
       },
       false, Check::kClientData},
      {"client data over 4 KiB",
       with([](Ceremony& c) { c.client_data_extra = R"(,"pad":")" + std::string(4096, 'a') + '"'; }), false,
       Check::kInput},
      {"attestation object over 64 KiB", object([](const Bytes& ad) {
         // The filler alone is 65536 bytes, so the keys and headers around it push the object past
         // the limit. Expecting kInput rather than kAttestation pins this to the size check.
         return Cbor()
             .Map(3)
             .Text("fmt")
             .Text("packed")
             .Text("attStmt")
             .Map(1)
             .Text("x")
             .Bytes(Bytes(65536, 0))
             .Text("authData")
             .Bytes(ad)
             .Out();
       }),
       false, Check::kInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is built here, inside the trace scope, so a failure is reported under the name
    // of its case.
    auto r = VerifyRegistration(TestRp(), c.make(), kChallenge, c.require_uv);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      EXPECT_EQ(RefusedBy(r), c.want) << (r ? "accepted" : r.error().Text());
    }
  }
}

// Takes the longest ID allowed, 1023 bytes, and refuses one byte more as well as an empty ID.
TEST(Ceremonies, CredentialIdUpTo1023Bytes) {
  for (std::size_t length : {std::size_t{1023}, std::size_t{1024}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    TestAuthenticator auth(Kind::kEd25519);
    Ceremony c;
    Bytes ad = auth.AuthData(c, true, auth.CoseKey());
    // Put the ID length and ID in place of the 20-byte one.
    Bytes head(ad.begin(), ad.begin() + 37 + 16);
    // The length is two bytes, high byte first: 1023 becomes 0x03 0xff and 1024 becomes 0x04 0x00.
    head.push_back(static_cast<std::uint8_t>(length >> 8));
    head.push_back(static_cast<std::uint8_t>(length));
    head.insert(head.end(), length, 0x11);
    // The cut at 37 + 16 bytes dropped the old key along with the old ID, so the key has to be
    // added again after the new ID.
    Bytes key = auth.CoseKey();
    head.insert(head.end(), key.begin(), key.end());
    Registration r{TestAuthenticator::ClientData(c, "webauthn.create", kChallenge),
                   TestAuthenticator::AttestationObject(head)};
    auto got = VerifyRegistration(TestRp(), r, kChallenge, false);
    if (length == 1023) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->id, Bytes(1023, 0x11));
    } else {
      EXPECT_EQ(RefusedBy(got), Check::kCredentialId);
    }
  }
}

TEST(Ceremonies, EveryTruncationRefused) {
  TestAuthenticator auth(Kind::kEs256);
  Bytes ad = auth.AuthData({}, true, auth.CoseKey());
  Registration r = auth.Register(kChallenge);
  for (std::size_t n = 0; n < ad.size(); ++n) {
    // Wraps the shortened data in a fresh, valid attestation object, so the cut is met by the
    // authenticator data parser and not by the CBOR reader. The loop stops before the full size,
    // which would be accepted.
    r.attestation_object = TestAuthenticator::AttestationObject(Bytes(ad.begin(), ad.begin() + n));
    auto got = VerifyRegistration(TestRp(), r, kChallenge, false);
    // Must be an ASSERT, since the next line reads the error. Only the kind of error is compared,
    // not which Check refused.
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(got.error().Is(ErrRefused));
  }
}

TEST(Ceremonies, AssertionRefusals) {
  TestAuthenticator es(Kind::kEs256), ed(Kind::kEd25519);
  // Changes the ceremony before signing, so the signature matches the altered content and the
  // refusal has to come from another check.
  auto signed_with = [](const TestAuthenticator& a, std::function<void(Ceremony&)> change) {
    return [&a, change] {
      Ceremony c;
      change(c);
      return a.Sign(kChallenge, c);
    };
  };
  // Changes the assertion after signing. The signature no longer covers altered data unless the
  // change signs again.
  auto changed = [](const TestAuthenticator& a, std::function<void(Assertion&)> change) {
    return [&a, change] {
      Assertion s = a.Sign(kChallenge);
      change(s);
      return s;
    };
  };
  struct Case {
    const char* name;
    const TestAuthenticator& auth;
    std::function<Assertion()> make;
    // The count the server remembers. Against a stored 5, a new count of 6 passes, while 5 and 0
    // are refused.
    std::uint32_t stored_count;
    bool require_uv;
    std::optional<Check> want;
  };
  const Case cases[] = {
      {"counter grows", es, signed_with(es, [](Ceremony& c) { c.counter = 6; }), 5, false, std::nullopt},
      {"counter repeats", es, signed_with(es, [](Ceremony& c) { c.counter = 5; }), 5, false, Check::kCounter},
      {"counter falls to 0", ed, signed_with(ed, [](Ceremony& c) { c.counter = 0; }), 5, false, Check::kCounter},
      {"user not present", ed, signed_with(ed, [](Ceremony& c) { c.flags = 0x04; }), 0, false, Check::kUserPresent},
      {"not verified, required", ed, signed_with(ed, [](Ceremony& c) { c.flags = 0x01; }), 0, true,
       Check::kUserVerified},
      {"not verified, not required", ed, signed_with(ed, [](Ceremony& c) { c.flags = 0x01; }), 0, false, std::nullopt},
      {"another origin", es, signed_with(es, [](Ceremony& c) { c.origin = "https://evil.test"; }), 0, false,
       Check::kOrigin},
      {"signed extensions", es, signed_with(es, [](Ceremony& c) { c.extensions = Extensions(); }), 0, false,
       std::nullopt},
      {"signed trailing bytes", es, signed_with(es, [](Ceremony& c) { c.trailing = {0x00}; }), 0, false,
       Check::kAuthenticatorData},
      {"attested data in an assertion", es,
       changed(es,
               [&](Assertion& a) {
                 a.authenticator_data = es.AuthData({}, true, es.CoseKey());
                 // Signs again over the replaced data; with the old signature the case could fail
                 // on kSignature and prove nothing about attested data.
                 a.signature = es.SignOver(a.authenticator_data, a.client_data_json);
               }),
       0, false, Check::kAuthenticatorData},
      {"cut to 36 bytes", es, changed(es, [](Assertion& a) { a.authenticator_data.resize(36); }), 0, false,
       Check::kAuthenticatorData},
      {"ES256 as raw r||s", es,
       changed(es,
               [](Assertion& a) {
                 // DER's two integers, each padded to 32 bytes.
                 Bytes raw;
                 // Skips the sequence tag and its length. The length fits in one byte because two
                 // P-256 integers take at most 70 bytes.
                 std::size_t at = 2;
                 for (int i = 0; i < 2; ++i) {
                   std::size_t len = a.signature[at + 1];
                   Bytes v(a.signature.begin() + static_cast<long>(at) + 2,
                           a.signature.begin() + static_cast<long>(at + 2 + len));
                   while (v.size() > 32) v.erase(v.begin());
                   // DER puts a zero in front of an integer whose top bit is set, making 33 bytes,
                   // and drops leading zeros from small ones. The loop above trims the first kind
                   // and this line pads the second.
                   raw.insert(raw.end(), 32 - v.size(), 0);
                   raw.insert(raw.end(), v.begin(), v.end());
                   // Moves past tag, length and value: with a 33-byte r, at goes from 2 to 37,
                   // where s begins.
                   at += 2 + len;
                 }
                 a.signature = raw;
               }),
       0, false, Check::kSignature},
      {"EdDSA signature short a byte", ed, changed(ed, [](Assertion& a) { a.signature.pop_back(); }), 0, false,
       Check::kSignature},
      {"signed by the other key", ed,
       changed(ed, [&](Assertion& a) { a.signature = es.SignOver(a.authenticator_data, a.client_data_json); }), 0,
       false, Check::kSignature},
      {"client data over 4 KiB", es,
       signed_with(es, [](Ceremony& c) { c.client_data_extra = R"(,"pad":")" + std::string(4096, 'a') + '"'; }), 0,
       false, Check::kInput},
      {"authenticator data over 4 KiB", es, changed(es, [](Assertion& a) { a.authenticator_data.resize(4097); }), 0,
       false, Check::kInput},
      {"signature over 256 bytes", es, changed(es, [](Assertion& a) { a.signature.resize(257); }), 0, false,
       Check::kInput},
      {"user handle over 64 bytes", es, changed(es, [](Assertion& a) { a.user_handle.resize(65); }), 0, false,
       Check::kInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyAssertion(TestRp(), c.auth.Stored(c.stored_count), c.make(), kChallenge, c.require_uv);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      EXPECT_EQ(RefusedBy(r), c.want) << (r ? "accepted" : r.error().Text());
    }
  }

  // A stored key with a byte after it is not the key registered.
  Credential stored = es.Stored();
  stored.public_key.push_back(0x00);
  EXPECT_EQ(RefusedBy(VerifyAssertion(TestRp(), stored, es.Sign(kChallenge), kChallenge, false)), Check::kKey);
  // A challenge too short to be random enough is refused before anything else.
  EXPECT_EQ(RefusedBy(VerifyAssertion(TestRp(), es.Stored(), es.Sign(Bytes(8, 1)), Bytes(8, 1), false)), Check::kInput);
}

// Two calls must differ; 32 random bytes make a chance match negligible.
TEST(Challenge, ThirtyTwoFreshBytes) {
  auto a = NewChallenge();
  auto b = NewChallenge();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Base64Url, OneFormOnly) {
  const Bytes bytes = {0xfb, 0xff, 0xbf, 0x00};
  EXPECT_EQ(Base64UrlEncode(bytes), "-_-_AA");
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(n));
    // The fallback of one byte 9 equals none of the prefixes, so a failed decode shows up even for
    // the empty one.
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)).value_or(Bytes{9}), part) << n;
  }
  // Refuses padding, the standard alphabet, whitespace and a lone character, which carries only 6
  // bits. AB is refused because its last 4 bits are not zero: it would decode to the same byte as
  // AA, giving one value two spellings.
  for (const char* text : {"AA==", "A", "+/+/", "AB", "A\nA", "AA AA", "-_-_AA="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(RefusedBy(Base64UrlDecode(text)), Check::kInput);
  }
}

}  // namespace
}  // namespace zel::server::webauthn
