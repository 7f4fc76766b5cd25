// Signing in through an identity provider as the pages see it: the start,
// the callback's checks of its state, the person and session it makes and
// what they may then see and decide. The provider here answers in process
// (its token checks are the oidc library's own, tested there, and the real
// provider is driven end to end in tests/browser).

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "server/web/app.h"
#include "server/web/html.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::web {
namespace {

// Checks sign-in through an identity provider against the page routes, with two lambdas acting as
// the provider: one hands out numbered state, nonce and verifier values, the other records its
// arguments and returns claims_ unless the code is "forged". Tests edit claims_ to change who the
// provider vouches for, move now_ to let time pass, and read audit events to see what was
// recorded. A sign-in starts with a state and a cookie, and the callback needs both. The first
// test stands apart from the fixture: it checks which return targets SafeNext keeps and that the
// others become /ui/.
TEST(SafeNext, KeepsOnlyLocalPagesOfOurs) {
  // Dots matter only when they make up a whole path segment: "a.b" and "..c" are ordinary names,
  // so the last entry is kept as it is.
  for (const char* ok : {"/ui/", "/ui/devices", "/ui/enroll/abc?x=1", "/ui/history?q=a%20b", "/ui/a.b/..c"}) {
    EXPECT_EQ(SafeNext(ok), ok);
  }
  // The prefix must be "/ui/" with its slash, so "/ui" and "/uix/" both fall back. Browsers read a
  // backslash as a slash and treat %2e as a dot in a path: "/ui/%2e%2e/x" would resolve to "/x",
  // outside the pages.
  for (const char* bad : {"", "/", "/ui", "https://evil.example/ui/", "//evil.example/ui/", "/ui//evil.example",
                          "/ui/\\evil", "/ui/a b", "/ui/\r\nSet-Cookie:x", "/uix/", "javascript:alert(1)",
                          // Same host, yet resolved by the browser outside /ui/.
                          "/ui/../x", "/ui/..", "/ui/./../api/", "/ui/%2e%2e/x", "/ui/%2E./x", "/ui/%2F%2Fevil",
                          "/ui/%5Cevil", "/ui/a%0d%0aSet-Cookie:x"}) {
    EXPECT_EQ(SafeNext(bad), "/ui/") << bad;
  }
}

class ProviderLoginTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    service_ = std::make_unique<approval::Service>(*store_, issuer_, approval::Settings{}, Clock());
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {"ops"}, audit::Actor::Admin("root")));
    // This person is added without a password and serves as the owner of the device in the
    // approval test.
    ASSERT_TRUE(accounts_->AddPerson("deploy", {}, audit::Actor::Admin("root")));
    // This comes last because MakeApp dereferences the service and the accounts built above.
    MakeApp(false);
  }

  // Builds a new App and router over the same store, service and accounts, so a test can call it
  // again with the other setting and keep its people and events. It also puts claims_ back to
  // carol's, so changes to the claims belong after the call.
  void MakeApp(bool break_glass) {
    SignInProvider corp;
    corp.name = "corp";
    // The angle brackets are there to show that the log-in page escapes the name.
    corp.display_name = "Corp <SSO>";
    corp.issuer = "https://sso.example";
    // Far shorter than the 12 hours in o.sessions, so a session ending at 120 seconds can only be
    // following the provider's limit.
    corp.session = std::chrono::seconds(120);
    corp.policy.name = "corp";
    // Maps the provider's group name on the left to our groups on the right: zel-approvers at the
    // provider gives ops here.
    corp.policy.groups = {{"zel-approvers", {"ops"}}};
    corp.begin = [this]() -> Result<oidc::Start> {
      // The count goes up before it is used, so the first sign-in gets state-1, nonce-1 and
      // verifier-1.
      const std::string n = std::to_string(++begun_);
      return oidc::Start{"https://sso.example/auth?state=state-" + n, "state-" + n, "nonce-" + n, "verifier-" + n};
    };
    corp.finish = [this](std::string_view code, std::string_view verifier,
                         std::string_view nonce) -> Result<oidc::Claims> {
      // Recorded before the forged code is turned away, so finished_ shows each code that reached
      // the provider, accepted or not.
      finished_.push_back(std::string(code) + " " + std::string(verifier) + " " + std::string(nonce));
      if (code == "forged") return Fail(Error::New("signature does not verify").Matching(oidc::ErrTokenRefused));
      return claims_;
    };
    Options o;
    o.login = {8, 20, std::chrono::seconds(900)};
    o.hashing = {2, 1, std::chrono::seconds(10)};
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.refresh = std::chrono::seconds(3);
    o.providers = {corp};
    o.break_glass = break_glass;
    // This changes accounts_, which outlives the App, so a later MakeApp(false) would not lift the
    // limit.
    if (break_glass) accounts_->LimitLocalLogin("break-glass");
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock());
    // The old router still holds the routes of the App just replaced, so registration starts from
    // an empty one.
    router_ = http::Router();
    ASSERT_TRUE(app_->Register(router_));
    claims_.issuer = "https://sso.example";
    claims_.subject = "u-1";
    claims_.email = "carol@example.com";
    claims_.email_verified = true;
    claims_.name = "Carol Example";
    claims_.groups = {"zel-approvers"};
  }

  // Takes the cookies before the body, and a target that may have a query.
  http::Response Do(const std::string& method, const std::string& target, const std::string& cookies = "",
                    const std::string& body = "") {
    http::Request req;
    req.method = method;
    // The router wants the path and the decoded arguments apart. For "/ui/login?next=/ui/devices"
    // the path is "/ui/login" and the query holds next with "/ui/devices".
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      auto args = ParseForm(target.substr(q + 1));
      for (auto& [k, v] : *args) req.query.emplace_back(k, v);
    }
    req.body = body;
    req.peer = "192.0.2.7";
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    return router_.Handle(req);
  }

  static std::string Header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return {};
  }
  // A reply may set several cookies under the same header name, so this picks by cookie name. It
  // returns the whole header value, letting tests look at attributes such as Max-Age; callers cut
  // at the semicolon to send it back.
  static std::string CookieSet(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie" && v.starts_with(std::string(name) + "=")) return v;
    }
    return {};
  }

  // Begins a sign-in: the state, and the cookie a browser keeps.
  std::pair<std::string, std::string> Begin(const std::string& next = "") {
    auto r = Do("GET", "/ui/login/oidc/corp" + (next.empty() ? "" : "?next=" + QueryEscape(next)));
    EXPECT_EQ(r.status, 303) << r.body;
    const std::string c = CookieSet(r, "zel-oidc");
    // The request above ran the begin lambda, which moved begun_ on, so the count now names the
    // state just handed out.
    return {"state-" + std::to_string(begun_), c.substr(0, c.find(';'))};
  }

  // A whole sign-in; the session cookie, empty when refused.
  std::string SignIn(int want = 200) {
    auto [state, cookie] = Begin();
    auto r = Do("GET", "/ui/oidc/callback?code=good&state=" + state, cookie);
    EXPECT_EQ(r.status, want) << r.body;
    const std::string c = CookieSet(r, "zel-session");
    // A refusal may set no session cookie, or clear one with Max-Age=0; both count as no session.
    return c.empty() || c.find("Max-Age=0") != std::string::npos ? std::string() : c.substr(0, c.find(';'));
  }

  std::vector<store::AuditEvent> Events(std::string_view action) {
    std::vector<store::AuditEvent> out;
    auto all = service_->Audit(Time(), 1000);
    for (auto& e : *all) {
      if (e.action == action) out.push_back(std::move(e));
    }
    return out;
  }

  // A pending request from a device `owner` owns.
  store::Request Pending(const std::string& owner) {
    auto key = crypto::GenerateEd25519();
    approval::Enrollment e;
    // The device id is the hex SHA-256 of the device's public key, and the request below must name
    // the same id.
    e.device_id = crypto::Sha256Hex(key->public_key);
    e.public_key = Bytes(key->public_key.begin(), key->public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = "laptop";
    e.hostname = "laptop";
    e.os_type = "linux";
    auto enrolled = service_->Enroll(e, "192.0.2.50");
    // The device has to be approved, and given its owner, before it can ask for a certificate.
    EXPECT_TRUE(service_->ApproveDevice(enrolled->code, audit::Actor::Admin("root"), owner));
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = owner;
    m.DeviceKeyID = e.device_id;
    // The long-lived device key signs the new public key, tying the request to the enrolled
    // device.
    auto sig = crypto::Ed25519Sign(key->private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    // Uses the test's clock, not the system's, so the request is current for a service running on
    // the same clock.
    m.Timestamp = now_;
    return *service_->CreateRequest(m, "192.0.2.50");
  }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<approval::Service> service_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<App> app_;
  http::Router router_;
  // What the next successful callback will be told about the person; edit it before signing in.
  oidc::Claims claims_;
  int begun_ = 0;
  // One "code verifier nonce" entry for each call of the finish lambda.
  std::vector<std::string> finished_;
};

TEST_F(ProviderLoginTest, ASignInReturnsToItsPageWithASessionBoundedByTheProvider) {
  auto page = Do("GET", "/ui/login?next=/ui/devices");
  ASSERT_EQ(page.status, 200);
  // The providers come first, escaped, carrying where to return.
  const auto button = page.body.find("href=\"/ui/login/oidc/corp?next=/ui/devices\"");
  ASSERT_NE(button, std::string::npos) << page.body;
  // Compares positions in the page: the provider's link must come before the password field.
  EXPECT_LT(button, page.body.find("name=\"password\""));
  EXPECT_NE(page.body.find("Sign in with Corp &lt;SSO&gt;"), std::string::npos);

  auto start = Do("GET", "/ui/login/oidc/corp?next=/ui/devices");
  ASSERT_EQ(start.status, 303);
  EXPECT_EQ(Header(start, "Location"), "https://sso.example/auth?state=state-1");
  // The provider sends the browser back by a navigation from another site; a Strict cookie would
  // be withheld there, while Lax lets it through.
  EXPECT_NE(CookieSet(start, "zel-oidc").find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(Do("GET", "/ui/login/oidc/nobody").status, 404);

  auto back = Do("GET", "/ui/oidc/callback?code=good&iss=https%3A%2F%2Fsso.example&state=state-1", "zel-oidc=state-1");
  ASSERT_EQ(back.status, 200) << back.body;
  // The callback carried only the code and the state, so the verifier and nonce seen here were
  // kept from the start and found again by that state.
  EXPECT_EQ(finished_, (std::vector<std::string>{"good verifier-1 nonce-1"}));
  // The provider was never given the return page, so it too must have been kept with the state.
  EXPECT_NE(back.body.find("content=\"0;url=/ui/devices\""), std::string::npos);
  const std::string session = CookieSet(back, "zel-session");
  EXPECT_NE(session.find("Max-Age=120"), std::string::npos);
  const std::string cookie = session.substr(0, session.find(';'));
  EXPECT_EQ(Do("GET", "/ui/devices", cookie).status, 200);

  // Each event names the person as the provider knows them.
  auto logins = Events("approver.login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].actor, "approver:carol");
  EXPECT_EQ(logins[0].details.at("provider").AsString(), "corp");
  EXPECT_EQ(logins[0].details.at("issuer").AsString(), "https://sso.example");
  EXPECT_EQ(logins[0].details.at("subject").AsString(), "u-1");
  EXPECT_EQ(logins[0].details.at("display_name").AsString(), "Carol Example");
  EXPECT_EQ(logins[0].details.at("factor").AsString(), "oidc");

  // The state is good once.
  EXPECT_EQ(Do("GET", "/ui/oidc/callback?code=good&state=state-1", "zel-oidc=state-1").status, 400);

  // At session_seconds the session ends, however busy.
  now_ = now_.Add(std::chrono::seconds(60));
  // This visit halfway through would extend a limit that only counts idle time. The session still
  // ends at 60 + 60 = 120 seconds.
  EXPECT_EQ(Do("GET", "/ui/", cookie).status, 200);
  now_ = now_.Add(std::chrono::seconds(60));
  auto ended = Do("GET", "/ui/devices", cookie);
  EXPECT_EQ(ended.status, 303);
  EXPECT_EQ(Header(ended, "Location"), "/ui/login?expired=1&next=/ui/devices");
}

TEST_F(ProviderLoginTest, CallbacksThatDoNotFinishTheirOwnSignInAreRefused) {
  struct Case {
    const char* what;
    // A function, not a ready response, so that each sign-in begins when its turn comes in the
    // loop, at the clock and state count of that moment.
    std::function<http::Response()> run;
    int status;
    const char* says;
  } cases[] = {
      {"no state", [&] { return Do("GET", "/ui/oidc/callback?code=good"); }, 400, "unknown"},
      {"a state never given", [&] { return Do("GET", "/ui/oidc/callback?code=good&state=x", "zel-oidc=x"); }, 400,
       "unknown"},
      {"another browser's state",
       [&] {
         // The state is one really given out; only the cookie is wrong, which is what a link
         // opened in a different browser looks like.
         auto [state, cookie] = Begin();
         return Do("GET", "/ui/oidc/callback?code=good&state=" + state, "zel-oidc=mine");
       },
       400, "another browser"},
      {"out of date",
       [&] {
         auto [state, cookie] = Begin();
         // The clock stays moved for the cases that follow; they are unaffected because each
         // begins its own sign-in afterwards.
         now_ = now_.Add(std::chrono::seconds(600));
         return Do("GET", "/ui/oidc/callback?code=good&state=" + state, cookie);
       },
       400, "out of date"},
      {"the provider's error",
       [&] {
         auto [state, cookie] = Begin();
         // The description decodes to markup, and the expected text shows it escaped in the page.
         return Do("GET", "/ui/oidc/callback?error=access_denied&error_description=%3Cb%3Eno%3C/b%3E&state=" + state,
                   cookie);
       },
       403, "did not sign you in: access_denied (&lt;b&gt;no&lt;/b&gt;)"},
      // Another provider's answer brought back with this sign-in's state:
      // its code is not sent to this provider.
      {"another provider's answer",
       [&] {
         auto [state, cookie] = Begin();
         return Do("GET", "/ui/oidc/callback?code=theirs&iss=https%3A%2F%2Fother.example&state=" + state, cookie);
       },
       400, "another identity provider"},
      {"an empty issuer",
       [&] {
         // An issuer that is present but empty is a mismatch, while one left out is accepted, as
         // SignIn's callback shows.
         auto [state, cookie] = Begin();
         return Do("GET", "/ui/oidc/callback?code=theirs&iss=&state=" + state, cookie);
       },
       400, "another identity provider"},
      {"a forged token",
       [&] {
         // Everything about the state is right here, so this case gets as far as the finish lambda
         // and fails on the token.
         auto [state, cookie] = Begin();
         return Do("GET", "/ui/oidc/callback?code=forged&state=" + state, cookie);
       },
       403, "checks of the provider"},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body;
    EXPECT_TRUE(CookieSet(r, "zel-session").empty()) << c.what;
  }
  EXPECT_TRUE(
      std::none_of(finished_.begin(), finished_.end(), [](const std::string& f) { return f.starts_with("theirs"); }));
  // One event for each case: every refusal is on record, and none is recorded twice.
  EXPECT_EQ(Events("identity.refused").size(), std::size(cases));
  EXPECT_TRUE(Events("approver.login").empty());
  // The star unwraps the lookup's result; what must be false is the person inside it, so no
  // refused callback created carol.
  EXPECT_FALSE(*accounts_->Get("carol"));

  // Made-up states count as failed log-ins of the address: a flood of them
  // is held back (starts too), and leaves no more on record.
  int refused = 0;
  // The loop stops at the first 429, so refused ends as 1, or as 0 if ten tries never reach the
  // limit.
  for (int i = 0; i < 10 && refused == 0; ++i) {
    refused += Do("GET", "/ui/oidc/callback?code=good&state=made-up", "zel-oidc=made-up").status == 429;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(Do("GET", "/ui/login/oidc/corp").status, 429);
  // Eight cases and at most ten tries make 18, and the held-back try adds nothing, so the count
  // must stay below that.
  EXPECT_LT(Events("identity.refused").size(), std::size(cases) + 10);
}

TEST_F(ProviderLoginTest, APersonOutOfEveryMappedGroupSeesNothingToDecideUntilTheyJoinOne) {
  const store::Request r = Pending("deploy");
  // A name already a local account's is not theirs.
  claims_.email = "alice@example.com";
  // The email would give the name alice, which SetUp already gave to a password account, so the
  // sign-in is refused and no session is made.
  EXPECT_TRUE(SignIn(403).empty());
  claims_.email = "carol@example.com";
  claims_.groups = {"staff"};
  // The group staff maps to nothing, yet the sign-in itself succeeds; only what the person may see
  // is reduced.
  std::string cookie = SignIn();
  ASSERT_FALSE(cookie.empty());
  auto page = Do("GET", "/ui/", cookie);
  EXPECT_NE(page.body.find("id=\"not-approver\""), std::string::npos);
  EXPECT_EQ(page.body.find(r.id), std::string::npos);
  // The list the page polls must hide the request as well, not just the page.
  EXPECT_EQ(Do("GET", "/ui/api/pending", cookie).body.find(r.id), std::string::npos);
  EXPECT_NE(Do("GET", "/ui/devices", cookie).body.find("id=\"not-approver\""), std::string::npos);

  // Put in the group at the provider: the next sign-in approves, and the
  // approval names the person as the provider knows them.
  claims_.groups = {"zel-approvers"};
  // The subject is still u-1, so this is the same person with groups taken afresh from the new
  // claims.
  cookie = SignIn();
  page = Do("GET", "/ui/", cookie);
  ASSERT_NE(page.body.find(r.id), std::string::npos);
  EXPECT_NE(page.body.find("<dd class=\"requester\">deploy</dd>"), std::string::npos);
  EXPECT_NE(Do("GET", "/ui/api/pending", cookie).body.find("\"requester\":\"deploy\""), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
  // The match points into page.body, so page must not be assigned again before the token is read
  // here.
  auto approved = Do("POST", "/ui/requests/approve", cookie, "csrf=" + std::string(m[1]) + "&id=" + r.id);
  EXPECT_EQ(Header(approved, "Location"), "/ui/?done=approved");
  auto events = Events("request.approved");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, "approver:carol");
  EXPECT_EQ(events[0].details.at("subject").AsString(), "u-1");
  EXPECT_EQ(events[0].details.at("factor").AsString(), "oidc");
  // The detail holds the bare name, while the actor above carries the "approver:" prefix.
  EXPECT_EQ(events[0].details.at("approver").AsString(), "carol");
}

TEST_F(ProviderLoginTest, BreakGlassKeepsThePasswordFormForItsGroupOnly) {
  // Replaces the App from SetUp, and from here on local log-ins are limited to the break-glass
  // group.
  MakeApp(true);
  auto page = Do("GET", "/ui/login");
  EXPECT_NE(page.body.find("<summary>Local account (break-glass)</summary><form"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
  const std::string token = m[1];
  // The same form token and cookie serve all three tries. The next value goes into the body as
  // given, so a caller must escape it where needed.
  auto login = [&](const std::string& next) {
    return Do("POST", "/ui/login", "zel-login=" + token,
              "csrf=" + token + "&name=alice&password=alice%27s+long+password&code=&next=" + next);
  };
  // alice is not in the break-glass group: refused as a wrong password.
  EXPECT_EQ(login("/ui/history").status, 401);
  // The full list of groups is passed, so ops is named again beside the new one. It takes effect
  // without building a new App.
  ASSERT_TRUE(accounts_->SetGroups("alice", {"break-glass", "ops"}, audit::Actor::Admin("root")));
  auto in = login("/ui/history");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(Header(in, "Location"), "/ui/history");
  // Decodes to //evil.example/ui/, which a browser would read as another host, so the log-in
  // succeeds but leads to /ui/.
  EXPECT_EQ(Header(login("%2F%2Fevil.example%2Fui%2F"), "Location"), "/ui/");
  auto ok = Events("approver.login");
  // Only the two successful log-ins appear; the 401 is not recorded under this action.
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].details.at("factor").AsString(), "password");
  EXPECT_EQ(ok[0].details.at("provider").AsString(), "");
}

}  // namespace
}  // namespace zel::server::web
