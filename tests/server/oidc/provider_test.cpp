// The provider client against a real HTTP provider on loopback: discovery,
// keys and their rotation, the code exchange with PKCE, with an injected
// clock.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "fake_provider.h"
#include "support/scoped_env.h"

namespace zel::server::oidc {
namespace {

using namespace std::chrono_literals;
using test::kClientId;
using test::ProviderTest;
using test::TestKey;

// The query of `url` with its values percent-decoded. If a name occurs twice the later value wins,
// and a URL without "?" is parsed whole, since npos + 1 is 0.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(url.find('?') + 1), params);
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

TEST_F(ProviderTest, BeginsWithFreshSecretsAndFinishesThroughTheTokenEndpoint) {
  auto st = Client().Begin();
  ASSERT_TRUE(st) << st.error().Text();
  // The authorization endpoint already has a query, so the client must add its parameters with "&"
  // and keep "tenant".
  ASSERT_TRUE(st->authorization_url.starts_with(idp_.Issuer() + "/authorize?tenant=t1&")) << st->authorization_url;
  auto q = QueryOf(st->authorization_url);
  EXPECT_EQ(q["tenant"], "t1");
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["client_id"], kClientId);
  EXPECT_EQ(q["redirect_uri"], "https://gw.example/ui/oidc/callback");
  EXPECT_EQ(q["scope"], "openid email profile");
  EXPECT_EQ(q["state"], st->state);
  EXPECT_EQ(q["nonce"], st->nonce);
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // Only the hash of the verifier goes through the browser; the verifier itself is first sent to
  // the token endpoint.
  EXPECT_EQ(q["code_challenge"], Base64UrlEncode(crypto::Sha256(AsBytes(st->code_verifier))));
  // The redirect address is percent-encoded in the URL itself.
  EXPECT_NE(st->authorization_url.find("redirect_uri=https%3A%2F%2Fgw.example%2Fui%2Foidc%2Fcallback"),
            std::string::npos);
  for (const std::string* secret : {&st->state, &st->nonce, &st->code_verifier}) {
    // 256 bits at six per character need 42.67 characters, so 43 without padding.
    EXPECT_EQ(secret->size(), 43u);  // 32 bytes
    EXPECT_TRUE(Base64UrlDecode(*secret));
  }
  EXPECT_NE(st->state, st->nonce);
  // A second login must not reuse the first one's values. They also serve below as well-formed but
  // wrong ones.
  auto again = Client().Begin();
  ASSERT_TRUE(again);
  EXPECT_NE(again->state, st->state);
  EXPECT_NE(again->code_verifier, st->code_verifier);

  // Plays the provider's part at login: it remembers the challenge from the URL and puts the nonce
  // into the token it will hand out.
  idp_.ExpectCode("the-code", q["code_challenge"], ec_.Sign(Claims({{"nonce", st->nonce}})));
  auto claims = Client().Finish("the-code", st->code_verifier, st->nonce);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->subject, "user-42");

  // Another verifier (an intercepted code), another code, or another nonce.
  auto wrong_verifier = Client().Finish("the-code", again->code_verifier, st->nonce);
  ASSERT_FALSE(wrong_verifier);
  // The token endpoint answers 400 because the hash no longer matches, so this is a provider error
  // and no token is ever checked.
  EXPECT_TRUE(wrong_verifier.error().Is(ErrProvider));
  EXPECT_FALSE(Client().Finish("other-code", st->code_verifier, st->nonce));
  // The fake lets a code be used again, so the exchange succeeds here and the refusal comes from
  // the nonce check on the returned token.
  auto wrong_nonce = Client().Finish("the-code", st->code_verifier, again->nonce);
  ASSERT_FALSE(wrong_nonce);
  EXPECT_TRUE(wrong_nonce.error().Is(ErrTokenRefused));
  // The secret stays out of every error.
  EXPECT_EQ(wrong_verifier.error().Text().find("s3cr"), std::string::npos);
}

TEST_F(ProviderTest, FinishNeedsTheRightClientSecret) {
  settings_.client_secret = "not-it";
  auto st = Client().Begin();
  ASSERT_TRUE(st);
  // Code, challenge and nonce are all right, which leaves the credentials as the only reason to
  // refuse.
  idp_.ExpectCode("c", QueryOf(st->authorization_url)["code_challenge"], rsa_.Sign(Claims({{"nonce", st->nonce}})));
  auto r = Client().Finish("c", st->code_verifier, st->nonce);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProvider));
  // The error names the step, the HTTP status and the "error" member of the provider's answer.
  EXPECT_EQ(r.error().Text(), "identity provider error: token: status 400 (invalid_grant)");
}

TEST_F(ProviderTest, RefusesADiscoveryDocumentItCannotTrust) {
  struct Case {
    const char* name;
    json::Object change;
  };
  // Plain http works for the fixture's loopback server but is refused for another host. The issuer
  // must match exactly, so even a trailing slash counts as another issuer. The null "jwks_uri"
  // stays in the document as a null.
  const Case cases[] = {
      {"another issuer", {{"issuer", "https://evil.example"}}},
      {"issuer with a slash", {{"issuer", idp_.Issuer() + "/"}}},
      {"plain http elsewhere", {{"token_endpoint", "http://gw.example/token"}}},
      {"user in the address", {{"jwks_uri", "https://a@idp.example/keys"}}},
      {"no keys address", {{"jwks_uri", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.SetDiscovery(c.change);
    // A new client for each case, so nothing is carried over from the one before.
    Provider p(settings_, [this] { return Now(); });
    auto r = p.Begin();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrProvider));
    // Verifying needs discovery to find the keys, so a good token fails too.
    EXPECT_FALSE(p.VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce"));
  }
}

TEST_F(ProviderTest, RefusesAnAnswerOverTheSizeLimit) {
  // Discovery fits, the keys are one byte over.
  settings_.max_answer_bytes = test::JwkSet({rsa_.Jwk(), ec_.Jwk(), ed_.Jwk()}).size() - 1;
  // The token is good; the failure to load the keys is reported as the provider's fault, not as a
  // refused token.
  auto r = Client().VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProvider));
  EXPECT_EQ(r.error().Text(),
            Sprintf("identity provider error: keys: answer over %zu bytes", settings_.max_answer_bytes));
  idp_.SetKeys(test::JwkSet({ed_.Jwk()}));
  // The key set now fits, but the client is given its minimum interval before it is expected to
  // ask again.
  Advance(settings_.min_key_refetch);
  EXPECT_TRUE(Client().VerifyIdToken(ed_.Sign(GoodClaims()), "n0nce"));
}

TEST_F(ProviderTest, KeepsDiscoveryAndKeysForTheirTime) {
  ASSERT_TRUE(Client().VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce"));
  ASSERT_TRUE(Client().Begin());
  // One second short of the lifetime the kept copies still serve; the further second below reaches
  // it exactly, and that already counts as expired. Tokens are signed anew after each step because
  // they live only 300 seconds.
  Advance(settings_.discovery_ttl - 1s);
  ASSERT_TRUE(Client().VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce"));
  EXPECT_EQ(idp_.DiscoveryFetches(), 1);
  EXPECT_EQ(idp_.KeyFetches(), 1);
  Advance(1s);
  ASSERT_TRUE(Client().VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce"));
  EXPECT_EQ(idp_.DiscoveryFetches(), 2);
  // When discovery expires, the keys are fetched again with it.
  EXPECT_EQ(idp_.KeyFetches(), 2);
}

TEST_F(ProviderTest, FollowsKeyRotation) {
  TestKey next = TestKey::Ed25519("d2");
  idp_.SetKeys(test::JwkSet({ed_.Jwk()}));
  ASSERT_TRUE(Client().VerifyIdToken(ed_.Sign(GoodClaims()), "n0nce"));
  EXPECT_EQ(idp_.KeyFetches(), 1);

  idp_.SetKeys(test::JwkSet({next.Jwk()}));
  // Without this step the new kid would come too soon after the first fetch, and the set would not
  // be loaded again.
  Advance(settings_.min_key_refetch);
  // "d2" is not in the kept set, so the lookup fetches the keys once more and then finds it.
  auto rotated = Client().VerifyIdToken(next.Sign(GoodClaims()), "n0nce");
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_EQ(idp_.KeyFetches(), 2);
  ASSERT_TRUE(Client().VerifyIdToken(next.Sign(GoodClaims()), "n0nce"));
  EXPECT_EQ(idp_.KeyFetches(), 2);

  // The old key went with the old set.
  auto old = Client().VerifyIdToken(ed_.Sign(GoodClaims()), "n0nce");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "id token refused: unknown key");
  // The old kid is unknown now, but no time has passed since the last fetch, so it is refused from
  // the kept set.
  EXPECT_EQ(idp_.KeyFetches(), 2);
}

TEST_F(ProviderTest, LimitsHowOftenUnknownKeysFetchTheSetAgain) {
  ASSERT_TRUE(Client().VerifyIdToken(rsa_.Sign(GoodClaims()), "n0nce"));
  EXPECT_EQ(idp_.KeyFetches(), 1);
  Advance(settings_.min_key_refetch);
  // The interval is over, so this unknown kid may cause one fetch; the key is still missing
  // afterwards and the token is refused.
  EXPECT_FALSE(Client().VerifyIdToken(rsa_.Sign(GoodClaims(), {{"kid", "made-up-1"}}), "n0nce"));
  EXPECT_EQ(idp_.KeyFetches(), 2);
  // Five different unknown kids within five seconds of that fetch cause none. The limit holds for
  // the set as a whole, not for each kid; otherwise made-up kids could flood the provider with
  // requests.
  for (int i = 0; i < 5; ++i) {
    Advance(1s);
    EXPECT_FALSE(Client().VerifyIdToken(rsa_.Sign(GoodClaims(), {{"kid", "x" + std::to_string(i)}}), "n0nce"));
  }
  EXPECT_EQ(idp_.KeyFetches(), 2);
  Advance(settings_.min_key_refetch);
  EXPECT_FALSE(Client().VerifyIdToken(rsa_.Sign(GoodClaims(), {{"kid", "made-up-2"}}), "n0nce"));
  EXPECT_EQ(idp_.KeyFetches(), 3);
  // Known keys never wait for the limit.
  EXPECT_TRUE(Client().VerifyIdToken(ec_.Sign(GoodClaims()), "n0nce"));
}

TEST_F(ProviderTest, ConcurrentCallersShareOneFetch) {
  std::string token = ec_.Sign(GoodClaims());
  // Built before the threads start, because `Client()` creates the provider without a lock.
  Provider& p = Client();
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (p.VerifyIdToken(token, "n0nce")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // All eight threads may find nothing loaded yet, but those that arrive during the first fetch
  // must use its result and not start their own.
  EXPECT_EQ(idp_.DiscoveryFetches(), 1);
  EXPECT_EQ(idp_.KeyFetches(), 1);
}

TEST(ProviderOverTls, TrustsOnlyAProviderWhoseCertificateVerifies) {
  testing::TestPKI pki;
  test::FakeProvider idp(&pki);
  TestKey key = TestKey::P256("e1");
  idp.SetKeys(test::JwkSet({key.Jwk()}));
  ASSERT_TRUE(idp.Issuer().starts_with("https://"));
  ProviderSettings s;
  s.issuer = idp.Issuer();
  s.client_id = kClientId;
  // These clients are given no test clock, so the token is dated from the real time.
  std::int64_t now = Time::Now().Unix();
  std::string token = key.Sign(json::Object{{"iss", s.issuer},
                                            {"aud", kClientId},
                                            {"sub", "u"},
                                            {"iat", double(now)},
                                            {"exp", double(now + 60)},
                                            {"nonce", "n"}});
  {
    // The test authority is trusted through this variable, which is set for this block only.
    testing::ScopedEnv env("SSL_CERT_FILE", pki.CAFile());
    Provider p(s);
    ASSERT_TRUE(p.Begin());
    auto c = p.VerifyIdToken(token, "n");
    ASSERT_TRUE(c) << c.error().Text();
  }
  // The same settings and server as before, so the missing trust in the certificate's authority is
  // the only difference.
  Provider untrusting(s);
  auto r = untrusting.Begin();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProvider));
}

TEST(ProviderUnreachable, FailsAsAProviderError) {
  ProviderSettings s;
  s.client_id = kClientId;
  s.timeout = 5s;
  // A local port where no server is expected, plain http to a host that is not loopback, and a
  // scheme that is not HTTP. All three must surface as the same kind of error from `Begin()`, not
  // as an exception.
  for (const char* issuer : {"http://127.0.0.1:1", "http://idp.example", "ftp://idp.example"}) {
    SCOPED_TRACE(issuer);
    s.issuer = issuer;
    Provider p(s);
    auto r = p.Begin();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrProvider));
  }
}
}  // namespace
}  // namespace zel::server::oidc
