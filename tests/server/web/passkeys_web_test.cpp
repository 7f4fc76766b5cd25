// The passkey routes of the pages through their route table: the options
// a browser gets are what WebAuthn wants (bytes in base64url), and a
// passkey sign-in is posted from the log-in form only.

#include <gtest/gtest.h>

#include <regex>

#include "base/base64url.h"
#include "base/crypto.h"
#include "json/reader.h"
#include "server/web/app.h"
#include "server/web/html.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"
#include "support/test_passkey.h"

namespace zel::server::web {
namespace {

// Drives the passkey routes in process: each request is built by hand and given to the router,
// with an App, accounts and an approval service over the fixture's store, and a software key
// playing the authenticator. The one test runs in order because each step feeds a later one. A
// password sign-in gives the session cookie, the session's page gives the form token, the options
// give a challenge, and the key registered with that challenge signs the one for logging in.
// Nothing keeps cookies between requests, so the test carries them itself.
constexpr std::string_view kOrigin = "http://localhost:8444";

class PasskeyPagesTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // A failed ASSERT in the base SetUp returns only from that function; this wrapper ends the
    // derived one too, before store_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    service_ = std::make_unique<approval::Service>(*store_, issuer_, approval::Settings{}, Clock());
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    // The relying party is the bare host, while its origin has scheme and port. The test gives the
    // software key the same pair, so both must change together.
    accounts_->SetRelyingParty({"localhost", {std::string(kOrigin)}});
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {}, audit::Actor::Admin("root")));
    Options o;
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.login = {3, 10, std::chrono::seconds(900)};
    o.refresh = std::chrono::seconds(3);
    o.hashing = {2, 1, std::chrono::seconds(10)};
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock());
    ASSERT_TRUE(app_->Register(router_));
  }

  http::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& cookies = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.peer = "192.0.2.7";
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    return router_.Handle(req);
  }
  // Finds the first csrf field holding 64 lowercase hex digits, and gives an empty string when the
  // page has none.
  static std::string FormToken(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    return m[1];
  }
  // A body that is not a JSON object fails the test here; an object without publicKey gives an
  // empty result quietly, to be noticed by the caller's own checks.
  static json::Object PublicKey(const http::Response& r) {
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v && v->IsObject()) << r.body;
    if (!v || !v->IsObject() || !v->AsObject().contains("publicKey")) return {};
    return v->AsObject().at("publicKey").AsObject();
  }
  static Bytes Decoded(const json::Value& v) { return Base64URLDecode(v.AsString()).value_or(Bytes{}); }
  static std::string Encoded(const Bytes& b) { return Base64URLEncode(b); }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<approval::Service> service_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<App> app_;
  http::Router router_;
  zel::testing::TestPasskey key_;
};

TEST_F(PasskeyPagesTest, RegistrationAndSignInOptionsAreWhatWebAuthnWantsAndSignInNeedsTheLogInForm) {
  // Signed in with the password, alice asks to create a passkey.
  const std::string login_token = FormToken(Do("GET", "/ui/login").body);
  auto in =
      Do("POST", "/ui/login",
         "csrf=" + login_token + "&name=alice&password=alice%27s+long+password&code=", "zel-login=" + login_token);
  ASSERT_EQ(in.status, 303) << in.body;
  std::string cookie;
  for (const auto& [k, v] : in.headers) {
    // A browser returns only the name=value pair, so the attributes after the first semicolon are
    // cut off.
    if (k == "Set-Cookie" && v.starts_with("zel-session=")) cookie = v.substr(0, v.find(';'));
  }
  const std::string csrf = FormToken(Do("GET", "/ui/passkeys", "", cookie).body);
  ASSERT_FALSE(csrf.empty());
  // The session is good here, so the 403 is for the token alone.
  EXPECT_EQ(Do("POST", "/ui/passkeys/options", "csrf=wrong", cookie).status, 403);

  json::Object create = PublicKey(Do("POST", "/ui/passkeys/options", "csrf=" + csrf, cookie));
  const Bytes challenge = Decoded(create["challenge"]);
  // Text that does not decode becomes empty bytes, so this size check also catches a bad encoding.
  EXPECT_EQ(challenge.size(), 32u);
  EXPECT_EQ(create["rp"].AsObject().at("id").AsString(), "localhost");
  EXPECT_EQ(Decoded(create["user"].AsObject().at("id")), accounts::UserHandle("alice"));
  const json::Array& algs = create["pubKeyCredParams"].AsArray();
  ASSERT_EQ(algs.size(), 2u);
  // These are COSE numbers, -8 for EdDSA and -7 for ES256; WebAuthn reads the list as an order of
  // preference.
  EXPECT_EQ(algs[0].AsObject().at("alg").AsNumber().value, -8);
  EXPECT_EQ(algs[1].AsObject().at("alg").AsNumber().value, -7);
  const json::Object& selection = create["authenticatorSelection"].AsObject();
  EXPECT_EQ(selection.at("userVerification").AsString(), "required");
  // A resident key can be found by the authenticator itself, which the log-in below relies on: it
  // asks for options without naming an account.
  EXPECT_EQ(selection.at("residentKey").AsString(), "required");
  EXPECT_EQ(create["attestation"].AsString(), "none");
  EXPECT_TRUE(create["excludeCredentials"].AsArray().empty());

  auto made = key_.Register("localhost", kOrigin, challenge);
  auto added = Do("POST", "/ui/passkeys",
                  "csrf=" + csrf + "&name=laptop&client_data=" + Encoded(made.client_data_json) +
                      "&attestation=" + Encoded(made.attestation_object),
                  cookie);
  ASSERT_EQ(added.status, 200) << added.body;
  // The key just stored must now be listed, so that the browser does not make a second one on the
  // same authenticator.
  json::Object again = PublicKey(Do("POST", "/ui/passkeys/options", "csrf=" + csrf, cookie));
  ASSERT_EQ(again["excludeCredentials"].AsArray().size(), 1u);
  EXPECT_EQ(Decoded(again["excludeCredentials"].AsArray()[0].AsObject().at("id")), key_.id());

  // Signing in: only from the log-in form, whose token matches its cookie.
  const std::string token = FormToken(Do("GET", "/ui/login").body);
  EXPECT_EQ(Do("POST", "/ui/login/passkey/options", "csrf=" + token).status, 403);
  json::Object get = PublicKey(Do("POST", "/ui/login/passkey/options", "csrf=" + token, "zel-login=" + token));
  EXPECT_EQ(get["rpId"].AsString(), "localhost");
  EXPECT_EQ(get["userVerification"].AsString(), "required");
  auto a = key_.Assert("localhost", kOrigin, Decoded(get["challenge"]));
  const std::string fields = "&credential_id=" + Encoded(key_.id()) + "&client_data=" + Encoded(a.client_data_json) +
                             "&authenticator_data=" + Encoded(a.authenticator_data) +
                             "&signature=" + Encoded(a.signature) + "&user_handle=";
  // The same fields succeed on the next line once the cookie is added, so this refusal must not
  // use up the challenge.
  EXPECT_EQ(Do("POST", "/ui/login/passkey", "csrf=" + token + fields).status, 403);
  auto signed_in = Do("POST", "/ui/login/passkey", "csrf=" + token + fields, "zel-login=" + token);
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  bool session = false;
  for (const auto& [k, v] : signed_in.headers)
    session |= k == "Set-Cookie" && v.starts_with("zel-session=") && v.size() > 80;
  EXPECT_TRUE(session);
}

}  // namespace
}  // namespace zel::server::web
