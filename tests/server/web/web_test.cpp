// The approvers' pages as their handler sees them: real approval service,
// accounts and sessions on a real SQLite file, clocks the tests move.
// (tests/browser drives the same pages in a real browser.)

#include "server/web/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "protocol/cancel.h"
#include "server/web/html.h"
#include "server/web/routes.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::web {
namespace {

// Existing entities are escaped again, so "a&amp;b" gives "a&amp;amp;b": the text shows as it was
// sent. Control characters are dropped without a replacement; of an escape sequence just the ESC
// byte goes and "[31m" stays. Bytes that are not UTF-8 become U+FFFD one by one (\xff\xfe gives
// two), while valid UTF-8 that encodes a C1 control (\xc2\x9b) is dropped like the ASCII ones.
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
  // A repeated field keeps its first value, so id stays r1. A name without "=" is still present,
  // which lets contains() tell it from a field that was not sent.
  auto f = ParseForm("id=r1&message=no+way%21%20%3Cb%3E&id=r2&empty=&flag");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["id"], "r1");
  EXPECT_EQ((*f)["message"], "no way! <b>");
  EXPECT_EQ((*f)["empty"], "");
  EXPECT_TRUE(f->contains("flag"));
  // A percent sign without two hex digits after it fails the whole form; no field of it is kept.
  EXPECT_FALSE(ParseForm("a=%zz"));
  EXPECT_FALSE(ParseForm("a=%4"));
  // The second argument limits the number of fields. Three named fields against a limit of 2 fail
  // the parse instead of being cut to the first two.
  EXPECT_FALSE(ParseForm(std::string(40, '&') + "a=1&b=2&c=3", 2));

  http::Request req;
  // The header name matches in either case, and both headers are searched. Cookie names must match
  // in full: "zel" finds nothing although two names start with it, and zel-session-x is not taken
  // for zel-session.
  req.headers = {{"cookie", "a=1; zel-session=abc; zel-session-x=no"}, {"Cookie", "b=2"}};
  EXPECT_EQ(Cookie(req, "zel-session"), "abc");
  EXPECT_EQ(Cookie(req, "b"), "2");
  EXPECT_EQ(Cookie(req, "zel"), "");
}

// Steps a limiter through one failed attempt after another.
class LoginLimitTest : public ::testing::Test {
 protected:
  // Fails an attempt; false when it had to wait.
  bool Fail(const char* name, const char* address) {
    auto a = limiter_.Begin(name, address);
    return a.has_value();  // dropped: counted as a failure
  }
  // Asks how long an attempt would have to wait now, without changing the counts. A refused
  // attempt carries the wait as its error; a granted one has to be given back with Uncounted(), or
  // the question itself would be counted as a failure when the attempt is dropped.
  std::chrono::seconds Wait(const char* name, const char* address) {
    auto a = limiter_.Begin(name, address);
    if (!a) return a.error();
    a->Uncounted();
    return std::chrono::seconds(0);
  }

  // Declared before the limiter, whose clock reads it, so it is initialised first. Tests add to it
  // instead of sleeping.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Three failures are free for a name and five for an address; the window, which is also the
  // longest wait, is 600 seconds.
  LoginLimiter limiter_{{3, 5, std::chrono::seconds(600)}, [this] { return now_; }};
};

TEST_F(LoginLimitTest, DelaysGrowForANameFromOneAddressButNeverLockItsOwnerOut) {
  // The third failure uses up the last free attempt, so the first wait of 1 second is already due
  // in the loop below.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fail("alice", "10.0.0.1"));
  // Past the free attempts each wait doubles, up to the window.
  for (long want : {1, 2, 4, 8}) {
    EXPECT_EQ(Wait("alice", "10.0.0.1"), std::chrono::seconds(want));
    // If a refused attempt did count, the wait would grow while the caller is waiting, and the
    // attempt after the step of the clock would be refused.
    EXPECT_FALSE(Fail("alice", "10.0.0.1"));  // refused while waiting: not counted
    now_ += std::chrono::seconds(want);
    ASSERT_TRUE(Fail("alice", "10.0.0.1"));
  }
  // Seven failures are counted by now, so the waits go on with 16, 32, 64, 128, 256 and 512
  // seconds. The next would be 1024 and is cut to the window of 600, where it stays.
  for (int i = 0; i < 8; ++i) {
    now_ += Wait("alice", "10.0.0.1");
    ASSERT_TRUE(Fail("alice", "10.0.0.1"));
  }
  EXPECT_EQ(Wait("alice", "10.0.0.1"), std::chrono::seconds(600));

  // From an address that never failed the name is free; from one that
  // failed for another name it answers for the name's count too.
  EXPECT_EQ(Wait("alice", "10.0.0.2"), std::chrono::seconds(0));
  ASSERT_TRUE(Fail("bob", "10.0.0.3"));
  EXPECT_GT(Wait("alice", "10.0.0.3"), std::chrono::seconds(0));

  // Forgotten a window after the last wait ended.
  now_ += std::chrono::seconds(1200);
  // The last wait was 600 seconds and the count outlives it by one window of 600, which makes the
  // 1200 just added.
  EXPECT_EQ(Wait("alice", "10.0.0.1"), std::chrono::seconds(0));
  EXPECT_EQ(Wait("alice", "10.0.0.3"), std::chrono::seconds(0));
}

TEST_F(LoginLimitTest, AnAddressIsCountedOverEveryNameAndKeepsItsCountPastASuccess) {
  // Five names with one failure each: none comes near the three a name has free, so the wait that
  // follows can come only from the address's count.
  for (const char* n : {"u1", "u2", "u3", "u4", "u5"}) ASSERT_TRUE(Fail(n, "10.0.0.9"));
  EXPECT_EQ(Wait("carol", "10.0.0.9"), std::chrono::seconds(1));
  EXPECT_EQ(Wait("carol", "10.0.0.8"), std::chrono::seconds(0));
  // IPv6 counts by the /64; an IPv4 client on a dual-stack socket as IPv4.
  for (const char* n : {"u1", "u2", "u3", "u4", "u5"}) ASSERT_TRUE(Fail(n, "2001:db8:1:2::a"));
  // Both addresses share the first 64 bits, 2001:db8:1:2, and so one count. The next line changes
  // the fourth group to 3 and has a count of its own.
  EXPECT_EQ(Wait("carol", "2001:db8:1:2:ffff::1"), std::chrono::seconds(1));
  EXPECT_EQ(Wait("carol", "2001:db8:1:3::a"), std::chrono::seconds(0));
  EXPECT_EQ(Wait("carol", "::ffff:10.0.0.9"), std::chrono::seconds(1));

  // A success clears the name's count, not the address's.
  now_ += std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fail("dave", "10.0.1.1"));
  ASSERT_TRUE(Fail("erin", "10.0.1.2"));
  EXPECT_EQ(Wait("dave", "10.0.1.2"), std::chrono::seconds(1));
  // Dave's wait has to be over before Begin can grant the attempt that is to succeed.
  now_ += std::chrono::seconds(1);
  for (auto [name, address] : {std::pair{"dave", "10.0.1.1"}, {"u1", "10.0.0.9"}}) {
    auto ok = limiter_.Begin(name, address);
    ASSERT_TRUE(ok) << address;
    ok->Succeeded();
  }
  EXPECT_EQ(Wait("dave", "10.0.1.2"), std::chrono::seconds(0));
  // The fifth failure is two seconds old and its wait has passed, so this second runs from u1's
  // log-in just now. It is 1 and not 2: the success kept the address's count of five and added
  // nothing to it.
  EXPECT_EQ(Wait("carol", "10.0.0.9"), std::chrono::seconds(1));
}

// The granted attempts are kept in a vector, undecided, while the other threads ask. Were attempts
// counted only when they fail, all 24 would be granted here, since none has failed yet.
TEST_F(LoginLimitTest, AttemptsAreReservedBeforeTheirCheckSoAFloodGetsOnlyTheFreeOnes) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<LoginLimiter::Attempt> open;
  int refused = 0;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      auto a = limiter_.Begin("alice", "10.0.0.1");
      std::lock_guard lock(mu);
      if (a) {
        // Moved out rather than left to the end of the thread, where dropping the attempt would
        // count it as a failure.
        open.push_back(std::move(*a));
      } else {
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(open.size(), 3u);
  // The other 21 of 24 are refused although no attempt has failed: open attempts take up the three
  // free places of the name.
  EXPECT_EQ(refused, 21);
  // Attempts not checked give their places back.
  for (auto& a : open) a.Uncounted();
  // Destroys attempts that were already given back. If that still counted them as failures, three
  // would stand against alice and the wait below would be 1 second.
  open.clear();
  EXPECT_EQ(Wait("alice", "10.0.0.1"), std::chrono::seconds(0));
}

// Runs the App on a real service, accounts and store, and lets each test replace the parts it is
// about. The App is built over *service_ and copies hashing_ into its options, so a test that
// calls MakeService or sets hashing_ has to call MakeApp afterwards; MakeService also destroys the
// service the previous App was built on. peer_, steady_ and now_ can be changed between requests
// at any time.
class WebTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base's SetUp returns from that function alone. The macro ends this
    // one as well, before it uses a store that may not exist.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    MakeService({});
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    // Alice is the approver LogIn uses unless told otherwise. Her group matters where a rule names
    // groups, and the apostrophe and spaces in her password make each log-in depend on form
    // decoding.
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {"ops"}, audit::Actor::Admin("root")));
    // Devices belong to deploy unless a test names another owner.
    ASSERT_TRUE(accounts_->AddPerson("deploy", {}, audit::Actor::Admin("root")));
    MakeApp(false);
  }

  // Each rule grants the deploy login the requests ask for.
  void MakeService(std::vector<config::Rule> rules) {
    approval::Settings settings;
    // Replaces whatever logins a test put into its rule, so rules here differ in everything but
    // the login they grant.
    for (config::Rule& r : rules) r.logins = {"deploy"};
    settings.rules = std::move(rules);
    service_ = std::make_unique<approval::Service>(*store_, issuer_, settings, Clock());
  }

  void MakeApp(bool tls, RandomSource random = crypto::RandomBytes) {
    Options o;
    o.tls = tls;
    o.random = std::move(random);
    // For this limiter three failures are free for a name and ten for an address. From a single
    // address it is therefore the name's limit that a test reaches first.
    o.login = {3, 10, std::chrono::seconds(900)};
    o.hashing = hashing_;
    // Looks verify_ up on each check instead of copying it, so what a test assigns is what runs.
    o.verify = [this](const std::string& hash, std::string_view password) { return verify_(hash, password); };
    // A session ends after 12 hours without use and after 7 days at the latest. The 7 days
    // reappear as the cookie's Max-Age of 604800 seconds.
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.refresh = std::chrono::seconds(3);
    // Two clocks are at work: sessions age by Clock(), which tests move through now_, and log-in
    // waits run on steady_. Moving one leaves the other where it was.
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock(), [this] { return steady_; });
    // The pages as the Gateway serves them: from a route table of their own.
    router_ = http::Router();
    // MakeApp may be called again within a test. Registering into a fresh table keeps the routes
    // of the App just destroyed from being there still.
    ASSERT_TRUE(app_->Register(router_));
  }

  // Handles a request in process, with no socket: the target is split into path and query, and the
  // router answers directly. It changes nothing in the fixture, which is why the threads of a test
  // may call it at the same time.
  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& cookies = "") {
    http::Request req;
    req.method = method;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      // The query is read with the same parser as forms, so "+" and percent sequences are decoded.
      // It has to be well formed, since the result is used unchecked.
      auto args = ParseForm(target.substr(q + 1));
      for (auto& [k, v] : *args) req.query.emplace_back(k, v);
    }
    req.body = body;
    req.peer = peer_;
    // Without cookies no Cookie header is added at all, as from a browser that holds none.
    if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
    return router_.Handle(req);
  }

  // Compares names by exact case and returns the first match. A missing header gives an empty
  // string, the same as an empty one, so tests that need a header to be there compare it with its
  // value or check that it is not empty.
  static std::string HeaderOf(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return {};
  }
  // Keeps the order in which the cookies were set; the sign-in tests take the first one by its
  // index.
  static std::vector<std::string> SetCookies(const http::Response& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie") out.push_back(v);
    }
    return out;
  }
  // Finds the first hidden csrf field holding 64 lowercase hex digits. An empty result means that
  // the page offers no form with a token, which some tests check for.
  static std::string FormToken(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    return m[1];
  }

  // Logs in; returns the Cookie header value a browser would send after.
  std::string LogIn(const std::string& password = "alice's long password", int want = 303,
                    const std::string& name = "alice") {
    // A log-in needs a token from the log-in page, sent back both in the form and as the zel-login
    // cookie. These are the cookie names used without TLS, so LogIn works after MakeApp(false).
    auto page = Do("GET", "/ui/login");
    const std::string token = FormToken(page.body);
    auto r = Do("POST", "/ui/login",
                "csrf=" + token + "&name=" + name + "&password=" + Escaped(password) + "&code=", "zel-login=" + token);
    EXPECT_EQ(r.status, want) << r.body;
    for (const std::string& c : SetCookies(r)) {
      // Cuts off the attributes: "zel-session=<token>; Path=/; ..." becomes "zel-session=<token>".
      // When the log-in was refused there is no such cookie, and the result is empty.
      if (c.starts_with("zel-session=")) return c.substr(0, c.find(';'));
    }
    return {};
  }
  // Encodes spaces and apostrophes only, which is enough for the passwords in these tests. A
  // password with "&", "+" or "%" would arrive changed.
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("+") : c == '\'' ? std::string("%27") : std::string(1, c);
    return out;
  }

  // A device's registration as the client sends it.
  static approval::Enrollment EnrollmentOf(const crypto::Ed25519KeyPair& key, std::string name, std::string hostname) {
    approval::Enrollment e;
    // A device is known by the hash of its public key. Requests carry this ID as DeviceKeyID,
    // which ties them to the enrolled key.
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
                         const std::string& reason = "", crypto::Ed25519KeyPair* device_key = nullptr) {
    // Each call makes a new key and therefore a new device, so two pending requests in one test
    // never share one.
    auto key = crypto::GenerateEd25519();
    // Hands the key out to tests that later sign for the device or show its fingerprint.
    if (device_key != nullptr) *device_key = *key;
    const approval::Enrollment e = EnrollmentOf(*key, name, "laptop");
    auto enrolled = service_->Enroll(e, "192.0.2.50");
    // An administrator lets the device in, not alice: an approver who approved a device may not
    // approve its requests, and nearly all tests have alice decide them.
    EXPECT_TRUE(service_->ApproveDevice(enrolled->code, audit::Actor::Admin("root"), owner));
    // Two keys take part: the request asks a certificate for this short-lived one, and the
    // device's enrolled key signs its public half to show who is asking.
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = "deploy";
    m.DeviceKeyID = e.device_id;
    auto sig = crypto::Ed25519Sign(key->private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    // The test's clock, not the machine's, as the service reads its time from the same clock.
    m.Timestamp = now_;
    m.Reason = reason;
    auto r = service_->CreateRequest(m, "192.0.2.50");
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }

  // The actions come oldest first, so back() is what happened last.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto events = service_->Audit(Time(), 1000);
    for (auto& e : *events) out.push_back(e.action);
    return out;
  }

  zel::testing::FakeIssuer issuer_;
  // The client address that Do puts into each request. The log-in limiter counts by it, so
  // changing it stands for an approver at another place.
  std::string peer_ = "192.0.2.7";
  // Two password checks at once and one more waiting. A change takes effect with the next MakeApp.
  accounts::PasswordPool::Options hashing_{2, 1, std::chrono::seconds(10)};
  std::function<bool(const std::string&, std::string_view)> verify_ = accounts::VerifyPassword;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Members are destroyed in reverse order, so the router with its handlers goes first, then the
  // App, and only then the accounts and the service it was built on. Keep this order when adding
  // members.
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
    // The semicolon belongs to what is searched for: it shows that 'self' is the whole list of
    // script sources, with nothing such as 'unsafe-inline' after it.
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(HeaderOf(r, "X-Frame-Options"), "DENY") << path;
    // Only its presence is checked here, since the value differs: assets are served with no-cache
    // and pages with no-store.
    EXPECT_FALSE(HeaderOf(r, "Cache-Control").empty()) << path;
  }
  EXPECT_EQ(HeaderOf(Do("GET", "/ui/", "", cookies), "Cache-Control"), "no-store");
  // No inline script anywhere: the policy would block it.
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).body.find("<script>"), std::string::npos);
}

TEST_F(WebTest, EachPathAnswersItsOwnMethods) {
  const std::string cookies = LogIn();
  // Whether the caller is signed in is decided before the path and method are looked at, except
  // for "/", the log-in page and the assets. GET /ui/logout is thus a redirect to strangers and
  // 404 to a signed-in approver. Under /ui/api/ a stranger gets 401 instead of a redirect, because
  // a script is asking and not a browser showing a page.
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
    // Reads the asset from the source tree at run time and compares it with what is served, so a
    // stale or altered copy in the server fails the test.
    auto file = ReadFile(ZEL_SOURCE_DIR "/src/server/web/assets/" + path);
    ASSERT_TRUE(file);
    auto r = Do("GET", "/ui/" + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, type);
    // With no-cache a browser may keep the file but has to ask the server before using it again.
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-cache");
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes; EXPECT_EQ would print
    // both files in full.
    EXPECT_TRUE(r.body == *file) << path << ": " << r.body.size() << " bytes served of " << file->size();
  }
}

TEST_F(WebTest, NoLogInFormWithoutARandomToken) {
  // Makes every draw of random bytes by the App fail. The right answer is then a 503 without a
  // form, not a form with a predictable token.
  MakeApp(false, [](std::span<std::uint8_t>) -> Result<void> { return Fail(Error::New("no entropy")); });
  auto page = Do("GET", "/ui/login");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(FormToken(page.body), "");
  EXPECT_TRUE(SetCookies(page).empty());
  // A form posted without its cookie would need a new token as well.
  EXPECT_EQ(Do("POST", "/ui/login", "csrf=" + std::string(64, '0') + "&name=alice&password=x").status, 503);
  // A browser that holds a form token still signs in.
  const std::string token(64, 'a');
  // The server keeps no list of the tokens it gave out: it checks that form and cookie agree,
  // which is why this made-up pair of 64 hex digits is accepted. Another site can make a browser
  // post a form but cannot set this cookie to match.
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
  // The refusal sets a new form cookie, so that the approver's next try can work, and no session
  // cookie.
  EXPECT_TRUE(SetCookies(forged).size() == 1 && SetCookies(forged)[0].starts_with("zel-login="));

  auto ok =
      Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password", "zel-login=" + token);
  ASSERT_EQ(ok.status, 303) << ok.body;
  const auto cookies = SetCookies(ok);
  ASSERT_FALSE(cookies.empty());
  // HttpOnly keeps the token from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests that start on other sites. Max-Age is 7 days of 86400 seconds, the longest life
  // of a session.
  EXPECT_TRUE(std::regex_match(cookies[0], std::regex("zel-session=[0-9a-f]{64}; Path=/; Max-Age=604800; "
                                                      "HttpOnly; SameSite=Strict")))
      << cookies[0];
  // Only the token's hash is stored.
  const std::string value = cookies[0].substr(12, 64);
  // With SQLite's write-ahead log a fresh row is in the -wal file before it reaches the database
  // itself, so that is where the raw token would be found had it been stored.
  auto db = ReadFile(DbPath() + "-wal");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->find(value), std::string::npos);
  // The plain token still opens the page, so the session was stored, though not in this form.
  EXPECT_EQ(Do("GET", "/ui/", "", "zel-session=" + value).status, 200);
  EXPECT_NE(Actions().back(), "approver.login_failed");

  // Over TLS the cookie is Secure and host-only.
  MakeApp(true);
  auto tls_page = Do("GET", "/ui/login");
  // Browsers accept a cookie with the __Host- prefix only when it is Secure, has Path=/ and names
  // no Domain, so a neighbouring subdomain cannot plant one.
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
    // The search includes the class and role attributes, so the warning has to stay marked as an
    // alert and not turn into ordinary text.
    EXPECT_NE(r.body.find("<p class=\"notice bad\" id=\"unbound\" role=\"alert\">Certificates are not bound"),
              std::string::npos)
        << page;
  }
  EXPECT_EQ(Do("GET", "/ui/login").body.find("id=\"unbound\""), std::string::npos);

  // Builds the service directly, because MakeService sets nothing but rules. The App is then made
  // anew, as the old one was built on the service that is replaced here.
  approval::Settings bound;
  bound.hosts.bind = true;
  service_ = std::make_unique<approval::Service>(*store_, issuer_, bound, Clock());
  ASSERT_NO_FATAL_FAILURE(MakeApp(false));
  const std::string again = LogIn();
  auto r = Do("GET", "/ui/", "", again);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("id=\"unbound\""), std::string::npos);
}

TEST_F(WebTest, FailedLogInsSlowDownTheirAddressButNotTheApproverElsewhere) {
  // Uses up the three free failures of the name; the address, with ten, is not yet at its own
  // limit.
  for (int i = 0; i < 3; ++i) LogIn("wrong password!", 401);
  // From that address even the right password waits, told how long.
  auto page = Do("GET", "/ui/login");
  const std::string token = FormToken(page.body);
  auto r =
      Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=alice%27s+long+password", "zel-login=" + token);
  // The waiting time is checked before the password, so the answer does not tell whether the guess
  // was right.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "1");
  EXPECT_NE(r.body.find("Too many failed log-ins for this name or from this address. Try again in 1 second."),
            std::string::npos);
  // From an address without failures the approver signs in at once.
  peer_ = "198.51.100.4";
  EXPECT_FALSE(LogIn().empty());
  peer_ = "192.0.2.7";
  // One second is the wait that was announced above, and log-in waits follow this clock.
  steady_ += std::chrono::seconds(1);
  EXPECT_FALSE(LogIn().empty());
}

// Guesses sent at once are reserved one by one before any is checked: the
// free ones are checked, the rest wait without costing a hash.
TEST_F(WebTest, SimultaneousGuessesGetNoMoreChecksThanTheFreeAttempts) {
  // Four checks at once and 24 waiting leave room for all the guesses. The pool then never answers
  // 503, and the limiter alone decides which of them are refused.
  hashing_ = {4, 24, std::chrono::seconds(10)};
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0, answered = 0;
  bool go = false;
  verify_ = [&](const std::string& hash, std::string_view password) {
    std::unique_lock lock(mu);
    ++checks;
    cv.notify_all();
    // Holds the check open until the test lets go, so no guess can fail and change the counts
    // while others still arrive. Waiting releases the mutex, which lets the other checks and
    // answers be counted meanwhile.
    cv.wait(lock, [&] { return go; });
    return accounts::VerifyPassword(hash, password);
  };
  MakeApp(false);
  // All the guesses share one form token. The token does not expire with use, so posting it 24
  // times is no obstacle.
  const std::string token = FormToken(Do("GET", "/ui/login").body);
  std::vector<int> statuses;
  std::vector<std::thread> guesses;
  for (int i = 0; i < 24; ++i) {
    guesses.emplace_back([&, i] {
      auto r = Do("POST", "/ui/login", "csrf=" + token + "&name=alice&password=guess+number+" + std::to_string(i),
                  "zel-login=" + token);
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
      ++answered;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // Satisfied once each guess is either being checked or answered, here 3 and 21. As the gate is
    // still closed, the 21 were refused without waiting for any check to finish.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return checks + answered == 24; }));
    // Set even if the wait above timed out; otherwise the held checks would never end and the
    // joins below would hang.
    go = true;
    cv.notify_all();
  }
  for (std::thread& t : guesses) t.join();
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 21);
}

// Password checks wait on a pool of their own: when it is full a further
// log-in is answered 503 at once, and the HTTP workers stay free for the
// rest of the Gateway.
TEST_F(WebTest, AFullPasswordQueueAnswers503AndLeavesTheServerFree) {
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool go = false;
  verify_ = [&](const std::string& hash, std::string_view password) {
    std::unique_lock lock(mu);
    ++checks;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return accounts::VerifyPassword(hash, password);
  };
  // The third log-in must find no place to wait, so that it is refused at once instead of after a
  // delay.
  hashing_ = {2, 0, std::chrono::seconds(10)};  // two checks at once, none waiting
  MakeApp(false);
  // Put into the same table as the pages before the server starts, so that both are served by the
  // same workers.
  ASSERT_TRUE(router_.Add({"GET", "/v1/health", [](const http::Request&) {
                             http::Response r;
                             r.body = "{}";
                             return r;
                           }}));
  http::Options so;
  // Even if each of the two held log-ins occupies a worker, two are left for the refused log-in
  // and the health request.
  so.threads = 4;
  auto server = http::Server::Start(so, router_);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  // zel::http is the client, which talks to the server over a real socket; plain http:: in this
  // namespace is the server's side with types of its own.
  zel::http::Request page;
  page.url = base + "/ui/login";
  auto get = zel::http::Do(page);
  ASSERT_TRUE(get);
  const std::string token = FormToken(get->body);
  // A future from std::async waits in its destructor for the call to end. When a failed ASSERT
  // returns early, release is destroyed before these, because it is declared after them, and opens
  // the gate they wait for.
  std::vector<std::future<Result<zel::http::Response>>> held;
  // Whatever happens below, the checks held are let go before the server
  // and the requests waiting for them are.
  struct Release {
    std::function<void()> run;
    // Runs a second time on the normal path, after the explicit call below. That does no harm, as
    // it only sets go again and wakes waiters.
    ~Release() { run(); }
  } release{[&] {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }};

  auto login = [&](const std::string& name) {
    zel::http::Request req;
    req.method = "POST";
    req.url = base + "/ui/login";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "zel-login=" + token}};
    req.body = "csrf=" + token + "&name=" + name + "&password=some+password";
    return zel::http::Do(req);
  };
  // One after the other, so that each is taken by a worker of its own.
  for (int n = 1; n <= 2; ++n) {
    held.push_back(std::async(std::launch::async, login, "nobody" + std::to_string(n)));
    std::unique_lock lock(mu);
    // These names have no account, yet each reaches the check: an unknown name costs a hash like a
    // known one, so the time taken does not give it away.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return checks == n; }));
  }
  auto refused = login("nobody3");
  const auto start = std::chrono::steady_clock::now();
  zel::http::Request ask;
  ask.url = base + "/v1/health";
  ask.timeout = std::chrono::seconds(5);
  auto health = zel::http::Do(ask);
  const auto took = std::chrono::steady_clock::now() - start;
  // Called before the assertions and before the held answers are collected; f.get() below would
  // block for good while the gate is closed.
  release.run();
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 503);
  const std::string* retry = zel::http::FindHeader(refused->headers, "retry-after");
  EXPECT_TRUE(retry != nullptr && *retry == "2");
  EXPECT_NE(refused->body.find("The Gateway is busy checking other log-ins."), std::string::npos);
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 401);
  }
  // The third log-in never got to the check: it was refused for want of a place, not for its
  // password.
  EXPECT_EQ(checks, 2);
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

  // One body has no token and the other a well-formed but wrong one. Both have to leave the
  // request as it was, which is read from the service and not from the page.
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
  // A second decision does not overturn the first. The approver is told that the request was
  // already decided, as happens when two of them act on the same list.
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/deny", "id=" + a.id + "&csrf=" + csrf, cookies), "Location"),
            "/ui/?done=decided");

  auto denied = Do("POST", "/ui/requests/deny", "id=" + b.id + "&csrf=" + csrf + "&message=not+today+%3Cb%3E", cookies);
  EXPECT_EQ(HeaderOf(denied, "Location"), "/ui/?done=denied");
  // Stored as it was typed; escaping happens when a page shows it, as the history check further
  // down sees.
  EXPECT_EQ(service_->GetRequest(b.id)->message, "not today <b>");

  auto json = Do("GET", "/ui/api/pending", "", cookies);
  EXPECT_EQ(json.status, 200);
  // Both requests are decided, so the poll is empty. The two devices were approved in Pending and
  // do not count as waiting.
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
  // The maximum includes the connection that is being approved: 5 in all, hence "up to 4 more"
  // before the approval and "1 of 5" after it.
  burst.reuse_max = 5;
  MakeService({burst});
  MakeApp(false);
  const std::string cookies = LogIn();
  store::Request r = Pending("laptop");
  // The approver is told what approving lets in besides.
  const std::string covers = "up to 4 more connections from this device as deploy on db1 for 10 min (rule burst)";
  EXPECT_NE(Do("GET", "/ui/", "", cookies).body.find("<dd class=\"covers\">" + covers + "</dd>"), std::string::npos);
  EXPECT_NE(Do("GET", "/ui/api/pending", "", cookies).body.find("\"covers\":\"" + covers + "\""), std::string::npos);
  // Approved through the service and not the page, which shows that the page reads the windows
  // from there.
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
  // Ending a window that is already gone is answered with a notice of its own and not an error, so
  // a second click or a second approver does no harm.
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
    // The approver is in dev for carol and in ops for the others, who with alice make three
    // members of the rule's group.
    ASSERT_TRUE(accounts_->Add(name, "a long password", {name == std::string("carol") ? "dev" : "ops"},
                               audit::Actor::Admin("root")));
  }
  const store::Request r = Pending("bob's laptop", "bob", "deploy <hotfix> 42");

  // Signs in afresh on each call, because the form token belongs to the session, and returns where
  // the answer leads: its done= value tells how the service took the approval.
  auto as = [&](const std::string& name) {
    const std::string cookies = name == "alice" ? LogIn() : LogIn("a long password", 303, name);
    const std::string csrf = FormToken(Do("GET", "/ui/", "", cookies).body);
    return HeaderOf(Do("POST", "/ui/requests/approve", "id=" + r.id + "&csrf=" + csrf, cookies), "Location");
  };
  EXPECT_EQ(as("carol"), "/ui/?done=group");
  // Bob is in ops and would qualify, but the device is his. Being its owner counts against him
  // before his group can count for him.
  EXPECT_EQ(as("bob"), "/ui/?done=self");
  EXPECT_EQ(as("alice"), "/ui/requests/" + r.id + "?done=recorded");
  // A repeated approval leads back to the request without a done= notice and is not counted again:
  // the page still asks for 1 further on.
  EXPECT_EQ(as("alice"), "/ui/requests/" + r.id);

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

// The request's page: every fact from outside escaped, the approvals so
// far and what is still needed, and an approver who approved told so
// instead of being offered the button again.
TEST_F(WebTest, ARequestsPageSaysItAllAndExplainsTwoPersonApproval) {
  config::Rule two;
  two.name = "two-sre";
  two.approvals = 2;
  two.groups = {"sre"};
  MakeService({two});
  MakeApp(false);
  for (const char* name : {"bob", "dave"}) {
    ASSERT_TRUE(accounts_->Add(name, "a long password", {"sre"}, audit::Actor::Admin("root")));
  }
  // Registered before the request is made, so the request for the alias db1 is shown under the
  // server's own name and port, with the name that was asked for beside it.
  store::Server db;
  db.name = "db1.internal";
  db.ports = {2222};
  db.aliases = {"db1"};
  ASSERT_TRUE(service_->AddServer(db, audit::Actor::Admin("root")));
  crypto::Ed25519KeyPair key;
  const store::Request r = Pending("<b>laptop</b>", "deploy", "fix <it> & go", &key);
  // Two and a half minutes: the page rounds down to "2 min ago", and bob's approval is later shown
  // as 08:02 UTC.
  now_ = now_.Add(std::chrono::seconds(150));
  const std::string bob = LogIn("a long password", 303, "bob");
  const std::string page_path = "/ui/requests/" + r.id;

  auto page = Do("GET", page_path, "", bob);
  ASSERT_EQ(page.status, 200);
  const std::string fingerprint =
      Fingerprint(Bytes(key.public_key.begin(), key.public_key.end()));  // as the sign-in link page shows it
  // The countdown is computed from whole seconds, as the page shows it: 450 seconds left would
  // read "in 7 min 30 s".
  const long long left = r.expires_at.Unix() - now_.Unix();
  for (const std::string& want : {
           std::string("<dd class=\"requester\">deploy</dd>"),
           "<dd class=\"device\">&lt;b&gt;laptop&lt;/b&gt; <code class=\"fingerprint\">" + fingerprint + "</code>",
           std::string("<dd class=\"login\">deploy</dd>"),
           std::string("<dd class=\"host\">db1.internal (asked as db1)</dd>"),
           std::string("<dd class=\"port\">2222</dd>"),
           std::string("<dd class=\"reason\">fix &lt;it&gt; &amp; go</dd>"),
           std::string("<dd class=\"rule\">two-sre</dd>"),
           std::string("<dd class=\"approvals\">none yet</dd>"),
           std::string("<dd class=\"needed\">2 more approvals needed, from group sre.</dd>"),
           std::string("title=\"2027-01-15 08:00:00 UTC\">2 min ago</time> from 192.0.2.50"),
           "class=\"countdown\" datetime=\"" + FormatRFC3339(Time::FromUnix(r.expires_at.Unix())) + "\">in " +
               std::to_string(left / 60) + " min " + std::to_string(left % 60) + " s</time>",
           "<strong class=\"check\">" + r.id.substr(r.id.size() - 6) + "</strong>",
           std::string("button type=\"submit\" class=\"approve\">Approve</button>"),
       }) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want << "\n" << page.body;
  }
  // Catches a raw device name anywhere on the page, also outside the fields listed above.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  // The list's card leads here.
  EXPECT_NE(Do("GET", "/ui/", "", bob).body.find("<a href=\"" + page_path + "\">deploy@db1.internal</a>"),
            std::string::npos);

  // The first of two approvals is a success that says what is left; the
  // page then says who approved, and offers bob no second approval.
  const std::string csrf = FormToken(page.body);
  auto first = Do("POST", "/ui/requests/approve", "id=" + r.id + "&csrf=" + csrf, bob);
  EXPECT_EQ(HeaderOf(first, "Location"), page_path + "?done=recorded");
  auto recorded = Do("GET", page_path + "?done=recorded", "", bob).body;
  EXPECT_NE(recorded.find("<p class=\"notice\" role=\"status\">Approval recorded. 1 more approval needed, from group "
                          "sre.</p>"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("You approved this at <time datetime=\"2027-01-15T08:02:30Z\" "
                          "title=\"2027-01-15T08:02:30Z\">08:02 UTC</time>."),
            std::string::npos);
  EXPECT_EQ(recorded.find("class=\"approve\""), std::string::npos);
  EXPECT_NE(recorded.find("<dd class=\"approvals\">bob <time class=\"ago\""), std::string::npos);
  // Another approver still has the button; the chat's prefix finds the page.
  const std::string dave = LogIn("a long password", 303, "dave");
  // The short form of the ID stands in for the full one in the address; the page itself carries
  // the form token used to approve below.
  auto by_prefix = Do("GET", "/ui/requests/" + approval::RequestIDPrefix(r.id), "", dave);
  EXPECT_EQ(by_prefix.status, 200);
  EXPECT_NE(by_prefix.body.find("class=\"approve\""), std::string::npos);
  // An ID that fits nothing, the bare prefix and a full ID with a character too many are all
  // unknown. A bare "req_" must not pick some request merely because each ID starts with it.
  for (const std::string& unknown : {std::string("req_nope"), std::string("req_"), r.id + "0"}) {
    auto gone = Do("GET", "/ui/requests/" + unknown, "", dave);
    EXPECT_EQ(gone.status, 404) << unknown;
    EXPECT_NE(gone.body.find("No such request"), std::string::npos);
  }

  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/approve", "id=" + r.id + "&csrf=" + FormToken(by_prefix.body), dave),
                     "Location"),
            "/ui/?done=approved");
  auto decided = Do("GET", page_path, "", dave).body;
  EXPECT_NE(decided.find("<p class=\"state ok\">Approved by dave"), std::string::npos) << decided;
  // Once the request is decided the page offers no actions at all, not even to an approver who did
  // not take part.
  EXPECT_EQ(decided.find("<div class=\"actions\">"), std::string::npos);
  // The history has a line for each approval, not only the one that issued.
  auto history = Do("GET", "/ui/history?decision=approved", "", dave).body;
  EXPECT_NE(history.find("<td>approval 1 of 2</td>"), std::string::npos) << history;
  EXPECT_NE(history.find("<td>approved</td>"), std::string::npos);
}

// Denying is a step of its own: the message in a text area (Enter does not
// send it), what the requester will see, and a way back.
TEST_F(WebTest, DenyingIsConfirmedWithTheMessageOnTheRequestsPage) {
  const std::string cookies = LogIn();
  const store::Request r = Pending("laptop");
  auto list = Do("GET", "/ui/", "", cookies).body;
  // The list has no message field and offers Deny as a link, so nothing can be denied from there
  // by a stray key.
  EXPECT_EQ(list.find("name=\"message\""), std::string::npos);
  EXPECT_NE(list.find("href=\"/ui/requests/" + r.id + "?deny=1#deny\">Deny…</a>"), std::string::npos);
  auto step = Do("GET", "/ui/requests/" + r.id + "?deny=1", "", cookies).body;
  for (const std::string& want :
       {std::string("<textarea name=\"message\" id=\"deny-message\" rows=\"2\" maxlength=\"500\"></textarea>"),
        std::string("The requester sees no message."),
        std::string("<button type=\"submit\" class=\"deny\">Deny and tell the requester</button>"),
        "<a class=\"button\" href=\"/ui/requests/" + r.id + "\">Cancel</a>"}) {
    EXPECT_NE(step.find(want), std::string::npos) << want << "\n" << step;
  }
  // While denying, the approve button is not shown, so the two decisions cannot be mixed up in one
  // view.
  EXPECT_EQ(step.find("class=\"approve\""), std::string::npos);
  // The message is optional: an empty one still denies the request.
  auto denied = Do("POST", "/ui/requests/deny", "id=" + r.id + "&csrf=" + FormToken(step) + "&message=", cookies);
  EXPECT_EQ(HeaderOf(denied, "Location"), "/ui/?done=denied");
  EXPECT_EQ(StatusWord(service_->GetRequest(r.id)->status), "denied");
}

TEST_F(WebTest, ApproversSeeHowLongARequestWaitsAndThatItWasWithdrawn) {
  config::Rule slow;
  slow.name = "slow";
  slow.pending_timeout = std::chrono::minutes(15);
  MakeService({slow});
  MakeApp(false);
  const std::string cookies = LogIn();
  crypto::Ed25519KeyPair key;
  const store::Request r = Pending("laptop", "deploy", "", &key);
  // Open for the rule's 15 minutes, but its zel gives up after 5: both shown.
  auto page = Do("GET", "/ui/", "", cookies).body;
  // Cuts a time to whole seconds before formatting, as the pages do; fractions would make the
  // comparison fail.
  auto shown = [](const Time& t) { return FormatRFC3339(Time::FromUnix(t.Unix())); };
  EXPECT_NE(page.find("<dt>Open until</dt><dd class=\"expires\"><time datetime=\"" + shown(r.expires_at)),
            std::string::npos)
      << page;
  // Five minutes after its creation the requester's program stops waiting, ten minutes before the
  // rule closes the request. An approval in between would reach nobody, which is why the page
  // shows both times.
  EXPECT_NE(page.find("<dt>Requester waits until</dt><dd class=\"waits\"><time datetime=\"" +
                      shown(r.created_at.Add(std::chrono::minutes(5)))),
            std::string::npos)
      << page;
  auto pending = Do("GET", "/ui/api/pending", "", cookies).body;
  EXPECT_NE(pending.find("\"waits\":\"" + shown(r.created_at.Add(std::chrono::minutes(5))) + "\""), std::string::npos)
      << pending;

  protocol::CertCancel cancel;
  cancel.RequestID = r.id;
  cancel.DeviceKeyID = r.device_id;
  // The text to sign is handed to the callback, so the private key stays with the test. It has to
  // be the device's own key, the one Pending handed out, for the service to accept the withdrawal.
  ASSERT_TRUE(protocol::SignCertCancel(cancel, now_, [&](std::span<const std::uint8_t> text) -> Result<Bytes> {
    auto sig = crypto::Ed25519Sign(key.private_key, text);
    return Bytes(sig->begin(), sig->end());
  }));
  ASSERT_TRUE(service_->WithdrawRequest(cancel, "192.0.2.50"));
  const std::string csrf = FormToken(page);
  // The form token comes from the page loaded before the withdrawal, as with an approver whose
  // list is out of date.
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/approve", "id=" + r.id + "&csrf=" + csrf, cookies), "Location"),
            "/ui/?done=withdrawn");
  EXPECT_NE(Do("GET", "/ui/?done=withdrawn", "", cookies).body.find("Its requester withdrew that request"),
            std::string::npos);
  EXPECT_EQ(Do("GET", "/ui/api/pending", "", cookies).body, "{\"devices\":0,\"requests\":[]}");
  EXPECT_NE(Do("GET", "/ui/history?decision=withdrawn", "", cookies).body.find("<td>withdrawn</td>"),
            std::string::npos);

  // A rule that ends before zel gives up needs no second line.
  MakeService({});
  MakeApp(false);
  Pending("laptop");
  // Without the slow rule the request closes no later than its requester gives up, so the one line
  // "Open until" says everything.
  EXPECT_EQ(Do("GET", "/ui/", "", LogIn()).body.find("Requester waits until"), std::string::npos);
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

  // Picks a code that is certain to differ from the real one, whatever the service drew.
  std::string wrong = enrolled->code == "0000-0000" ? "1111-1111" : "0000-0000";
  auto r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + wrong + "&csrf=" + csrf, cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=wrong-code");
  EXPECT_EQ(Actions().back(), "device.code_refused");
  EXPECT_EQ(StatusWord((*service_->Devices())[0].status), "pending");

  // Skips the hyphen at index 4 and puts a space in its place, sent as "+" in a form: a code is
  // accepted the way people type it.
  std::string typed = enrolled->code.substr(0, 4) + "+" + enrolled->code.substr(5);  // "1234 5678"
  r = Do("POST", "/ui/devices/approve", "id=" + e.device_id + "&code=" + typed + "&owner=%0Abob" + "&csrf=" + csrf,
         cookies);
  // A line break in front of the name is refused, while the spaces around "+Bob+" further down are
  // trimmed. The code was right here, so the refusal is for the owner alone, and the device stays
  // pending with its code still valid.
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/devices?done=bad-owner");
  // The owner is required, known, and not the approver herself.
  for (const auto& [owner, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "bad-owner"}, {"mallory", "bad-owner"}, {"Alice", "own-device"}}) {
    // Capital letters do not get round the check: "Alice" is recognised as the approver herself
    // and refused as own-device, not as an unknown name.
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
  // Stored in lower case and without the spaces, so that later comparisons with bob's account
  // match.
  EXPECT_EQ(d.owner, "bob");

  // Alice approved bob's device: she may not approve its requests.
  auto eph = crypto::GenerateEd25519();
  // Built by hand because Pending would enroll a new device and have the administrator approve it,
  // while this test needs the device alice approved.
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
  // The owner is bob, so "self" comes from alice having let the device in: otherwise one person
  // could admit a device and then approve what it asks for.
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/requests/approve", "id=" + req->id + "&csrf=" + form, cookies), "Location"),
            "/ui/?done=self");
  EXPECT_EQ(StatusWord(service_->GetRequest(req->id)->status), "pending");
}

TEST_F(WebTest, TheDevicesPageShowsTheNewestWaitingAndFindsTheRestByCode) {
  const std::string cookies = LogIn();
  std::vector<std::string> codes;
  for (int i = 0; i < 53; ++i) {
    auto key = crypto::GenerateEd25519();
    auto enrolled = service_->Enroll(EnrollmentOf(*key, "device-" + std::to_string(i), "h"), "192.0.2.60");
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    codes.push_back(enrolled->code);
    // Moves the clock between enrollments so that newest and oldest are well defined.
    now_ = now_.Add(std::chrono::seconds(1));
  }
  auto count = [](const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find("<article class=\"device\""); at != std::string::npos;
         at = body.find("<article class=\"device\"", at + 1)) {
      ++n;
    }
    return n;
  };
  auto page = Do("GET", "/ui/devices", "", cookies);
  EXPECT_EQ(count(page.body), 50u);
  EXPECT_NE(page.body.find("The newest 50 of 53 devices waiting"), std::string::npos);
  EXPECT_NE(page.body.find(">device-52<"), std::string::npos);
  // The newest 50 of 53 are device-3 to device-52. The angle brackets in the search keep device-20
  // to device-29 from matching.
  EXPECT_EQ(page.body.find(">device-2<"), std::string::npos);

  // The oldest, by its code as typed; an unknown code finds nothing.
  const std::string typed = codes[2].substr(0, 4) + "+" + codes[2].substr(5);
  page = Do("GET", "/ui/devices?code=" + typed, "", cookies);
  EXPECT_EQ(count(page.body), 1u);
  EXPECT_NE(page.body.find(">device-2<"), std::string::npos);
  const std::string unknown =
      std::find(codes.begin(), codes.end(), "0000-0000") == codes.end() ? "0000-0000" : "0000-0001";
  page = Do("GET", "/ui/devices?code=" + unknown, "", cookies);
  EXPECT_EQ(count(page.body), 0u);
  EXPECT_NE(page.body.find("No device is waiting with code " + unknown), std::string::npos);

  // The requests' poll counts them without reading them.
  auto pending = Do("GET", "/ui/api/pending", "", cookies);
  EXPECT_NE(pending.body.find("\"devices\":53"), std::string::npos) << pending.body;
}

TEST_F(WebTest, ASecondFactorCanBeRequiredOfEveryApprover) {
  // Set on the accounts while the App is running; it applies to the next log-in without a new
  // MakeApp.
  accounts_->RequireSecondFactor(true);
  auto page = Do("GET", "/ui/login");
  const std::string token = FormToken(page.body);
  auto r =
      Do("POST", "/ui/login", "csrf=" + token + "&name=Alice&password=alice%27s+long+password", "zel-login=" + token);
  EXPECT_EQ(r.status, 403);
  // Said only to someone who gave the right password, and with the account's name in lower case
  // although "Alice" was typed, so the command can be copied as it stands.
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
  // Without the renewal by this visit, the next one would come 22 hours after the log-in and find
  // the session over.
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).status, 200);  // seen: the idle time starts again
  now_ = now_.Add(std::chrono::hours(11));
  EXPECT_EQ(Do("GET", "/ui/", "", cookies).status, 200);
  now_ = now_.Add(std::chrono::hours(12));
  // Exactly 12 hours without use is already too long: the limit itself counts as ended.
  auto r = Do("GET", "/ui/", "", cookies);
  EXPECT_EQ(HeaderOf(r, "Location"), "/ui/login?expired=1");
  EXPECT_EQ(Do("GET", "/ui/api/pending", "", cookies).status, 401);
  EXPECT_NE(Do("GET", "/ui/login?expired=1").body.find("Your session has ended."), std::string::npos);

  cookies = LogIn();
  const std::string csrf = FormToken(Do("GET", "/ui/", "", cookies).body);
  EXPECT_EQ(HeaderOf(Do("POST", "/ui/logout", "csrf=" + csrf, cookies), "Location"), "/ui/login");
  // The old cookie is sent again and no longer works, so logging out ends the session on the
  // server and does not rely on the browser to forget it. The address lacks expired=1, as the
  // session was closed on purpose.
  EXPECT_EQ(HeaderOf(Do("GET", "/ui/", "", cookies), "Location"), "/ui/login");
}

}  // namespace
}  // namespace zel::server::web
