// The ID token checks: what a token that passes gives, and a table of
// tokens that fail one check each.

#include <gtest/gtest.h>

#include "fake_provider.h"

namespace zel::server::oidc {
namespace {

using test::kClientId;
using test::ProviderTest;
using test::TestKey;

TEST_F(ProviderTest, AcceptsTokensSignedWithEachAlgorithm) {
  // The three keys sit in one set under different kids, so each token must find its own key there.
  for (const TestKey* k : {&rsa_, &ec_, &ed_}) {
    SCOPED_TRACE(k->alg());
    auto c = Client().VerifyIdToken(k->Sign(GoodClaims()), "n0nce");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->issuer, idp_.Issuer());
    EXPECT_EQ(c->subject, "user-42");
    EXPECT_EQ(c->email, "ada@corp.example");
    EXPECT_TRUE(c->email_verified);
    EXPECT_EQ(c->name, "Ada L");
    EXPECT_EQ(c->expires_at.Unix(), Now().Unix() + 300);
  }
  // One fetch of discovery and keys served all three.
  EXPECT_EQ(idp_.DiscoveryFetches(), 1);
  EXPECT_EQ(idp_.KeyFetches(), 1);
}

TEST_F(ProviderTest, ReadsGroupsAndKeepsEveryClaim) {
  // Must come before the first `Client()` call, which builds the client from these settings.
  settings_.groups_claim = "roles";
  struct Case {
    const char* name;
    json::Value roles;
    std::vector<std::string> want;
  };
  // Only an array of texts or a single text gives groups. One number in the array empties the
  // whole list rather than leaving "ops", and the token itself still passes.
  const Case cases[] = {
      {"array", json::Array{"ops", "dba"}, {"ops", "dba"}},
      {"one text", "ops", {"ops"}},
      {"array with a number", json::Array{"ops", 3}, {}},
      {"object", json::Object{{"ops", true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "email_verified" is sent as the text "true", which counts as true just like the boolean.
    auto got = Client().VerifyIdToken(
        ed_.Sign(Claims({{"roles", c.roles}, {"email_verified", "true"}, {"preferred_username", "ada"}})), "n0nce");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->groups, c.want);
    EXPECT_TRUE(got->email_verified);
    EXPECT_EQ(got->preferred_username, "ada");
    EXPECT_TRUE(got->all.contains("roles"));
    EXPECT_TRUE(got->all.contains("nonce"));
  }
  // Another text such as "yes" leaves the address unverified but does not refuse the token.
  auto unverified = Client().VerifyIdToken(ed_.Sign(Claims({{"email_verified", "yes"}})), "n0nce");
  ASSERT_TRUE(unverified);
  EXPECT_FALSE(unverified->email_verified);
}

TEST_F(ProviderTest, RefusesTokensThatFailACheck) {
  std::int64_t t = Now().Unix();
  // A new key under the kid of `rsa_`: the lookup succeeds and the algorithm fits, so only the
  // signature can give it away.
  TestKey impostor = TestKey::Rsa("r1");
  std::string good = rsa_.Sign(GoodClaims());
  // Keeps the header, the claims and the last dot, so that another signature can be appended
  // directly.
  std::string unsigned_part = good.substr(0, good.rfind('.') + 1);
  // Signed properly by the same key but over other claims, so its signature is real and simply
  // belongs to a different text.
  std::string other = rsa_.Sign(Claims({{"sub", "someone-else"}}));
  struct Case {
    const char* name;
    std::string token;
    const char* check;
  };
  // Apart from the cases about signature or format, the tokens are signed after the change, so the
  // named check is what refuses them. The "alg none" case puts a new header before ".claims." cut
  // from the good token, which leaves the signature empty. A "kid" override changes the key that
  // is looked up but not the algorithm in the header. For times, 61 seconds off is refused while
  // the 30 seconds tried after the loop pass, so the allowed skew lies between.
  const Case cases[] = {
      {"other key, same kid", impostor.Sign(GoodClaims()), "signature"},
      {"signature of another token", unsigned_part + other.substr(other.rfind('.') + 1), "signature"},
      {"alg none, no signature", Base64UrlEncode(std::string_view(R"({"alg":"none"})")) + good.substr(good.find('.'),
       good.rfind('.') - good.find('.') + 1), "algorithm not accepted"},
      {"RSA kid, EC signature", ec_.Sign(GoodClaims(), {{"kid", "r1"}}), "algorithm does not fit the key"},
      {"EdDSA named for an RSA key", ed_.Sign(GoodClaims(), {{"kid", "r1"}}), "algorithm does not fit the key"},
      {"unknown kid", rsa_.Sign(GoodClaims(), {{"kid", "gone"}}), "unknown key"},
      {"other issuer", rsa_.Sign(Claims({{"iss", "https://evil.example"}})), "issuer"},
      {"issuer with a slash", rsa_.Sign(Claims({{"iss", idp_.Issuer() + "/"}})), "issuer"},
      {"other audience", rsa_.Sign(Claims({{"aud", "other-app"}})), "audience"},
      {"audience array without us", rsa_.Sign(Claims({{"aud", json::Array{"a", "b"}}})), "audience"},
      {"no audience", rsa_.Sign(Claims({{"aud", nullptr}})), "audience"},
      {"audiences without azp", rsa_.Sign(Claims({{"aud", json::Array{kClientId, "other-app"}}})),
       "authorized party missing"},
      {"azp of another", rsa_.Sign(Claims({{"aud", json::Array{kClientId, "b"}}, {"azp", "b"}})), "authorized party"},
      {"expired past the skew", rsa_.Sign(Claims({{"exp", double(t - 61)}})), "expired"},
      {"no exp", rsa_.Sign(Claims({{"exp", nullptr}})), "expired"},
      {"exp a text", rsa_.Sign(Claims({{"exp", std::to_string(t + 300)}})), "expired"},
      {"issued in the future", rsa_.Sign(Claims({{"iat", double(t + 61)}})), "issued in the future"},
      {"no iat", rsa_.Sign(Claims({{"iat", nullptr}})), "issued in the future"},
      {"not yet valid", rsa_.Sign(Claims({{"nbf", double(t + 61)}})), "not yet valid"},
      {"other nonce", rsa_.Sign(Claims({{"nonce", "n0ncf"}})), "nonce"},
      {"no nonce", rsa_.Sign(Claims({{"nonce", nullptr}})), "nonce"},
      {"empty subject", rsa_.Sign(Claims({{"sub", ""}})), "subject"},
      {"claims not JSON", [&] {
         // Built by hand because `Sign()` writes complete JSON objects only. The signature covers
         // this exact text and is valid, so the cut-off claims are the sole fault.
         std::string input = Base64UrlEncode(std::string_view(R"({"alg":"EdDSA","kid":"d1"})")) + "." +
                             Base64UrlEncode(std::string_view("{\"iss\":"));
         return input + "." + Base64UrlEncode(ed_.SignRaw(input));
       }(),
       "format: claims are not a JSON object"},
      {"two parts", good.substr(0, good.rfind('.')), "format: not three parts"},
      {"bad base64", good + "=", "format: base64url"},
      {"oversize", rsa_.Sign(Claims({{"pad", std::string(16 * 1024, 'a')}})), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client().VerifyIdToken(c.token, "n0nce");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTokenRefused));
    // The full text is compared, so a token refused by some other check than the one named fails
    // the test.
    EXPECT_EQ(r.error().Text(), std::string("id token refused: ") + c.check);
  }
  // Within the skew either way is still accepted.
  EXPECT_TRUE(Client().VerifyIdToken(rsa_.Sign(Claims({{"exp", double(t - 30)}, {"iat", double(t + 30)}})), "n0nce"));
  // An array holding just our client id needs no "azp"; the two-audience case in the table does.
  EXPECT_TRUE(Client().VerifyIdToken(rsa_.Sign(Claims({{"aud", json::Array{kClientId}}})), "n0nce"));
  // An empty expected nonce never matches, not even an empty claim.
  EXPECT_FALSE(Client().VerifyIdToken(rsa_.Sign(Claims({{"nonce", ""}})), ""));
}
}  // namespace
}  // namespace zel::server::oidc
