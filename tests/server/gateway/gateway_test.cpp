// A whole Gateway on a free loopback port, made from a state directory as
// `init` leaves it (SQLite), driven over HTTP: one route table for the API
// and the pages, the version gate around /v1/, the figures by route.

#include "server/gateway/gateway.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "base/fs.h"
#include "base/http.h"
#include "json/reader.h"
#include "protocol/records.h"
#include "server/cmd/state.h"
#include "support/fake_device_key.h"

namespace zel::server::gateway {
namespace {

// Gives each test its own freshly initialised state directory. A test calls Start for a listening
// Gateway in gw_, or Open when it expects a refusal or wants to call Listen itself; Call then
// talks to the running one over real HTTP.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("zel-gateway-");
    ASSERT_TRUE(d) << d.error().Text();
    tmp_.emplace(std::move(*d));
    auto made = cmd::InitState(Dir(), "ed25519");
    ASSERT_TRUE(made) << made.error().Text();
  }

  std::string Dir() const { return tmp_->Path() + "/state"; }

  // The state opened as serve opens it, with `adjust` applied to its
  // configuration.
  Result<std::unique_ptr<Gateway>> Open(const std::function<void(config::Config&)>& adjust = {}, Options options = {}) {
    // The state is read from disk on each call, so an adjustment made for one Gateway does not
    // carry over to the next one opened from the same directory.
    auto st = cmd::OpenState(Dir());
    if (!st) return Fail(st.error());
    auto key = cmd::LoadSigningKey((*st)->paths);
    if (!key) return Fail(key.error());
    cmd::State& s = **st;
    // By now OpenState has already made the service and the issuer, and only the configuration is
    // changed here. The sign-in link test therefore writes its enrollment setting into config.toml
    // before opening.
    if (adjust) adjust(s.config);
    // The parts are moved out because st ends with this function while the Gateway lives on.
    return Gateway::Open({std::move(s.config), s.paths.config, std::move(s.store), std::move(s.issuer),
                          std::move(s.service), std::move(s.accounts), std::move(*key)},
                         std::move(options));
  }

  // Its ASSERTs return from this helper only, not from the test. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, without which they would go on with a null or unbound gw_.
  void Start(const std::function<void(config::Config&)>& adjust = {}, Options options = {}) {
    auto gw = Open(adjust, std::move(options));
    ASSERT_TRUE(gw) << gw.error().Text();
    gw_ = std::move(*gw);
    auto ok = gw_->Listen(http::Options{});
    ASSERT_TRUE(ok) << ok.error().Text();
    ASSERT_GT(gw_->port(), 0);
  }

  // A port of 0 stands for the main listener; tests pass pages_port() or metrics_port() to reach
  // the others. The default client is exactly the minimum version that the version gate test sets.
  zel::http::Response Call(std::string method, std::string path, std::string client = "zel-cli/0.5.0", int port = 0) {
    zel::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port != 0 ? port : gw_->port()) + path;
    req.headers = {{"X-ZEL-Client", client}};
    // Redirects are handed back as they are, so tests can check the 303 and its Location.
    req.follow_redirects = false;
    auto r = zel::http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed exchange is recorded as a test failure and gives an empty response, so the caller
    // can go on without dereferencing an error.
    return r ? *r : zel::http::Response{};
  }

  // A missing header reads as "", the same as an empty one, so comparing with "" is how tests
  // check for absence.
  static std::string Header(const zel::http::Response& r, std::string_view name) {
    const std::string* h = zel::http::FindHeader(r.headers, name);
    return h != nullptr ? *h : "";
  }

  std::optional<TempDir> tmp_;
  // Declared after tmp_ and so destroyed before it: the Gateway is gone before the directory
  // object that its state lives under.
  std::unique_ptr<Gateway> gw_;
};

// The figures checked near the end are exact counts of the calls made before them. Adding,
// dropping or repeating a call above the scrape means changing the matching line in the list.
TEST_F(GatewayTest, ServesTheApiAndThePagesFromOneTableAndCountsByRoute) {
  // Port 0 lets the system pick a free port, which metrics_port() reports once the Gateway
  // listens.
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) { c.metrics.listen = "127.0.0.1:0"; }));
  ASSERT_GT(gw_->metrics_port(), 0);

  auto health = Call("GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(json::Parse(health.body)->Find("status")->AsString(), "ok");
  auto identity = Call("GET", "/v1/gateway/identity");
  EXPECT_EQ(identity.status, 200);
  EXPECT_NE(identity.body.find(gw_->signer().SignerID()), std::string::npos) << identity.body;
  auto wrong = Call("POST", "/v1/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Header(wrong, "Allow"), "GET");
  EXPECT_EQ(Call("GET", "/v1/cert/poll/req_unknown").status, 404);
  // The poll route needs an id after the slash. Without one the path matches no route and is
  // counted under "other", together with /nothing below, which makes the 2 expected there.
  EXPECT_EQ(Call("GET", "/v1/cert/poll/").status, 404);
  EXPECT_EQ(Call("GET", "/nothing").status, 404);
  // The pages, with their own headers.
  auto home = Call("GET", "/ui/");
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(Header(home, "Location"), "/ui/login");
  auto login = Call("GET", "/ui/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(Header(login, "Content-Security-Policy"), "");
  EXPECT_EQ(Call("GET", "/").status, 303);
  EXPECT_EQ(Call("PUT", "/ui/login").status, 405);
  EXPECT_EQ(Call("GET", "/ui/nope").status, 303);

  auto m = Call("GET", "/metrics", "", gw_->metrics_port());
  EXPECT_EQ(m.status, 200);
  for (const char* want : {
           "{endpoint=\"/v1/health\",method=\"GET\",code=\"2xx\"} 1\n",
           "{endpoint=\"/v1/health\",method=\"POST\",code=\"4xx\"} 1\n",
           "{endpoint=\"/v1/gateway/identity\",method=\"GET\",code=\"2xx\"} 1\n",
           "{endpoint=\"/v1/cert/poll/*\",method=\"GET\",code=\"4xx\"} 1\n",
           "{endpoint=\"other\",method=\"GET\",code=\"4xx\"} 2\n",
           // Each page under its own route, a path's other methods included.
           "{endpoint=\"/ui/\",method=\"GET\",code=\"3xx\"} 1\n",
           "{endpoint=\"/\",method=\"GET\",code=\"3xx\"} 1\n",
           "{endpoint=\"/ui/login\",method=\"GET\",code=\"2xx\"} 1\n",
           "{endpoint=\"/ui/login\",method=\"PUT\",code=\"4xx\"} 1\n",
           "{endpoint=\"/ui/*\",method=\"GET\",code=\"3xx\"} 1\n",
           "zel_gateway_requests_pending 0\n",
           "zel_gateway_database_up 1\n",
       }) {
    // The metric's name is left out of the request lines, but each ends in its value and a
    // newline, so a count of 10 does not pass for 1.
    EXPECT_NE(m.body.find(want), std::string::npos) << want << "\nin:\n" << m.body;
  }
  // The figures' listener serves the figures alone.
  EXPECT_EQ(Call("POST", "/metrics", "", gw_->metrics_port()).status, 405);
  EXPECT_EQ(Call("GET", "/v1/health", "zel-cli/0.5.0", gw_->metrics_port()).status, 404);

  // The port is kept before stopping, for the request that must fail afterwards.
  const int port = gw_->port();
  gw_->Stop(std::chrono::seconds(1));
  // A second Stop has to be harmless.
  gw_->Stop(std::chrono::seconds(1));
  zel::http::Request after;
  after.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/health";
  // Bounds the wait in case something still accepts the connection but does not answer.
  after.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(zel::http::Do(after));
}

// Two settings are at work: min_version decides who is refused, announce_version is what the
// header tells. A 0.4.9 client is below 0.5.0 and gets 426, yet the header says min=0.6.0.
TEST_F(GatewayTest, TheVersionGateCoversAllOfV1AndNotThePages) {
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) {
    c.clients.min_version = "0.5.0";
    c.clients.announce_version = "0.6.0";
  }));
  // The last path has no route. An old client gets 426 there and not 404, so the gate comes before
  // the route lookup.
  for (const char* path : {"/v1/health", "/v1/servers", "/v1/no-such-thing"}) {
    SCOPED_TRACE(path);
    auto old = Call("GET", path, "zel-cli/0.4.9");
    EXPECT_EQ(old.status, 426);
    EXPECT_EQ(Header(old, "X-ZEL-Update"), "min=0.6.0");
  }
  // Client 0.5.0 meets the minimum and passes the gate, so the missing route shows as 404. The
  // header is still sent, since the announcement also reaches clients that are let through.
  auto current = Call("GET", "/v1/no-such-thing");
  EXPECT_EQ(current.status, 404);
  EXPECT_EQ(Header(current, "X-ZEL-Update"), "min=0.6.0");
  auto page = Call("GET", "/ui/login", "zel-cli/0.4.9");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "X-ZEL-Update"), "");
}

// With the pages off, the paths that otherwise redirect give a plain 404, while the API is
// unaffected.
TEST_F(GatewayTest, WithoutThePagesTheirPathsAreUnknown) {
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) { c.web.enabled = false; }));
  EXPECT_EQ(Call("GET", "/ui/").status, 404);
  EXPECT_EQ(Call("GET", "/").status, 404);
  EXPECT_EQ(Call("GET", "/v1/health").status, 200);
}

// Either listener can be firewalled apart: each serves its own routes only.
TEST_F(GatewayTest, ThePagesCanHaveAListenerOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) {
    c.web.listen = "127.0.0.1:0";
    c.metrics.listen = "127.0.0.1:0";
  }));
  const int pages = gw_->pages_port();
  ASSERT_GT(pages, 0);
  ASSERT_NE(pages, gw_->port());
  EXPECT_EQ(Call("GET", "/ui/login", "", pages).status, 200);
  EXPECT_EQ(Call("GET", "/", "", pages).status, 303);
  EXPECT_EQ(Call("GET", "/v1/health", "zel-cli/0.5.0", pages).status, 404);
  EXPECT_EQ(Call("GET", "/v1/health").status, 200);
  // The pages have left the main listener; they are not served on both.
  EXPECT_EQ(Call("GET", "/ui/login").status, 404);
  // Both are counted.
  auto m = Call("GET", "/metrics", "", gw_->metrics_port());
  EXPECT_NE(m.body.find("{endpoint=\"/ui/login\",method=\"GET\",code=\"2xx\"} 1\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("{endpoint=\"/v1/health\",method=\"GET\",code=\"2xx\"} 1\n"), std::string::npos) << m.body;

  // Plain HTTP off loopback only where it is allowed (behind a TLS proxy).
  auto exposed = Open([](config::Config& c) { c.web.listen = "192.0.2.1:0"; });
  // Opening succeeds, since the address is only judged in Listen. The refusal must also leave the
  // main listener unbound, hence the port of 0.
  ASSERT_TRUE(exposed);
  EXPECT_FALSE((*exposed)->Listen(http::Options{}));
  EXPECT_EQ((*exposed)->port(), 0);
}

// Behind the TLS proxy the pages are still served over TLS as the browser
// sees them; only a plain loopback listener without a public address is
// taken as the browser's own plain HTTP.
TEST_F(GatewayTest, PagesActAsServedOverTlsBehindAProxy) {
  struct Case {
    const char* name;
    std::string public_url, host;
    // The one expectation behind all three checks below: the cookie prefix, its Secure attribute
    // and the Strict-Transport-Security header are present together or absent together.
    bool secure;
  };
  const Case cases[] = {
      {"loopback, no public address", "", "127.0.0.1", false},
      {"public address", "https://zel.example.com", "127.0.0.1", true},
      {"listener off loopback", "", "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's Gateway goes first, so two never run on the same state directory here.
    gw_.reset();
    // The listener itself stays on loopback; `host` is what serve was given.
    ASSERT_NO_FATAL_FAILURE(Start([&](config::Config& cfg) { cfg.web.public_url = c.public_url; }, {.host = c.host}));
    auto login = Call("GET", "/ui/login");
    ASSERT_EQ(login.status, 200);
    const std::string cookie = Header(login, "Set-Cookie");
    // Browsers accept a "__Host-" cookie only with Secure and from a secure origin. Using the
    // prefix on plain HTTP would lose the cookie, and with it the sign-in.
    EXPECT_EQ(cookie.starts_with("__Host-"), c.secure) << cookie;
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    EXPECT_EQ(Header(login, "Strict-Transport-Security").empty(), !c.secure);
  }
}

// A pending device's sign-in link leads to where people open the pages:
// the public address, else the listener that serves them; nowhere when
// there are none.
TEST_F(GatewayTest, TheSignInLinkLeadsToThePages) {
  const std::string config = Dir() + "/config.toml";
  auto text = ReadFile(config);
  ASSERT_TRUE(text);
  const auto at = text->find("[enrollment]\n");
  ASSERT_NE(at, std::string::npos);
  // The offset 13 is the length of "[enrollment]" plus its newline, so the new line lands directly
  // under the header and belongs to that table. The insert changes text in place and returns it
  // for writing.
  ASSERT_TRUE(WriteFile(config, text->insert(at + 13, "sign_in = \"wait\"\n"), 0600));
  // Enrols a device with a new key on each call and returns the link from the answer. It reads gw_
  // when called, so the same lambda serves each Gateway started below.
  auto link = [&] {
    zel::testing::FakeDeviceKey k;
    protocol::EnrollRequest r;
    r.OSType = "linux";
    r.DeviceID = k.id();
    r.Name = r.Hostname = "laptop";
    r.PublicKey = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    r.KeyType = "ed25519";
    r.KeySource = "software";
    EXPECT_TRUE(protocol::SignEnrollRequest(r, Time::Now(), [&](auto t) -> Result<Bytes> { return k.Sign(t); }));
    zel::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(gw_->port()) + "/v1/devices/enroll";
    req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
    req.body = protocol::EncodeEnrollRequest(r);
    auto answer = zel::http::Do(req);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().Text());
    // Without an answer the link is empty, so the prefix checks fail instead of an error being
    // dereferenced.
    return answer ? protocol::DecodeEnrollAnswer(answer->body).SigninURL : "";
  };
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) { c.web.public_url = "https://zel.example.com"; }));
  EXPECT_TRUE(link().starts_with("https://zel.example.com/ui/enroll/"));
  gw_.reset();
  ASSERT_NO_FATAL_FAILURE(Start());
  // With no public address and no separate pages listener, the link uses the main port.
  EXPECT_TRUE(link().starts_with("http://127.0.0.1:" + std::to_string(gw_->port()) + "/ui/enroll/"));
  gw_.reset();
  ASSERT_NO_FATAL_FAILURE(Start([](config::Config& c) { c.web.listen = "127.0.0.1:0"; }));
  const std::string own = link();
  EXPECT_TRUE(own.starts_with("http://127.0.0.1:" + std::to_string(gw_->pages_port()) + "/ui/enroll/")) << own;
  // Cuts the scheme, host and port off, leaving the path from "/ui/" on, and asks the pages
  // listener for it. Call sends no cookie, and the 303 shows that the path has a route there.
  EXPECT_EQ(Call("GET", own.substr(own.find("/ui/")), "", gw_->pages_port()).status, 303);
}

TEST_F(GatewayTest, RefusesToOpenOrListenWhereTheConfigurationCannotBeMet) {
  const char* env = "ZEL_GATEWAY_TEST_WEBHOOK_SECRET";
  ::unsetenv(env);
  // Adds one webhook whose secret comes from the environment. Both calls to Open start from the
  // configuration on disk, so the second does not see the webhook twice.
  auto webhook = [env](config::Config& c) {
    config::Webhook w;
    w.url = "http://127.0.0.1:9/hook";
    w.secret_env = env;
    c.webhooks.push_back(w);
  };
  // The variable is unset, and that alone makes Open fail, before anything listens.
  EXPECT_FALSE(Open(webhook));
  ::setenv(env, "s3cret", 1);
  // The variable is set just around Open and removed before the ASSERT, so a failure here does not
  // leave it behind for later tests.
  auto opened = Open(webhook);
  ::unsetenv(env);
  ASSERT_TRUE(opened) << opened.error().Text();
  (*opened)->Tick();  // nothing left to send; the sweep finds nothing due

  auto exposed = Open([](config::Config& c) { c.metrics.listen = "192.0.2.1:9464"; });
  ASSERT_TRUE(exposed);
  EXPECT_FALSE((*exposed)->Listen(http::Options{}));
  EXPECT_EQ((*exposed)->port(), 0);  // the main listener never started
}

TEST_F(GatewayTest, AnIdentityProvidersSecretMustBeOwnerOnlyAndItIsOfferedOnceListening) {
  const std::string secret = tmp_->Path() + "/oidc.secret";
  // Mode 0644 lets others read the file, which is what the first Open must refuse.
  ASSERT_TRUE(WriteFile(secret, "client-s3cret\n", 0644));
  auto provider = [&](config::Config& c) {
    config::IdentityProvider p;
    // The line the provider would have in the configuration file; it comes back as ":7:" in the
    // error checked below.
    p.line = 7;
    p.name = "corp";
    p.display_name = "Corp";
    p.issuer = "http://127.0.0.1:9";  // nothing answers there
    p.client_id = "zel";
    p.client_secret_file = secret;
    c.identity_providers.push_back(p);
  };
  auto open = Open(provider);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Text().find(":7: identity provider client secret: "), std::string::npos);
  EXPECT_NE(open.error().Text().find("chmod 600"), std::string::npos);
  // The message may name the file and the remedy, but must not quote the secret itself.
  EXPECT_EQ(open.error().Text().find("s3cret"), std::string::npos);

  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // With nothing changed but the file's mode, the same provider is accepted. Start succeeds
  // although the issuer does not answer, so an unreachable provider does not keep the Gateway from
  // starting.
  ASSERT_NO_FATAL_FAILURE(Start(provider));
  auto login = Call("GET", "/ui/login");
  EXPECT_NE(login.body.find("href=\"/ui/login/oidc/corp\""), std::string::npos);
  // The provider cannot be reached: the start says so, and keeps nothing.
  auto start = Call("GET", "/ui/login/oidc/corp");
  // The failure shows only when someone begins a sign-in, as a 502 with no Location, so the
  // browser is not sent anywhere.
  EXPECT_EQ(start.status, 502);
  EXPECT_TRUE(Header(start, "Location").empty());
}

}  // namespace
}  // namespace zel::server::gateway
