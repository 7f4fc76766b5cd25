// The JOSE pieces on their own: base64url, the JWS header rules and JWK
// keys, against tokens and keys made with libcrypto in the test.

#include <gtest/gtest.h>

#include "json/reader.h"
#include "server/oidc/base64url.h"
#include "server/oidc/jwk.h"
#include "server/oidc/jws.h"
#include "server/oidc/oidc.h"
#include "test_keys.h"

namespace zel::server::oidc {
namespace {

using test::TestKey;

TEST(Base64Url, RoundTripsEveryTailLength) {
  // Lengths 0 to 4 cover each remainder modulo 3, where padding would differ; the last text has
  // high bytes that exercise the top of the alphabet.
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd?>"}) {
    SCOPED_TRACE(s);
    std::string enc = Base64UrlEncode(s);
    EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(AsText(*dec), s);
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zero bits, 60: "-", "_"
  // and "8".
  EXPECT_EQ(Base64UrlEncode(std::string_view("\xfb\xff")), "-_8");
}

TEST(Base64Url, RefusesPaddingOtherAlphabetsAndLooseBits) {
  // "Zg" is the proper form of "f". "Zh" decodes to the same byte but leaves a set bit among the
  // four unused ones, so accepting it would give one value two spellings. A lone "A" carries six
  // bits, too few for a byte.
  for (const char* bad : {"Zg==", "Zg=", "+/8", "a b", "A", "Zh", "Zm9=", "Zm\n9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64UrlDecode(bad));
  }
}

TEST(Jwk, LoadsEachKeyTypeAndVerifiesItsSignatures) {
  for (const TestKey& k : {TestKey::Rsa("r"), TestKey::P256("e"), TestKey::Ed25519("d")}) {
    SCOPED_TRACE(k.alg());
    json::Object jwk = k.Jwk();
    // `Jwk()` leaves out "use" and "alg"; here they are present and correct, and the key must
    // still load.
    jwk["use"] = "sig";
    jwk["alg"] = k.alg();
    auto key = ParseJwk(jwk);
    ASSERT_TRUE(key) << key.error().Text();
    Alg alg = *AlgFromName(k.alg());
    EXPECT_EQ(key->kid, k.kid());
    EXPECT_TRUE(VerifySignature(*key, alg, "a.b", k.SignRaw("a.b")));
    // One changed character in the signed text is enough to fail.
    EXPECT_FALSE(VerifySignature(*key, alg, "a.c", k.SignRaw("a.b")));
    // The key's type fixes its algorithm: a correct signature still fails when it is checked under
    // another algorithm's name.
    for (Alg other : {Alg::kRS256, Alg::kES256, Alg::kEdDSA}) {
      if (other != alg) {
        EXPECT_FALSE(VerifySignature(*key, other, "a.b", k.SignRaw("a.b")));
      }
    }
  }
}

TEST(Jwk, RefusesWeakMisusedOrMalformedKeys) {
  TestKey rsa = TestKey::Rsa("r"), ec = TestKey::P256("e"), ed = TestKey::Ed25519("d");
  // Takes the object by value, so each case alters its own copy and the key's JWK stays intact for
  // the next.
  auto with = [](json::Object o, const std::string& name, json::Value v) {
    o[name] = std::move(v);
    return o;
  };
  // x of one point with y of another: not on the curve.
  json::Object off_curve = ec.Jwk();
  off_curve["y"] = TestKey::P256("o").Jwk()["y"];
  struct Case {
    const char* name;
    json::Object jwk;
  };
  // Each entry is one step away from a usable key, or of a type that is not supported. "AQAA" is
  // the bytes 1, 0, 0, which is 65536 and even, where the usual "AQAB" is 65537. "AAAA" is valid
  // base64url but decodes to 3 bytes where Ed25519 needs 32. The padded x has the right bytes and
  // is refused for its "=" alone.
  const Case cases[] = {
      {"RSA 1024", TestKey::Rsa("small", 1024).Jwk()},
      {"RSA even exponent", with(rsa.Jwk(), "e", "AQAA")},
      {"encryption key", with(rsa.Jwk(), "use", "enc")},
      {"ops without verify", with(rsa.Jwk(), "key_ops", json::Array{"encrypt"})},
      {"alg of another type", with(ec.Jwk(), "alg", "RS256")},
      {"alg unknown", with(rsa.Jwk(), "alg", "RS384")},
      {"point off the curve", off_curve},
      {"P-384", with(ec.Jwk(), "crv", "P-384")},
      {"short x", with(ed.Jwk(), "x", "AAAA")},
      {"padded x", with(ed.Jwk(), "x", std::string(ed.Jwk()["x"].AsString()) + "=")},
      {"X25519", with(ed.Jwk(), "crv", "X25519")},
      {"symmetric", json::Object{{"kty", "oct"}, {"k", "c2VjcmV0"}}},
      {"no kty", json::Object{{"n", "AQAB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseJwk(c.jwk));
  }
}

TEST(JwkSet, KeepsTheUsableKeysOnly) {
  TestKey rsa = TestKey::Rsa("r"), ed = TestKey::Ed25519("d");
  // A sound key that is marked for encryption, so its use is the only reason to drop it.
  json::Object enc = TestKey::P256("e").Jwk();
  enc["use"] = "enc";
  // Keys that can't be used are skipped without failing the set, and the others keep their order.
  auto set = ParseJwkSet(test::JwkSet({rsa.Jwk(), enc, json::Object{{"kty", "oct"}}, ed.Jwk()}));
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].kid, "r");
  EXPECT_EQ((*set)[1].kid, "d");

  EXPECT_FALSE(ParseJwkSet("[]"));
  EXPECT_FALSE(ParseJwkSet(R"({"keys":{}})"));
  // One entry over the limit fails the whole set; it is not dropped like an unusable key.
  json::Array many(kMaxKeysInSet + 1, json::Value(json::Object{}));
  EXPECT_FALSE(ParseJwkSet(test::Json(json::Object{{"keys", many}})));
}

TEST(Jws, ReadsTheHeaderAndKeepsTheSignedText) {
  TestKey k = TestKey::Ed25519("d1");
  std::string token = k.Sign({{"sub", "x"}});
  auto jws = ParseJws(token);
  ASSERT_TRUE(jws) << jws.error().Text();
  EXPECT_EQ(jws->alg, Alg::kEdDSA);
  EXPECT_EQ(jws->kid, "d1");
  // The signed text is everything before the last dot, as it was received. Writing the JSON again
  // could change its bytes and break the signature.
  EXPECT_EQ(jws->signing_input, token.substr(0, token.rfind('.')));
  EXPECT_EQ(AsText(jws->payload), R"({"sub":"x"})");
  EXPECT_EQ(jws->signature.size(), 64u);
}

TEST(Jws, RefusesHeadersItMustNotObey) {
  TestKey k = TestKey::Rsa("r1");
  auto part = [](std::string_view json) { return Base64UrlEncode(json); };
  // The signature is a dummy: `ParseJws()` is given no key, so these tokens must fail on their
  // form or header alone.
  std::string body = part("{}") + "." + part("sig");
  struct Case {
    const char* name;
    std::string token;
    const char* check;
  };
  // The jku, x5u and jwk headers would let a token name the key that checks it, so their presence
  // alone refuses it. "crit" is refused even though it lists a familiar name. A null "alg" removes
  // the member, which reads as missing rather than not accepted. In "four parts", `body` already
  // holds two parts, so ".x" is the fourth.
  const Case cases[] = {
      {"alg none", k.Sign({}, {{"alg", "none"}}), "algorithm not accepted"},
      {"alg HS256", k.Sign({}, {{"alg", "HS256"}}), "algorithm not accepted"},
      {"no alg", k.Sign({}, {{"alg", nullptr}}), "algorithm missing"},
      {"crit", k.Sign({}, {{"crit", json::Array{"exp"}}}), "header crit"},
      {"jku", k.Sign({}, {{"jku", "https://evil.example/keys"}}), "header jku"},
      {"x5u", k.Sign({}, {{"x5u", "https://evil.example/cert"}}), "header x5u"},
      {"jwk", k.Sign({}, {{"jwk", k.Jwk()}}), "header jwk"},
      {"kid number", k.Sign({}, {{"kid", 7}}), "format: kid"},
      {"two parts", part(R"({"alg":"RS256"})") + "." + part("{}"), "format: not three parts"},
      {"four parts", part(R"({"alg":"RS256"})") + "." + body + ".x", "format: not three parts"},
      {"padding", part(R"({"alg":"RS256"})") + "=." + body, "format: base64url"},
      {"header not JSON", part("{alg") + "." + body, "format: header is not a JSON object"},
      {"header array", part("[]") + "." + body, "format: header is not a JSON object"},
      {"oversize", std::string(kMaxTokenBytes + 1, 'a'), "too large"},
  };
  // Both the kind of error and its full text must match, so a case can't pass by failing
  // elsewhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJws(c.token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTokenRefused));
    EXPECT_EQ(r.error().Text(), std::string("id token refused: ") + c.check);
  }
}

}  // namespace
}  // namespace zel::server::oidc
