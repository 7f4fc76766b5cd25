// The installable app's files and the notifications switch through the
// pages' route table: the worker and manifest are served as browsers want
// them, and a subscription is kept only from a signed-in form with its
// token, for that approver, and removed by them.

#include <gtest/gtest.h>

#include <regex>

#include "json/reader.h"
#include "server/push/base64url.h"
#include "server/push/p256.h"
#include "server/web/app.h"
#include "server/web/html.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::web {
namespace {

// Checks the installable app's static files and the routes that turn notifications on and off,
// calling the router directly with an App over the fixture's store. The subscription test signs in
// with the password form, takes the session cookie and the token printed in the notifications
// page, and sends both with each change. It then counts alice's rows in the store itself, so it
// sees what was kept and not only what the reply said.
class PushPagesTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    service_ = std::make_unique<approval::Service>(*store_, issuer_, approval::Settings{}, Clock());
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {}, audit::Actor::Admin("root")));
    Options o;
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.login = {3, 10, std::chrono::seconds(900)};
    o.refresh = std::chrono::seconds(3);
    o.hashing = {2, 1, std::chrono::seconds(10)};
    // The key route must return exactly this text, which the subscription test compares.
    o.push_key = "BKEY";
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock());
    ASSERT_TRUE(app_->Register(router_));
  }

  http::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& cookies = "") {
    http::Request req;
    req.method = method;
    // The path is passed on uncut, so a target with a query string would not be split here.
    req.path = path;
    req.body = body;
    req.peer = "192.0.2.7";
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    return router_.Handle(req);
  }
  static std::string Header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return {};
  }
  // Alice's session cookie and the form token of her pages.
  std::pair<std::string, std::string> SignIn() {
    std::smatch m;
    const std::string login = Do("GET", "/ui/login").body;
    std::regex token("name=\"csrf\" value=\"([0-9a-f]{64})\"");
    EXPECT_TRUE(std::regex_search(login, m, token));
    // The match points into login, which is why the page is held in a named variable; the token is
    // copied out before m is used again for the second page.
    const std::string login_token = m[1];
    auto in =
        Do("POST", "/ui/login",
           "csrf=" + login_token + "&name=alice&password=alice%27s+long+password&code=", "zel-login=" + login_token);
    EXPECT_EQ(in.status, 303) << in.body;
    // Takes the first Set-Cookie header, so this relies on the session cookie coming before any
    // other in the reply.
    std::string cookie = Header(in, "Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    const std::string page = Do("GET", "/ui/notifications", "", cookie).body;
    // The notifications page carries its token in a data attribute, for its script to read, not in
    // a form field.
    std::regex data("data-csrf=\"([0-9a-f]{64})\"");
    EXPECT_TRUE(std::regex_search(page, m, data)) << page;
    // After a failed search m is empty, so the token comes back empty and the calling test stops
    // on its own check.
    return {cookie, m.size() > 1 ? std::string(m[1]) : std::string()};
  }
  std::size_t Subscriptions() {
    std::size_t n = 0;
    // The callback can return only success or an error, so the count leaves through n. If the read
    // fails, the test is marked failed and n stays 0.
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(auto subs, tx.ListPushSubscriptions("alice"));
      n = subs.size();
      return {};
    }));
    return n;
  }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<approval::Service> service_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<App> app_;
  http::Router router_;
};

TEST_F(PushPagesTest, TheAppsFilesAreServedAsBrowsersWantThem) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  for (const Case& c : {Case{"/ui/sw.js", "text/javascript; charset=utf-8", "notificationclick"},
                        Case{"/ui/push.js", "text/javascript; charset=utf-8", "/ui/push/subscribe"},
                        Case{"/ui/manifest.webmanifest", "application/manifest+json", "\"start_url\": \"/ui/\""},
                        Case{"/ui/icon.svg", "image/svg+xml", "<svg"}}) {
    // Sent without a cookie: these files must load for a browser that is not signed in.
    auto r = Do("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // With no-cache a browser may keep a copy but must ask again before using it, so a changed
    // worker or script is picked up.
    EXPECT_EQ(Header(r, "Cache-Control"), "no-cache") << c.path;
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << c.path;
  }
  // Every page names the manifest, and the policy lets it and the worker load.
  auto login = Do("GET", "/ui/login");
  EXPECT_NE(login.body.find("rel=\"manifest\" href=\"/ui/manifest.webmanifest\""), std::string::npos);
  const std::string policy = Header(login, "Content-Security-Policy");
  EXPECT_NE(policy.find("manifest-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("worker-src 'self'"), std::string::npos) << policy;
}

TEST_F(PushPagesTest, ASubscriptionNeedsTheFormTokenAndIsTheApproversToRemove) {
  EXPECT_EQ(Do("GET", "/ui/push/key").status, 303);  // signed out: to the log-in page
  auto [cookie, csrf] = SignIn();
  ASSERT_FALSE(csrf.empty());
  auto key = Do("GET", "/ui/push/key", "", cookie);
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(json::Parse(key.body)->Find("key")->AsString(), "BKEY");

  const std::string endpoint = "https://push.example.com/send/abc";
  // The fields are well formed, with a freshly generated P-256 point and a 16-byte auth secret,
  // the size Web Push uses. The refusal below is therefore for the token alone.
  const std::string fields = "&endpoint=" + QueryEscape(endpoint) +
                             "&p256dh=" + push::base64url(*push::publicPoint(*push::generateP256())) +
                             "&auth=" + push::base64url(Bytes(16, 7));
  EXPECT_EQ(Do("POST", "/ui/push/subscribe", "csrf=wrong" + fields, cookie).status, 403);
  // Now the token is right and the content is not: the endpoint is plain http, and "AAAA" decodes
  // to three bytes instead of sixteen.
  EXPECT_EQ(Do("POST", "/ui/push/subscribe",
               "csrf=" + csrf + "&endpoint=http%3A%2F%2Fpush.example.com%2Fx&p256dh=" + push::base64url(Bytes(65, 4)) +
                   "&auth=AAAA",
               cookie)
                .status,
            400);
  // Read from the store after both refusals, to show that neither left a row behind.
  EXPECT_EQ(Subscriptions(), 0u);
  auto on = Do("POST", "/ui/push/subscribe", "csrf=" + csrf + fields, cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_EQ(Do("POST", "/ui/push/subscribe", "csrf=" + csrf + fields, cookie).status, 200);
  EXPECT_EQ(Subscriptions(), 1u);  // the same browser again is one row

  // The endpoint alone names the subscription to remove; the browser's keys are not sent again.
  auto off = Do("POST", "/ui/push/unsubscribe", "csrf=" + csrf + "&endpoint=" + QueryEscape(endpoint), cookie);
  ASSERT_EQ(off.status, 200);
  // The reply says whether a row was really removed, and the count after it confirms this.
  EXPECT_TRUE(json::Parse(off.body)->Find("removed")->AsBool());
  EXPECT_EQ(Subscriptions(), 0u);
}

}  // namespace
}  // namespace zel::server::web
