/*
 * Checks how a client verifies answers signed by its gateway. A verifier is built from a key type
 * and raw key bytes, and VerifyRaw then takes an answer through parsing, the signer comparison and
 * the signature check. Fixtures signed by a separate tool show agreement with another
 * implementation, while the remaining tests cover refused keys, the order of the checks and their
 * exact error texts. All fixture keys come from one JSON document that is loaded once and shared.
 */
#include "client/gateway/verifier.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "support/testdata.h"

namespace zel::gateway {
namespace {

using zel::testing::FromHex;

std::string Testdata(const std::string& name) { return zel::testing::Testdata("gateway/" + name); }

// Keys of the fixtures, made with an independent tool (make_signed.py).
struct Keys {
  json::Value doc;
  // Looks up the key type first and then the field. Both have to exist in keys.json, since a
  // missing member gives a null pointer here.
  std::string Get(std::string_view alg, std::string_view field) const { return doc.Find(alg)->Find(field)->AsString(); }
  Bytes Public(std::string_view alg) const { return *Base64Decode(Get(alg, "public_key")); }
};

const Keys& FixtureKeys() {
  // Parsed on first use and kept until the program ends, so tests may hold the returned reference.
  static const Keys keys{*json::Parse(Testdata("keys.json"))};
  return keys;
}

VerifierPubKey Verifier(std::string_view alg) {
  auto v = NewVerifier(alg, FixtureKeys().Public(alg));
  EXPECT_TRUE(v) << v.error().Text();
  return *v;
}

// The expected ID comes from the fixture file and isn't computed here, so a change in how KeyID is
// derived would show up instead of agreeing with itself.
TEST(NewVerifier, KeyIDIsTheFingerprintOfTheReceivedBytes) {
  for (std::string_view alg : {"ed25519", "p256"}) {
    VerifierPubKey v = Verifier(alg);
    EXPECT_EQ(v.KeyID(), FixtureKeys().Get(alg, "signer_id"));
    EXPECT_EQ(v.Type(), alg);
  }
}

TEST(NewVerifier, RefusesUnusableKeys) {
  const Keys& k = FixtureKeys();
  // Fetches an X coordinate case from the p256_edge group, where keys are stored as hex rather
  // than base64.
  auto edge = [&](std::string_view name) { return FromHex(k.doc.Find("p256_edge")->Find(name)->AsString()); };
  Bytes p256 = k.Public("p256");
  // Only the first byte changes and the X coordinate stays valid, so these two cases fail on the
  // prefix alone. A compressed point has to start with 02 or 03.
  Bytes prefix04 = p256;
  prefix04[0] = 0x04;
  Bytes prefix00 = p256;
  prefix00[0] = 0x00;
  struct Case {
    const char* name;
    std::string key_type;
    Bytes key;
    std::string_view want;
  };
  // Key types are compared by exact case and quoted in the error with quotes and line breaks
  // escaped. Ed25519 errors give the size received, while every unusable P-256 key, whether wrong
  // in length, prefix or X, gets the same text.
  const Case cases[] = {
      {"capital P256", "P256", p256, R"(unknown key type "P256")"},
      {"capital Ed25519", "Ed25519", Bytes(32), R"(unknown key type "Ed25519")"},
      {"empty type", "", Bytes(32), R"(unknown key type "")"},
      {"quote in type", "a\"b\n", Bytes(32), R"(unknown key type "a\"b\n")"},
      {"ed25519 31 bytes", "ed25519", Bytes(31), "invalid Ed25519 pubkey size 31"},
      {"ed25519 33 bytes", "ed25519", Bytes(33), "invalid Ed25519 pubkey size 33"},
      {"ed25519 empty", "ed25519", Bytes(), "invalid Ed25519 pubkey size 0"},
      {"p256 uncompressed", "p256", FromHex(k.Get("p256", "uncompressed")), "invalid P-256 compressed pubkey"},
      {"p256 prefix 04", "p256", prefix04, "invalid P-256 compressed pubkey"},
      {"p256 prefix 00", "p256", prefix00, "invalid P-256 compressed pubkey"},
      {"p256 32 bytes", "p256", Bytes(p256.begin() + 1, p256.end()), "invalid P-256 compressed pubkey"},
      {"p256 ed25519 key", "p256", k.Public("ed25519"), "invalid P-256 compressed pubkey"},
      {"p256 X not on curve", "p256", edge("x_not_on_curve"), "invalid P-256 compressed pubkey"},
      {"p256 X equals p", "p256", edge("x_equals_p"), "invalid P-256 compressed pubkey"},
      {"p256 X above p", "p256", edge("x_above_p"), "invalid P-256 compressed pubkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewVerifier(c.key_type, c.key);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // The same X reduced below p is a valid point: the refusal above is for
  // the encoding, not the point.
  EXPECT_TRUE(NewVerifier("p256", edge("x_above_p_reduced")));
  // Ed25519 bytes are taken as they are.
  EXPECT_TRUE(NewVerifier("ed25519", Bytes(32, 0xff)));
}

TEST(Verify, ChecksTheDigestUnderEachKeyType) {
  auto pair = crypto::GenerateEd25519();
  ASSERT_TRUE(pair);
  auto v = NewVerifier("ed25519", pair->public_key);
  ASSERT_TRUE(v);
  // Ed25519 signs messages of any length, so the 32 digest bytes are signed here directly, the way
  // Verify has to treat them.
  crypto::Sha256Digest digest = crypto::Sha256(AsBytes("{}"));
  auto sig = crypto::Ed25519Sign(pair->private_key, digest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(v->Verify(digest, *sig));
  // The digest is the message itself, not hashed again or pre-hashed.
  EXPECT_FALSE(v->Verify(AsBytes("{}"), *sig));
  // A valid signature with one byte added, 65 in place of 64, has to be refused and not cut to
  // size.
  Bytes longer(sig->begin(), sig->end());
  longer.push_back(0);
  EXPECT_FALSE(v->Verify(digest, longer));
  EXPECT_FALSE(v->Verify(digest, Bytes()));
  // A key that is no valid point verifies nothing and does not crash.
  EXPECT_FALSE(NewVerifier("ed25519", Bytes(32, 0xff))->Verify(digest, *sig));

  VerifierPubKey p = Verifier("p256");
  // Signatures that are empty, too short or made for the other key type have to give false, not a
  // crash, because these bytes come straight from an answer.
  EXPECT_FALSE(p.Verify(digest, Bytes()));
  EXPECT_FALSE(p.Verify(digest, Bytes{0x30, 0x00}));
  EXPECT_FALSE(p.Verify(digest, *sig));
}

// Every fixture answer verifies; its respelled twin too; its tampered twin not.
TEST(VerifyRaw, AcceptsIndependentlySignedAnswersAndRefusesTamperedOnes) {
  for (std::string_view alg : {"ed25519", "p256"}) {
    VerifierPubKey v = Verifier(alg);
    for (const char* name : {"numbers", "strings", "order", "nested", "poll", "empty"}) {
      // Gives names such as "signed/poll.ed25519", to which the three endings below are added: the
      // answer as signed, the same content spelled differently, and altered content.
      std::string base = std::string("signed/") + name + "." + std::string(alg);
      SCOPED_TRACE(base);
      auto ok = VerifyRaw(&v, Testdata(base + ".json"));
      EXPECT_TRUE(ok) << ok.error().Text();
      ok = VerifyRaw(&v, Testdata(base + ".equivalent.json"));
      EXPECT_TRUE(ok) << ok.error().Text();
      ok = VerifyRaw(&v, Testdata(base + ".tampered.json"));
      ASSERT_FALSE(ok);
      // The exact text matters: the altered answers have to get past parsing and the signer check
      // and fail on the signature itself.
      EXPECT_EQ(ok.error().Text(), "signature verification failed");
    }
  }
}

TEST(VerifyRaw, KeyOfTheOtherParityRefusesTheSignature) {
  // The flipped key has the same X but the opposite Y, which is also a point on the curve.
  // NewVerifier therefore accepts it, and only the signature check can tell the two keys apart.
  auto flipped = NewVerifier("p256", FromHex(FixtureKeys().Get("p256", "flipped_parity")));
  ASSERT_TRUE(flipped);
  // Same X, so a different key ID: pass the signer check by rewriting it.
  std::string body = Testdata("signed/poll.p256.json");
  std::string id = FixtureKeys().Get("p256", "signer_id");
  // The fixture has to contain the signer ID; if find came back empty-handed, replace would throw.
  // Without the rewrite the test would end at the signer mismatch and never reach the signature.
  body.replace(body.find(id), id.size(), flipped->KeyID());
  auto ok = VerifyRaw(&*flipped, body);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "signature verification failed");
}

// The cases follow the order of the checks: the body parses as an object, gateway_sig is an
// object, signature is a non-empty string, its base64 decodes, the signer matches, and the
// signature holds. Messages depend on this order, so moving a check changes what is reported.
TEST(VerifyRaw, ReportsTheFirstFailingCheck) {
  VerifierPubKey v = Verifier("ed25519");
  const std::string id = v.KeyID();
  // Valid base64 for three bytes, far too short for a real signature. It passes the decoding step,
  // so the cases that use it reach the signer comparison or, with the right signer, the final
  // check.
  const std::string good_sig = R"("signature":"AAAA")";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"array body", "[]", "parse JSON: json: cannot decode array into value of type object"},
      {"string body", R"("x")", "parse JSON: json: cannot decode string into value of type object"},
      {"not JSON", "<html>", "parse JSON: invalid character '<' looking for beginning of value"},
      {"trailing text", "{} x", "parse JSON: invalid character 'x' after top-level value"},
      {"empty body", "", "parse JSON: unexpected end of JSON input"},
      {"null body", "null", "missing gateway_sig in payload"},
      {"no gateway_sig", R"({"status":"approved"})", "missing gateway_sig in payload"},
      {"gateway_sig null", R"({"gateway_sig":null})", "missing gateway_sig in payload"},
      {"gateway_sig string", R"({"gateway_sig":"x"})", "missing gateway_sig in payload"},
      {"other case", R"({"Gateway_Sig":{"signature":"AAAA"}})", "missing gateway_sig in payload"},
      {"no signature", R"({"gateway_sig":{}})", "missing signature in gateway_sig"},
      {"signature number", R"({"gateway_sig":{"signature":5}})", "missing signature in gateway_sig"},
      {"signature empty", R"({"gateway_sig":{"signature":""}})", "missing signature in gateway_sig"},
      {"no padding", R"({"gateway_sig":{"signature":"AAA"}})",
       "decode signature base64: illegal base64 data at input byte 0"},
      {"url alphabet", R"({"gateway_sig":{"signature":"AA-_"}})",
       "decode signature base64: illegal base64 data at input byte 2"},
      // The signature text is decoded before the signer is compared.
      {"bad base64 and wrong signer", R"({"gateway_sig":{"signer_id":"x","signature":"!!!!"}})",
       "decode signature base64: illegal base64 data at input byte 0"},
      {"no signer", R"({"gateway_sig":{)" + good_sig + "}}", "signer_id mismatch: got , want " + id},
      {"signer number", R"({"gateway_sig":{"signer_id":7,)" + good_sig + "}}", "signer_id mismatch: got , want " + id},
      {"capital signer",
       R"({"gateway_sig":{"signer_id":")" +
           [&] {
             // Signer IDs are compared by exact case, so the same hex digits in capitals count as
             // another signer. The error repeats the ID as received, which is why the expected
             // text needs the capitals too.
             std::string up = id;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values, which a plain char may hold.
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
           }() +
           "\"," + good_sig + "}}",
       "signer_id mismatch: got " +
           [&] {
             std::string up = id;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
           }() +
           ", want " + id},
      {"bad signature", R"({"gateway_sig":{"signer_id":")" + id + "\"," + good_sig + "}}",
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = VerifyRaw(&v, c.body);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Text(), c.want);
  }
  // The answer is a properly signed one, so a null verifier is the only possible cause of the
  // error. It is reported as an ordinary error and not dereferenced.
  auto nil = VerifyRaw(nullptr, Testdata("signed/poll.ed25519.json"));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "nil verifier");
}

// The added "parse JSON: " prefix has to keep the original error within reach. An unfinished
// object is a syntax error, whereas an array is valid JSON of the wrong type, and callers can tell
// the two apart by type.
TEST(VerifyRaw, WrappedReaderErrorStaysReachable) {
  VerifierPubKey v = Verifier("ed25519");
  auto ok = VerifyRaw(&v, "{");
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().As<json::SyntaxError>(), nullptr);
  ok = VerifyRaw(&v, "[]");
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().As<json::TypeError>(), nullptr);
}

TEST(VerifyRaw, KeyOfOneTypeRefusesSignatureOfTheOther) {
  // A P-256 answer checked with an Ed25519 verifier whose ID matches.
  VerifierPubKey ed = Verifier("ed25519");
  std::string body = Testdata("signed/poll.p256.json");
  std::string id = FixtureKeys().Get("p256", "signer_id");
  // With the ID replaced the answer names this verifier as its signer, so the comparison passes
  // and the P-256 signature reaches the Ed25519 check, which has to refuse it.
  body.replace(body.find(id), id.size(), ed.KeyID());
  auto ok = VerifyRaw(&ed, body);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Text(), "signature verification failed");
}

}  // namespace
}  // namespace zel::gateway
