/*
 * Runs a small identity provider on a local server and a fixture that points a `Provider` client
 * at it. The setters write ready-made texts, the server's handlers send them or compare against
 * them, and one mutex guards both sides because handlers run on the server's threads. The fixture
 * builds its client at the first `Client()` call, so a test changes `settings_` before that call,
 * while keys, discovery and the clock may change afterwards. Claims are dated from the same clock
 * that the client reads.
 */
#pragma once
// A provider on loopback (discovery, keys, a token endpoint that checks
// PKCE and the client's credentials) and a test fixture with a client of
// it, a clock the test moves and three signing keys.

#include "server/oidc/oidc.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "json/reader.h"
#include "support/http_server.h"
#include "support/test_pki.h"
#include "test_keys.h"

namespace zel::server::oidc::test {

inline constexpr char kClientId[] = "zel-test";
// Characters that client_secret_basic must form-encode.
inline constexpr char kSecret[] = "s3cr:et+/";

// Discovery, keys and a token endpoint, answering as told and counting
// what it is asked.
class FakeProvider {
 public:
  // Over https with a certificate of `pki` when given.
  explicit FakeProvider(const testing::TestPKI* pki = nullptr)
      : server_(pki ? std::make_unique<testing::LocalServer>(pki->CertFile(), pki->KeyFile())
                    : std::make_unique<testing::LocalServer>()) {
    auto& s = server_->server();
    s.Get("/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      ++discovery_fetches_;
      res.set_content(discovery_, "application/json");
    });
    s.Get("/keys", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      ++key_fetches_;
      res.set_content(keys_, "application/json");
    });
    s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      auto verifier = req.get_param_value("code_verifier");
      // This is the PKCE S256 rule: the hash of the verifier sent now must equal the challenge
      // that the test took from the authorization URL.
      std::string challenge = Base64UrlEncode(crypto::Sha256(AsBytes(verifier)));
      // Six is the length of "Basic ", so only the encoded credentials are decoded.
      auto basic = Base64Decode(std::string_view(req.get_header_value("Authorization")).substr(6));
      // Client id and secret are form-encoded before they are joined, so the secret's own colon
      // arrives as %3A and can't be taken for the separator; "+" becomes %2B and "/" becomes %2F.
      bool ok = req.get_header_value("Authorization").starts_with("Basic ") && basic &&
                AsText(*basic) == "zel-test:s3cr%3Aet%2B%2F" &&
                req.get_param_value("grant_type") == "authorization_code" && req.get_param_value("code") == code_ &&
                req.get_param_value("redirect_uri") == "https://gw.example/ui/oidc/callback" && challenge == challenge_;
      if (!ok) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      res.set_content(Json(json::Object{{"access_token", "at"}, {"id_token", id_token_}}), "application/json");
    });
    server_->Start();
    // The default document is built from the server's URL, so it is written once the server has
    // started.
    SetDiscovery({});
  }

  std::string Issuer() const { return server_->URL(); }

  // The discovery document, with `change` merged over the usual members.
  void SetDiscovery(const json::Object& change) {
    json::Object d{{"issuer", Issuer()},
                   {"authorization_endpoint", Issuer() + "/authorize?tenant=t1"},
                   {"token_endpoint", Issuer() + "/token"},
                   {"jwks_uri", Issuer() + "/keys"}};
    // A null in `change` replaces the member with a JSON null; it does not remove it, unlike in
    // `Claims()`.
    for (const auto& [k, v] : change) d[k] = v;
    std::lock_guard g(mu_);
    discovery_ = Json(d);
  }
  void SetKeys(std::string keys) {
    std::lock_guard g(mu_);
    keys_ = std::move(keys);
  }
  // What the token endpoint wants and gives.
  void ExpectCode(std::string code, std::string challenge, std::string id_token) {
    std::lock_guard g(mu_);
    code_ = std::move(code);
    challenge_ = std::move(challenge);
    id_token_ = std::move(id_token);
  }
  int DiscoveryFetches() {
    std::lock_guard g(mu_);
    return discovery_fetches_;
  }
  int KeyFetches() {
    std::lock_guard g(mu_);
    return key_fetches_;
  }

 private:
  std::mutex mu_;
  std::string discovery_, keys_ = R"({"keys":[]})", code_, challenge_, id_token_;
  int discovery_fetches_ = 0, key_fetches_ = 0;
  // Declared last, so it is destroyed first, while the mutex and strings that its handlers use
  // still exist.
  std::unique_ptr<testing::LocalServer> server_;
};

// A provider, its client with a clock the test moves, and three keys.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    idp_.SetKeys(JwkSet({rsa_.Jwk(), ec_.Jwk(), ed_.Jwk()}));
    settings_.issuer = idp_.Issuer();
    settings_.client_id = kClientId;
    settings_.client_secret = kSecret;
    // "openid" is not listed here; the client puts it in front by itself.
    settings_.scopes = {"email", "profile"};
    settings_.redirect_uri = "https://gw.example/ui/oidc/callback";
  }

  Provider& Client() {
    // The clock is a callback, so `Advance()` also moves time for a client that already exists.
    if (!provider_) provider_ = std::make_unique<Provider>(settings_, [this] { return Now(); });
    return *provider_;
  }
  Time Now() {
    std::lock_guard g(clock_mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard g(clock_mu_);
    now_ = now_.Add(d);
  }

  // Claims that pass every check at the present test time, with 300 seconds to live. Call it again
  // after `Advance()` to get fresh times.
  json::Object GoodClaims() {
    std::int64_t t = Now().Unix();
    return {{"iss", idp_.Issuer()},
            {"aud", kClientId},
            {"sub", "user-42"},
            {"iat", double(t)},
            {"exp", double(t + 300)},
            {"nonce", "n0nce"},
            {"email", "ada@corp.example"},
            {"email_verified", true},
            {"name", "Ada L"}};
  }
  // Good claims with `change` merged over them; a null erases the claim, so {"exp", nullptr} gives
  // a token without "exp".
  json::Object Claims(std::initializer_list<std::pair<const char*, json::Value>> change) {
    json::Object c = GoodClaims();
    for (const auto& [k, v] : change) {
      if (v.IsNull()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    return c;
  }

  FakeProvider idp_;
  TestKey rsa_ = TestKey::Rsa("r1"), ec_ = TestKey::P256("e1"), ed_ = TestKey::Ed25519("d1");
  ProviderSettings settings_;
  // Guards `now_`, which client calls on several threads may read at once.
  std::mutex clock_mu_;
  Time now_ = Time::FromUnix(1'800'000'000);
  std::unique_ptr<Provider> provider_;
};

}  // namespace zel::server::oidc::test
