// The page a device's sign-in link opens, through the pages' own route
// table: signed out it sends the browser to log in and back; signed in it
// shows the device as ssh-keygen and the client show it, and confirms it
// only with the session's form token.

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "base/fs.h"
#include "protocol/ssh_wire.h"
#include "server/web/app.h"
#include "server/web/html.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"
#include "support/process.h"

namespace zel::server::web {
namespace {

// Drives the page behind a device's sign-in link without a network, passing requests straight to
// the router over a real approval service and real accounts. A test enrols a device, builds the
// link from its signin_token, logs in through the form, and then gets and posts the link with the
// session cookie and a form token read from a page. Pages are checked by their text, and changes
// are read back through service_->Devices(). MakeApp rebuilds the service, the app and the routes
// for another sign-in setting while the accounts stay.
class EnrollPageTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    accounts_ = std::make_unique<accounts::Accounts>(*store_, Bytes(32, 1), Clock());
    ASSERT_TRUE(accounts_->Add("alice", "alice's long password", {"ops"}, audit::Actor::Admin("root")));
    ASSERT_TRUE(accounts_->Add("bob", "bob's long password too", {"ops"}, audit::Actor::Admin("root")));
    MakeApp(config::kSignInWait);
  }

  void MakeApp(std::string_view sign_in) {
    // The app is built on the service, so it has to go before the service is replaced. This
    // matters when a test calls MakeApp a second time.
    app_.reset();
    approval::Settings s;
    s.sign_in = std::string(sign_in);
    service_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
    Options o;
    o.login = {3, 10, std::chrono::seconds(900)};
    o.hashing = {2, 1, std::chrono::seconds(10)};
    o.sessions = {std::chrono::hours(12), std::chrono::days(7)};
    o.refresh = std::chrono::seconds(3);
    app_ = std::make_unique<App>(*service_, *accounts_, *store_, o, Clock());
    // Starts from an empty table, so that no route of the earlier app remains in it.
    router_ = http::Router();
    ASSERT_TRUE(app_->Register(router_));
  }

  // The browser's address is fixed and differs from the one Enroll uses, so an address found on a
  // page can be told to be the device's.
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
  static std::string Location(const http::Response& r) {
    for (const auto& [k, v] : r.headers) {
      if (k == "Location") return v;
    }
    return {};
  }
  // Gives the first form token in the page, or an empty string if the page has no form, which is
  // why callers check it where it matters.
  static std::string FormToken(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    return m[1];
  }
  // Fetches the log-in page first, because its token must go back both as a form field and as the
  // zel-login cookie. Returns the session as "zel-session=value", ready to send as a Cookie
  // header.
  std::string LogIn(const std::string& name, const std::string& password) {
    auto page = Do("GET", "/ui/login");
    const std::string token = FormToken(page.body);
    std::string escaped;
    // Escapes only the space and the apostrophe, which is enough for the passwords used here. One
    // with "&", "%" or "+" would need more.
    for (char c : password) escaped += c == ' ' ? std::string("+") : c == '\'' ? std::string("%27") : std::string(1, c);
    auto r = Do("POST", "/ui/login",
                "csrf=" + token + "&name=" + name + "&password=" + escaped + "&code=", "zel-login=" + token);
    EXPECT_EQ(r.status, 303) << r.body;
    for (const auto& [k, v] : r.headers) {
      if (k == "Set-Cookie" && v.starts_with("zel-session=")) return v.substr(0, v.find(';'));
    }
    return {};
  }

  approval::EnrollResult Enroll(const crypto::Ed25519KeyPair& key, const std::string& name) {
    approval::Enrollment e;
    // The device ID is the SHA-256 of the public key in hex, so a new key always stands for a new
    // device.
    e.device_id = crypto::Sha256Hex(key.public_key);
    e.public_key = Bytes(key.public_key.begin(), key.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = name;
    e.hostname = "bobs-laptop";
    e.os_type = "linux";
    auto out = service_->Enroll(e, "192.0.2.60");
    EXPECT_TRUE(out) << out.error().Text();
    // After a failure, which is already recorded, an empty result lets the test go on without
    // reading a missing value.
    return out.value_or(approval::EnrollResult{});
  }

  // The fingerprint ssh-keygen gives the key's public line.
  std::string KeygenFingerprint(const crypto::Ed25519KeyPair& key) {
    // Asks the real ssh-keygen rather than the project's own code, so a mistake in the fingerprint
    // cannot hide on both sides of the comparison.
    const std::string path = dir_->Path() + "/device.pub";
    EXPECT_TRUE(WriteFile(path, protocol::Ed25519PublicKeyLine(key.public_key, "device") + "\n", 0600));
    auto r = zel::testing::RunProgram({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    // An empty string would be found in any page, so a missing fingerprint is given as a word.
    if (!std::regex_search(r.out, m, std::regex("SHA256:[A-Za-z0-9+/]+"))) return "none";
    return m[0];
  }

  // Members are destroyed from the last to the first, so the router and the app go before the
  // accounts, the service and the issuer. Keep this order when adding one.
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<approval::Service> service_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<App> app_;
  http::Router router_;
};

// Follows one link through its life: signed out, shown, refused with a wrong token, confirmed,
// used up, and at last approved by someone else.
TEST_F(EnrollPageTest, ShowsTheDeviceAndConfirmsItOnceWithTheFormToken) {
  auto key = crypto::GenerateEd25519();
  // The name holds an apostrophe and angle brackets, to show that the page escapes what a device
  // says about itself.
  const approval::EnrollResult e = Enroll(*key, "bob's <laptop>");
  const std::string path = "/ui/enroll/" + e.signin_token;

  // Signed out: to the log-in page, which comes back here.
  auto r = Do("GET", path);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/ui/login?next=" + path);

  const std::string bob = LogIn("bob", "bob's long password too");
  r = Do("GET", path, "", bob);
  ASSERT_EQ(r.status, 200) << r.body;
  for (const std::string& shown :
       {std::string("bob&#39;s &lt;laptop&gt;"), std::string("bobs-laptop"), e.code, KeygenFingerprint(*key),
        std::string("192.0.2.60"), std::string("the same verification code is on your own screen right now")}) {
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
  }
  const std::string csrf = FormToken(r.body);
  ASSERT_FALSE(csrf.empty());

  // Without the session's form token nothing is confirmed.
  EXPECT_EQ(Do("POST", path, "csrf=" + std::string(64, '0'), bob).status, 403);
  EXPECT_TRUE((*service_->Devices())[0].owner.empty());

  r = Do("POST", path, "csrf=" + csrf, bob);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("An approver of devices still approves it"), std::string::npos);
  // Under this sign-in setting a confirmation only records the owner; the device stays pending
  // until an approver decides.
  auto d = (*service_->Devices())[0];
  EXPECT_EQ(d.owner, "bob");
  EXPECT_EQ(StatusWord(d.status), "pending");

  // Used: the same plain answer as for any other link.
  for (const std::string& gone : {path, "/ui/enroll/" + std::string(43, 'A'), std::string("/ui/enroll/x")}) {
    SCOPED_TRACE(gone);
    r = Do("GET", gone, "", bob);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("This link is no longer valid"), std::string::npos);
    // The answer must not give away the device's name to someone who tries an old link.
    EXPECT_EQ(r.body.find(d.name), std::string::npos);
    // The token is still good for bob's session, so the 404 comes from the link alone.
    EXPECT_EQ(Do("POST", gone, "csrf=" + csrf, bob).status, 404);
  }

  // The approvers' page shows who confirmed it, and alice approves it for bob.
  const std::string alice = LogIn("alice", "alice's long password");
  auto devices = Do("GET", "/ui/devices", "", alice);
  EXPECT_NE(devices.body.find("bob (confirmed by signing in)"), std::string::npos);
  // bob has confirmed the device, so an approver cannot give it to carol. The attempt changes
  // nothing, and the next one, with bob as owner, succeeds.
  r = Do("POST", "/ui/devices/approve",
         "id=" + d.id + "&code=" + e.code + "&owner=carol&csrf=" + FormToken(devices.body), alice);
  EXPECT_EQ(Location(r), "/ui/devices?done=confirmed-owner");
  r = Do("POST", "/ui/devices/approve", "id=" + d.id + "&code=" + e.code + "&owner=bob&csrf=" + FormToken(devices.body),
         alice);
  EXPECT_EQ(Location(r), "/ui/devices?done=device-approved");
}

TEST_F(EnrollPageTest, SomeoneElsesDeviceOrAnExpiredCodeIsNotConfirmed) {
  auto key = crypto::GenerateEd25519();
  const approval::EnrollResult e = Enroll(*key, "laptop");
  const std::string path = "/ui/enroll/" + e.signin_token;
  // Confirmed by alice before (the link renewed since).
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    // Sets the owner directly in the store, since the service would use up the link when
    // confirming. The device is otherwise as Enroll returned it, so the link still works.
    store::Device d = e.device;
    d.owner = "alice";
    return tx.PutDevice(d);
  }));
  const std::string bob = LogIn("bob", "bob's long password too");
  auto r = Do("GET", path, "", bob);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("This device belongs to alice"), std::string::npos);
  EXPECT_EQ(r.body.find("confirm this device</button>"), std::string::npos);
  // The page offers no form here, so the token comes from another page of the same session. The
  // 403 below is then about the owner and not about the token.
  const std::string csrf = FormToken(Do("GET", "/ui/devices", "", bob).body);
  EXPECT_EQ(Do("POST", path, "csrf=" + csrf, bob).status, 403);
  EXPECT_EQ((*service_->Devices())[0].owner, "alice");

  auto other = crypto::GenerateEd25519();
  const std::string other_path = "/ui/enroll/" + Enroll(*other, "other").signin_token;
  // Moves the clock by exactly the lifetime of a code, which is the first moment at which it no
  // longer counts.
  now_ = now_.Add(approval::Settings{}.code_ttl);
  EXPECT_EQ(Do("GET", other_path, "", bob).status, 404);
  EXPECT_EQ(Do("POST", other_path, "csrf=" + csrf, bob).status, 404);
}

// With "approve" a confirmation approves the device, so a session signed in
// long ago (a copied cookie) must sign in again first.
TEST_F(EnrollPageTest, ApprovingAtOnceWantsARecentSignIn) {
  // Switches to the setting in which a confirmation also approves the device. The accounts were
  // made in SetUp and are still there.
  MakeApp(config::kSignInApprove);
  const std::string old = LogIn("bob", "bob's long password too");
  const std::string csrf = FormToken(Do("GET", "/ui/devices", "", old).body);
  // One second past the limit: too old to confirm a device, yet the session itself still opens
  // pages.
  now_ = now_.Add(approval::kFreshConfirm + std::chrono::seconds(1));
  auto key = crypto::GenerateEd25519();
  // Enrolled after the clock moved, so the link is new and only the sign-in is old.
  const std::string path = "/ui/enroll/" + Enroll(*key, "laptop").signin_token;
  auto r = Do("GET", path, "", old);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("confirm this device</button>"), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/ui/login?next=/ui/enroll/"), std::string::npos) << r.body;
  // Posted with a valid token although the page showed no button, to prove that the server refuses
  // it and does not rely on hiding the button.
  r = Do("POST", path, "csrf=" + csrf, old);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("sign in again"), std::string::npos);
  EXPECT_EQ(StatusWord((*service_->Devices())[0].status), "pending");

  const std::string fresh = LogIn("bob", "bob's long password too");
  r = Do("GET", path, "", fresh);
  ASSERT_NE(r.body.find("confirm this device</button>"), std::string::npos) << r.body;
  r = Do("POST", path, "csrf=" + FormToken(r.body), fresh);
  ASSERT_EQ(r.status, 200) << r.body;
  // Approved by the confirmation alone; no approver took part.
  EXPECT_EQ(StatusWord((*service_->Devices())[0].status), "approved");
}

}  // namespace
}  // namespace zel::server::web
