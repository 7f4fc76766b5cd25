// The approvers' pages as their handler sees them: real approval service,
// accounts and sessions on a real SQLite file, clocks the tests move.
// (tests/browser drives the same pages in a real browser.)

#include "server/web/app.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "base/fs.h"
#include "server/web/html.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::web {
namespace {

TEST(Html, EscapesEverythingAPeerCouldSend) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover='x' a=\"", "&quot; onmouseover=&#39;x&#39; a=&quot;"},
      {"a&amp;b", "a&amp;amp;b"},
      {"bell\a esc\x1b[31m del\x7f", "bell esc[31m del"},
      {"caf\xc3\xa9 \xff\xfe", "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd"},
      {"c1 \xc2\x9b", "c1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

TEST(Html, FormsAndCookiesAreReadAsSent) {
  auto f = ParseForm("id=r1&message=no+way%21%20%3Cb%3E&id=r2&empty=&flag");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["id"], "r1");
  EXPECT_EQ((*f)["message"], "no way! <b>");
  EXPECT_EQ((*f)["empty"], "");
  EXPECT_TRUE(f->contains("flag"));
  EXPECT_FALSE(ParseForm("a=%zz"));
  EXPECT_FALSE(ParseForm("a=%4"));
  EXPECT_FALSE(ParseForm(std::string(40, '&') + "a=1&b=2&c=3", 2));

  http::Request req;
  req.headers = {{"cookie", "a=1; zel-session=abc; zel-session-x=no"}, {"Cookie", "b=2"}};
  EXPECT_EQ(Cookie(req, "zel-session"), "abc");
  EXPECT_EQ(Cookie(req, "b"), "2");
  EXPECT_EQ(Cookie(req, "zel"), "");
}

TEST(LoginLimit, CountsFailuresPerAccountAndPerAddressOverTheWindow) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LoginLimiter l({3, 5, std::chrono::seconds(600)}, [&] { return now; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(l.Wait("alice", "10.0.0.1"));
    l.Failed("alice", "10.0.0.1");
    now += std::chrono::seconds(10);
  }
  // The account is held from everywhere; others from that address are not.
  EXPECT_EQ(l.Wait("alice", "10.0.0.2"), std::chrono::seconds(570));
  EXPECT_FALSE(l.Wait("bob", "10.0.0.1"));
  now += std::chrono::seconds(570);
  EXPECT_FALSE(l.Wait("alice", "10.0.0.2"));

  // Many names from one address: the address is held.
  for (const char* n : {"u1", "u2", "u3", "u4", "u5"}) l.Failed(n, "10.0.0.9");
  EXPECT_TRUE(l.Wait("carol", "10.0.0.9"));
  EXPECT_FALSE(l.Wait("carol", "10.0.0.8"));

  // A good log-in clears the account's count.
  l.Failed("dave", "10.0.0.3");
  l.Failed("dave", "10.0.0.3");
  l.Succeeded("dave");
  l.Failed("dave", "10.0.0.3");
  l.Failed("dave", "10.0.0.3");
  EXPECT_FALSE(l.Wait("dave", "10.0.0.4"));
}

class WebTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    MakeService({});
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {"ops"}, audit::Actor::Admin("root")));
    // Devices belong to deploy unless a test names another owner.
    ASSERT_TRUE(accounts_->AddPerson("deploy", {}, audit::Actor::Admin("root")));
    MakeApp(false);
  }

  // Each rule grants the deploy login the requests ask for.
  void MakeService(std::vector<config::Rule> rules) {
    approval::Settings settings;
    for (config::Rule& r : rules) r.logins = {"deploy"};
    settings.rules = std::move(rules);
    service_ = std::make_unique<approval::Service>(*store_, issuer_, settings, Clock());
  }

  void MakeApp(bool tls, RandomSource random = crypto::RandomBytes) {
    Options o;
    o.tls = tls;
    o.random = std::move(random);
    o.login = {3, 10, std::chrono::seconds(900)};
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.refresh = std::chrono::seconds(3);
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock(), [this] { return steady_; });
    // The pages as the Gateway serves them: from a route table of their own.
    router_ = http::Router();
    ASSERT_TRUE(app_->Register(router_));
  }

  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& cookies = "") {
    http::Request req;
    req.method = method;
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

  static std::string HeaderOf(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return {};
  }
  static std::vector<std::string> SetCookies(const http::Response& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie") out.push_back(v);
    }
    return out;
  }
  static std::string FormToken(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    return m[1];
  }

  // Logs in; returns the Cookie header value a browser would send after.
  std::string LogIn(const std::string& password = "alice's long password", int want = 303,
                    const std::string& name = "alice") {
    auto page = Do("GET", "/ui/login");
    const std::string token = FormToken(page.body);
    auto r = Do("POST", "/ui/login",
                "csrf=" + token + "&name=" + name + "&password=" + Escaped(password) + "&code=", "zel-login=" + token);
    EXPECT_EQ(r.status, want) << r.body;
    for (const std::string& c : SetCookies(r)) {
      if (c.starts_with("zel-session=")) return c.substr(0, c.find(';'));
    }
    return {};
  }
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("+") : c == '\'' ? std::string("%27") : std::string(1, c);
    return out;
  }

  // A device's registration as the client sends it.
  static approval::Enrollment EnrollmentOf(const crypto::Ed25519KeyPair& key, std::string name, std::string hostname) {
    approval::Enrollment e;
    e.device_id = crypto::Sha256Hex(key.public_key);
    e.public_key = Bytes(key.public_key.begin(), key.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = std::move(name);
    e.hostname = std::move(hostname);
    e.os_type = "linux";
    return e;
  }

  // A pending request from an approved device with a hostile name.
  store::Request Pending(const std::string& name = "<img src=x onerror=alert(1)>", const std::string& owner = "deploy",
                         const std::string& reason = "") {
    auto key = crypto::GenerateEd25519();
    const approval::Enrollment e = EnrollmentOf(*key, name, "laptop");
    auto enrolled = service_->Enroll(e, "192.0.2.50");
    EXPECT_TRUE(service_->ApproveDevice(enrolled->code, audit::Actor::Admin("root"), owner));
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = "deploy";
    m.DeviceKeyID = e.device_id;
    auto sig = crypto::Ed25519Sign(key->private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    m.Reason = reason;
    auto r = service_->CreateRequest(m, "192.0.2.50");
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }

  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto events = service_->Audit(Time(), 1000);
    for (auto& e : *events) out.push_back(e.action);
    return out;
  }

  zel::testing::FakeIssuer issuer_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<approval::Service> service_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<App> app_;
  http::Router router_;
};

TEST_F(WebTest, EveryAnswerCarriesTheSecurityHeaders) {
  const std::string cookies = LogIn();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                        {"GET", "/ui/login"},
                                                        {"GET", "/ui/"},
                                                        {"GET", "/ui/app.js"},
                                                        {"GET", "/ui/nope"},
                                                        {"POST", "/ui/requests/approve"}}) {
    auto r = Do(method, path, "", cookies);
    const std::string csp = HeaderOf(r, "Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(HeaderOf(r, "X-Frame-Options"), "DENY") << path;
    EXPECT_FALSE(HeaderOf(r, "Cache-Control").empty()) << path;
  }
  EXPECT_EQ(HeaderOf(Do("GET", "/ui/", "", cookies), "Cache-Control"), "no-store");
  // No inline script anywhere: the policy would block it.
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).body.find("<script>"), std::string::npos);
}

TEST_F(WebTest, EachPathAnswersItsOwnMethods) {
  const std::string cookies = LogIn();
  const struct {
    std::string method, path;
    bool signed_in;
    int want;
  } cases[] = {
      {"PUT", "/", false, 303},           {"HEAD", "/ui/app.css", false, 200}, {"POST", "/ui/app.js", false, 405},
      {"PUT", "/ui/login", false, 405},   {"HEAD", "/ui/login", false, 405},   {"GET", "/ui/logout", false, 303},
      {"HEAD", "/ui/history", true, 200}, {"PUT", "/ui/", true, 405},          {"GET", "/ui/logout", true, 404},
      {"DELETE", "/ui/nope", true, 405},  {"GET", "/ui/api/nope", false, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Do(c.method, c.path, "", c.signed_in ? cookies : "").status, c.want) << c.method << " " << c.path;
  }
}

TEST_F(WebTest, TheAssetsAreTheFilesAsTheyAre) {
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"app.css", "text/css; charset=utf-8"}, {"app.js", "text/javascript; charset=utf-8"}}) {
    auto file = ReadFile(ZEL_SOURCE_DIR "/src/server/web/assets/" + path);
    ASSERT_TRUE(file);
    auto r = Do("GET", "/ui/" + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, type);
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-cache");
    EXPECT_TRUE(r.body == *file) << path << ": " << r.body.size() << " bytes served of " << file->size();
  }
}

TEST_F(WebTest, NoLogInFormWithoutARandomToken) {
  MakeApp(false, [](std::span<std::uint8_t>) -> Result<void> { return Fail(Error::New("no entropy")); });
  auto page = Do("GET", "/ui/login");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(FormToken(page.body), "");
  EXPECT_TRUE(SetCookies(page).empty());
  // A form posted without its cookie would need a new token as well.
  EXPECT_EQ(Do("POST", "/ui/login", "csrf=" + std::string(64, '0') + "&name=alice&password=x").status, 503);
  // A browser that holds a form token still signs in.
  const std::string token(64, 'a');
  auto ok =
      Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password", "zel-login=" + token);
  EXPECT_EQ(ok.status, 303);
}

TEST_F(WebTest, SignsInWithAFormTokenAndAStrictCookie) {
  auto r = Do("GET", "/ui/");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/login");
  EXPECT_EQ(HeaderOf(Do("GET", "/"), "Location"), "/ui/");

  auto page = Do("GET", "/ui/login");
  const std::string token = FormToken(page.body);
  ASSERT_FALSE(token.empty()) << page.body;
  // A log-in posted without the form's own cookie (from another site) is refused.
  auto forged = Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password");
  EXPECT_EQ(forged.status, 403);
  EXPECT_TRUE(SetCookies(forged).size() == 1 && SetCookies(forged)[0].starts_with("zel-login="));

  auto ok =
      Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password", "zel-login=" + token);
  ASSERT_EQ(ok.status, 303) << ok.body;
  const auto cookies = SetCookies(ok);
  ASSERT_FALSE(cookies.empty());
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex("zel-session=[0-9a-f]{64}; Path=/; Max-Age=604800; "
                                                      "HttpOnly; SameSite=Strict")))
      << cookies[0];
  // Only the token's hash is stored.
  const std::string value = cookies[0].substr(12, 64);
  auto db = ReadFile(DbPath() + "-wal");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->find(value), std::string::npos);
  EXPECT_EQ(Do("GET", "/ui/", "", "zel-session=" + value).status, 200);
  EXPECT_NE(Actions().back(), "approver.login_failed");

  // Over TLS the cookie is Secure and host-only.
  MakeApp(true);
  auto tls_page = Do("GET", "/ui/login");
  EXPECT_TRUE(SetCookies(tls_page)[0].starts_with("__Host-zel-login="));
  EXPECT_TRUE(SetCookies(tls_page)[0].ends_with("; Secure"));
  EXPECT_FALSE(HeaderOf(tls_page, "Strict-Transport-Security").empty());
}

// While certificates name the bare login, every approver page says so (the
// log-in page, for anyone, does not); once bound, none does.
TEST_F(WebTest, EveryApproverPageWarnsWhileCertificatesAreNotBoundToHosts) {
  const std::string cookie = LogIn();
  for (const char* page : {"/ui/", "/ui/devices", "/ui/history"}) {
    auto r = Do("GET", page, "", cookie);
    EXPECT_EQ(r.status, 200) << page;
    EXPECT_NE(r.body.find("<p class=\"notice bad\" id=\"unbound\" role=\"alert\">Certificates are not bound"),
              std::string::npos)
        << page;
  }
  EXPECT_EQ(Do("GET", "/ui/login").body.find("id=\"unbound\""), std::string::npos);

  approval::Settings bound;
  bound.hosts.bind = true;
  service_ = std::make_unique<approval::Service>(*store_, issuer_, bound, Clock());
  ASSERT_NO_FATAL_FAILURE(MakeApp(false));
  const std::string again = LogIn();
  auto r = Do("GET", "/ui/", "", again);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("id=\"unbound\""), std::string::npos);
}

TEST_F(WebTest, FailedLogInsAreThrottledWithAClearAnswer) {
  for (int i = 0; i < 3; ++i) LogIn("wrong password!", 401);
  // Now even the right password waits.
  auto page = Do("GET", "/ui/login");
  const std::string token = FormToken(page.body);
  auto r =
      Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password", "zel-login=" + token);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "900");
  EXPECT_NE(r.body.find("Too many failed log-ins for this name or from this address. Try again in 15 minutes."),
            std::string::npos);
  steady_ += std::chrono::seconds(900);
  EXPECT_FALSE(LogIn().empty());
}

TEST_F(WebTest, ApprovesAndDeniesOnlyWithTheSessionsFormToken) {
  const std::string cookies = LogIn();
  store::Request a = Pending(), b = Pending();
  auto list = Do("GET", "/ui/", "", cookies);
  ASSERT_EQ(list.status, 200);
  // The hostile device name is text, not markup.
  EXPECT_EQ(list.body.find("<img"), std::string::npos);
  EXPECT_NE(list.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(list.body.find("deploy@db1"), std::string::npos);
  const std::string csrf = FormToken(list.body);
  ASSERT_FALSE(csrf.empty());

  for (const std::string& body : {"id=" + a.id, "id=" + a.id + "&csrf=" + std::string(64, '0')}) {
    auto r = Do("POST", "/ui/requests/approve", body, cookies);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(StatusWord(service_->GetRequest(a.id)->status), "pending");
  }
  auto ok = Do("POST", "/ui/requests/approve", "id=" + a.id + "&csrf=" + csrf, cookies);
  EXPECT_EQ(HeaderOf(ok, "Location"), "/ui/?done=approved");
  auto got = *service_->GetRequest(a.id);
  EXPECT_EQ(StatusWord(got.status), "approved");
  EXPECT_EQ(got.decided_by, "alice");
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/deny", "id=" + a.id + "&csrf=" + csrf, cookies), "Location"),
            "/ui/?done=decided");

  auto denied = Do("POST", "/ui/requests/deny", "id=" + b.id + "&csrf=" + csrf + "&message=not+today+%3Cb%3E", cookies);
  EXPECT_EQ(HeaderOf(denied, "Location"), "/ui/?done=denied");
  EXPECT_EQ(service_->GetRequest(b.id)->message, "not today <b>");

  auto json = Do("GET", "/ui/api/pending", "", cookies);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"devices\":0,\"requests\":[]}");

  // The history shows both decisions, and filters them.
  auto history = Do("GET", "/ui/history?decision=denied", "", cookies);
  EXPECT_NE(history.body.find("not today &lt;b&gt;"), std::string::npos) << history.body;
  EXPECT_EQ(history.body.find("<td>approved</td>"), std::string::npos);
  EXPECT_NE(Do("GET", "/ui/history?approver=alice&user=deploy", "", cookies).body.find("<td>approved</td>"),
            std::string::npos);
  EXPECT_NE(Do("GET", "/ui/history?host=db2", "", cookies).body.find("No decisions match."), std::string::npos);
}

TEST_F(WebTest, AReuseWindowIsShownAndEndedWithTheFormToken) {
  config::Rule burst;
  burst.name = "burst";
  burst.reuse = std::chrono::seconds(600);
  burst.reuse_max = 5;
  MakeService({burst});
  MakeApp(false);
  const std::string cookies = LogIn();
  store::Request r = Pending("laptop");
  // The approver is told what approving lets in besides.
  const std::string covers = "up to 4 more connections from this device as deploy on db1 for 10 min (rule burst)";
  EXPECT_NE(Do("GET", "/ui/", "", cookies).body.find("<dd class=\"covers\">" + covers + "</dd>"), std::string::npos);
  EXPECT_NE(Do("GET", "/ui/api/pending", "", cookies).body.find("\"covers\":\"" + covers + "\""), std::string::npos);
  ASSERT_TRUE(service_->Approve(r.id, "alice", audit::Actor::Approver("alice", "192.0.2.1")));
  auto page = Do("GET", "/ui/", "", cookies);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<section id=\"grants\">"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<dd class=\"used\">1 of 5</dd>"), std::string::npos);
  const std::string csrf = FormToken(page.body);
  EXPECT_EQ(Do("POST", "/ui/grants/end", "id=" + r.id, cookies).status, 403);
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/grants/end", "id=" + r.id + "&csrf=" + csrf, cookies), "Location"),
            "/ui/?done=window-ended");
  EXPECT_TRUE(service_->Grants()->empty());
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/grants/end", "id=" + r.id + "&csrf=" + csrf, cookies), "Location"),
            "/ui/?done=window-gone");
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).body.find("id=\"grants\""), std::string::npos);
  auto events = service_->Audit(Time(), 1000);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().action, audit::kGrantEnded);
  EXPECT_EQ(events->back().actor, "approver:alice");
}

TEST_F(WebTest, ARuleWantsDistinctApproversOfItsGroupsAndNeverTheDevicesOwner) {
  config::Rule two;
  two.name = "two-ops";
  two.approvals = 2;
  two.groups = {"ops"};
  MakeService({two});
  MakeApp(false);
  for (const char* name : {"bob", "carol", "dave"}) {
    ASSERT_TRUE(accounts_->Add(name, "a long password", {name == std::string("carol") ? "dev" : "ops"},
                               audit::Actor::Admin("root")));
  }
  const store::Request r = Pending("bob's laptop", "bob", "deploy <hotfix> 42");

  auto as = [&](const std::string& name) {
    const std::string cookies = name == "alice" ? LogIn() : LogIn("a long password", 303, name);
    const std::string csrf = FormToken(Do("GET", "/ui/", "", cookies).body);
    return HeaderOf(Do("POST", "/ui/requests/approve", "id=" + r.id + "&csrf=" + csrf, cookies), "Location");
  };
  EXPECT_EQ(as("carol"), "/ui/?done=group");
  EXPECT_EQ(as("bob"), "/ui/?done=self");
  EXPECT_EQ(as("alice"), "/ui/?done=recorded");
  EXPECT_EQ(as("alice"), "/ui/?done=twice");

  // Still waiting: shown with its reason, as text, and one approval to go.
  const std::string cookies = LogIn("a long password", 303, "dave");
  auto page = Do("GET", "/ui/", "", cookies);
  EXPECT_NE(page.body.find("<dd class=\"reason\">deploy &lt;hotfix&gt; 42</dd>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<dd class=\"needed\">1</dd>"), std::string::npos);
  EXPECT_NE(
      Do("GET", "/ui/api/pending", "", cookies).body.find("\"needed\":1,\"reason\":\"deploy \\u003chotfix\\u003e 42\""),
      std::string::npos);

  EXPECT_EQ(as("dave"), "/ui/?done=approved");
  auto got = *service_->GetRequest(r.id);
  EXPECT_EQ(StatusWord(got.status), "approved");
  EXPECT_EQ(got.rule, "two-ops");
}

TEST_F(WebTest, DevicesAreApprovedOnlyByTheirCodeAndWrongCodesAreAudited) {
  const std::string cookies = LogIn();
  auto key = crypto::GenerateEd25519();
  const approval::Enrollment e = EnrollmentOf(*key, "bob's \"phone\"", "bob-laptop");
  auto enrolled = service_->Enroll(e, "192.0.2.60");
  ASSERT_TRUE(enrolled);
  ASSERT_TRUE(accounts_->AddPerson("bob", {}, audit::Actor::Admin("root")));

  auto page = Do("GET", "/ui/devices", "", cookies);
  EXPECT_NE(page.body.find("bob&#39;s &quot;phone&quot;"), std::string::npos);
  // The code is for the user to read out, never shown here.
  EXPECT_EQ(page.body.find(enrolled->code), std::string::npos);
  const std::string csrf = FormToken(page.body);

  std::string wrong = enrolled->code == "0000-0000" ? "1111-1111" : "0000-0000";
  auto r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + wrong + "&csrf=" + csrf, cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=wrong-code");
  EXPECT_EQ(Actions().back(), "device.code_refused");
  EXPECT_EQ(StatusWord((*service_->Devices())[0].status), "pending");

  std::string typed = enrolled->code.substr(0, 4) + "+" + enrolled->code.substr(5);  // "1234 5678"
  r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + typed + "&owner=%0Abob" + "&csrf=" + csrf,
         cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=bad-owner");
  // The owner is required, known, and not the approver herself.
  for (const auto& [owner, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "bad-owner"}, {"mallory", "bad-owner"}, {"Alice", "own-device"}}) {
    r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + typed + "&owner=" + owner + "&csrf=" + csrf,
           cookies);
    EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=" + want) << owner;
  }
  EXPECT_NE(page.body.find("name=\"owner\" autocomplete=\"off\" maxlength=\"64\" placeholder=\"the person whose "
                           "device it is\" required"),
            std::string::npos);
  r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + typed + "&owner=+Bob+" + "&csrf=" + csrf,
         cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=device-approved");
  auto d = (*service_->Devices())[0];
  EXPECT_EQ(StatusWord(d.status), "approved");
  EXPECT_EQ(d.decided_by, "approver:alice");
  EXPECT_EQ(d.owner, "bob");

  // Alice approved bob's device: she may not approve its requests.
  auto eph = crypto::GenerateEd25519();
  protocol::CertRequestMsg m;
  m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
  m.TargetHost = "db1";
  m.TargetUser = "bob";
  m.DeviceKeyID = e.device_id;
  auto sig = crypto::Ed25519Sign(key->private_key, m.PublicKey);
  m.Signature = Bytes(sig->begin(), sig->end());
  m.Timestamp = now_;
  auto req = service_->CreateRequest(m, "192.0.2.60");
  ASSERT_TRUE(req) << req.error().Text();
  const std::string form = FormToken(Do("GET", "/ui/", "", cookies).body);
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/approve", "id=" + req->id + "&csrf=" + form, cookies), "Location"),
            "/ui/?done=self");
  EXPECT_EQ(StatusWord(service_->GetRequest(req->id)->status), "pending");
}

TEST_F(WebTest, ASecondFactorCanBeRequiredOfEveryApprover) {
  accounts_->RequireSecondFactor(true);
  auto page = Do("GET", "/ui/login");
  const std::string token = FormToken(page.body);
  auto r =
      Do("POST", "/ui/login", "csrf=" + token + "&name=Alice&password=alice%27s+long+password", "zel-login=" + token);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Your account has no second factor, which this Gateway requires. Ask an administrator to "
                        "run: zel-gateway approver totp alice"),
            std::string::npos)
      << r.body;
  for (const std::string& c : SetCookies(r)) EXPECT_FALSE(c.starts_with("zel-session=")) << c;
  EXPECT_EQ(Actions().back(), "approver.login_failed");
  // A wrong password still reads as any wrong log-in.
  LogIn("wrong password!", 401);
}

TEST_F(WebTest, IdleSessionsEndAndLogOutEndsTheSessionEverywhere) {
  std::string cookies = LogIn();
  now_ = now_.Add(std::chrono::hours(11));
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).status, 200);  // seen: the idle time starts again
  now_ = now_.Add(std::chrono::hours(11));
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).status, 200);
  now_ = now_.Add(std::chrono::hours(12));
  auto r = Do("GET", "/ui/", "", cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/login?expired=1");
  EXPECT_EQ(Do("GET", "/ui/api/pending", "", cookies).status, 401);
  EXPECT_NE(Do("GET", "/ui/login?expired=1").body.find("Your session has ended."), std::string::npos);

  cookies = LogIn();
  const std::string csrf = FormToken(Do("GET", "/ui/", "", cookies).body);
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/logout", "csrf=" + csrf, cookies), "Location"), "/ui/login");
  EXPECT_EQ(HeaderOf(Do("GET", "/ui/", "", cookies), "Location"), "/ui/login");
}

}  // namespace
}  // namespace zel::server::web
