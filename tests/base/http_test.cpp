#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/raw_tls_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace zel::http {
namespace {

using namespace std::chrono_literals;
using zel::testing::ConnectProxy;
using zel::testing::LocalServer;
using zel::testing::RawTlsServer;
using zel::testing::ScopedEnv;
using zel::testing::TestPKI;

// Every proxy variable removed for the length of a test.
void UnsetProxies(ScopedEnv& env) {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.Unset(v);
  }
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  int port() const { return socket_.port; }

 private:
  testing::LoopbackSocket socket_ = testing::BindLoopback(0, false);
};

// Runs a program with standard output and error left alone; its exit status.
int RunArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A request for `url` (designated initialisers trip -Wmissing-field-initializers on g++ 12).
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

const TransportError& AsTransport(const Error& e) {
  const auto* te = e.As<TransportError>();
  EXPECT_NE(te, nullptr) << e.Text();
  static const TransportError none;
  return te != nullptr ? *te : none;
}

TEST(Do, SendsHeadersOnEveryRedirectHopAndReportsEveryAnswer) {
  LocalServer s;
  std::mutex mu;
  std::map<std::string, std::size_t> seen;  // path -> count of X-Test headers
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen[req.path] = req.headers.count("X-Test");
  };
  s.server().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("X-Hop", "a");
    res.set_redirect("/b", 302);
  });
  s.server().Get("/b", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("X-Hop", "b");
    res.set_redirect("/c", 307);
  });
  s.server().Get("/c", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("X-Hop", "c");
    res.set_content("done", "text/plain");
  });
  s.Start();

  std::vector<std::pair<int, std::string>> answers;
  Request req;
  req.url = s.URL() + "/a";
  req.headers = {{"X-Test", "1"}};
  req.on_headers = [&](int status, const std::vector<Header>& h) {
    const std::string* hop = FindHeader(h, "x-hop");
    answers.emplace_back(status, hop != nullptr ? *hop : "");
  };
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  ASSERT_NE(FindHeader(r->headers, "X-Hop"), nullptr);
  EXPECT_EQ(*FindHeader(r->headers, "X-Hop"), "c");
  EXPECT_EQ(seen, (std::map<std::string, std::size_t>{{"/a", 1}, {"/b", 1}, {"/c", 1}}));
  EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{302, "a"}, {307, "b"}, {200, "c"}}));
}

TEST(Do, RedirectPolicy) {
  LocalServer s;
  s.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  s.server().Post("/keep", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
  });
  s.Start();

  // Not followed: the redirect answer is the answer.
  Request once = Get(s.URL() + "/loop");
  once.follow_redirects = false;
  auto r = Do(once);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  ASSERT_NE(FindHeader(r->headers, "location"), nullptr);

  // At most 10 hops.
  int hops = 0;
  Request many = Get(s.URL() + "/loop");
  many.on_headers = [&](int, const std::vector<Header>&) { ++hops; };
  auto loop = Do(many);
  ASSERT_FALSE(loop);
  EXPECT_EQ(AsTransport(loop.error()).status, 0);
  EXPECT_EQ(hops, 11);

  // 307 keeps the method and body; no Content-Type is invented.
  Request keep = Get(s.URL() + "/keep");
  keep.method = "POST";
  keep.body = "{\"a\":1}";
  auto post = Do(keep);
  ASSERT_TRUE(post) << post.error().Text();
  EXPECT_EQ(post->body, "POST  {\"a\":1}");
  Request echo = Get(s.URL() + "/echo");
  echo.method = "POST";
  echo.headers = {{"Content-Type", "application/json"}};
  echo.body = "[]";
  auto typed = Do(echo);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->body, "POST application/json []");
}

TEST(Do, TimeLimitCoversWaitingAndReadingTheBody) {
  LocalServer s;
  s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  s.server().Get("/slowbody", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  s.Start();

  for (const char* path : {"/slow", "/slowbody"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    Request req = Get(s.URL() + path);
    req.timeout = 300ms;
    auto r = Do(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    const TransportError& te = AsTransport(r.error());
    EXPECT_TRUE(te.Timeout()) << r.error().Text();
    EXPECT_LT(took, 1200ms);
    // Headers of /slowbody had arrived: the failure is a body read failure.
    EXPECT_EQ(te.status, std::string_view(path) == "/slowbody" ? 200 : 0);
  }
}

TEST(Do, BodyLimitAndStreamingSinkStopReadingWithoutError) {
  LocalServer s;
  const std::string big(200000, 'x');
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.Start();

  Request small = Get(s.URL() + "/big");
  small.max_body = 1000;
  auto limited = Do(small);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_EQ(limited->status, 200);
  EXPECT_EQ(limited->body.size(), 1000u);

  Request whole = Get(s.URL() + "/big");
  whole.max_body = big.size();
  auto exact = Do(whole);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, big);

  std::size_t got = 0;
  Request sink = Get(s.URL() + "/big");
  sink.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return false;
  };
  auto streamed = Do(sink);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, big.size());
  EXPECT_TRUE(streamed->body.empty());
}

TEST(Do, FailuresBeforeAnyAnswer) {
  RefusingPort closed;
  auto refused = Do(Get("http://user:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsTransport(refused.error()).kind, TransportError::Kind::kConnect);
  EXPECT_TRUE(refused.error().Text().starts_with("GET \"http://user:xxxxx@127.0.0.1:")) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("hunter2"), std::string::npos);

  std::atomic<int> hits = 0;
  LocalServer s;
  s.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  s.Start();
  for (const Header& bad : {Header{"X-A", "v\r\nX-Injected: 1"}, Header{"Bad Name", "v"}, Header{"", "v"}}) {
    Request req = Get(s.URL() + "/x");
    req.headers = {bad};
    auto r = Do(req);
    EXPECT_FALSE(r) << bad.name;
  }
  EXPECT_EQ(hits, 0);

  for (const char* url : {"file:///etc/hostname", "", "not a url"}) {
    auto r = Do(Get(url));
    EXPECT_FALSE(r) << url;
  }
}

TEST(Do, AddressesAndHeadersAreExactlyWhatTheCallerWrote) {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<httplib::Headers> headers;
  LocalServer s;
  s.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    targets.push_back(req.target);
    headers.push_back(req.headers);
    res.set_content("ok", "text/plain");
  });
  s.Start();

  // No scheme is guessed: "127.0.0.1:port" is not sent over plain http.
  const std::string bare = "127.0.0.1:" + std::to_string(s.port()) + "/v1/health";
  for (const std::string& url : {bare, "//" + bare, "ftp://" + bare}) {
    SCOPED_TRACE(url);
    auto r = Do(Get(url));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("unsupported protocol scheme"), std::string::npos) << r.error().Text();
  }
  auto bare_error = Do(Get(bare));
  EXPECT_EQ(bare_error.error().Text(),
            "GET \"" + bare + "\": unsupported protocol scheme \"\" (an address begins with http:// or https://)");
  ASSERT_TRUE(Do(Get("HTTP://127.0.0.1:" + std::to_string(s.port()) + "/upper")));

  // Dot segments stay in the path; no User-Agent is added.
  auto r = Do(Get(s.URL() + "/v1/cert/poll/../../v1/x/./y"));
  ASSERT_TRUE(r) << r.error().Text();
  std::lock_guard lock(mu);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], "/v1/cert/poll/../../v1/x/./y");
  EXPECT_EQ(headers[1].count("User-Agent"), 0u);
}

TEST(Do, NeverFollowsARedirectFromHttpsToHttp) {
  TestPKI pki;
  ScopedEnv roots("SSL_CERT_FILE", pki.CAFile());
  std::atomic<int> plain_hits = 0;
  LocalServer plain;
  LocalServer tls(pki.CertFile(), pki.KeyFile());
  plain.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("plain", "text/plain");
  });
  plain.server().Get(
      "/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(tls.URL() + "/down", 302); });
  tls.server().Get("/down",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.URL() + "/x", 302); });
  tls.server().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 301); });
  tls.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  plain.Start();
  tls.Start();

  // Straight from https, and after an http hop that went to https.
  for (const std::string& url : {tls.URL() + "/down", plain.URL() + "/up"}) {
    SCOPED_TRACE(url);
    auto r = Do(Get(url));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("refused a redirect from https to " + plain.URL() + "/x"), std::string::npos)
        << r.error().Text();
  }
  EXPECT_EQ(plain_hits, 0);

  // https to https is followed; so is http to http (RedirectPolicy).
  auto same = Do(Get(tls.URL() + "/same"));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->body, "tls");
}

TEST(Do, ProxyVariablesAsOtherToolsReadThem) {
  TestPKI pki({"gw.zel.test"});
  ScopedEnv env("SSL_CERT_FILE", pki.CAFile());
  UnsetProxies(env);
  LocalServer tls(pki.CertFile(), pki.KeyFile());
  tls.server().Get("/ok",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  tls.Start();
  ConnectProxy proxy(tls.port());
  const std::string port = std::to_string(tls.port());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url;
    bool via_proxy;
  };
  const Case cases[] = {
      {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", proxy.URL()}}, "https://gw.zel.test:443/ok", true},
      {"lower-case https_proxy", {{"https_proxy", proxy.URL()}}, "https://gw.zel.test:443/ok", true},
      {"NO_PROXY", {{"HTTPS_PROXY", proxy.URL()}, {"NO_PROXY", "gw.zel.test"}}, "https://gw.zel.test:443/ok", false},
      {"no_proxy domain",
       {{"https_proxy", proxy.URL()}, {"no_proxy", ".zel.test"}},
       "https://gw.zel.test:443/ok",
       false},
      {"loopback address", {{"HTTPS_PROXY", proxy.URL()}}, "https://127.0.0.1:" + port + "/ok", false},
      {"localhost",
       {{"https_proxy", proxy.URL()}, {"no_proxy", "example.org"}},
       "https://localhost:" + port + "/ok",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv vars;
    for (const auto& [name, value] : c.vars) vars.Set(name, value);
    const std::size_t before = proxy.Targets().size();
    Request req = Get(c.url);
    req.timeout = 5s;
    auto r = Do(req);
    EXPECT_EQ(proxy.Targets().size(), before + (c.via_proxy ? 1 : 0));
    // Reached directly, the made-up name does not resolve.
    if (c.via_proxy || c.url.find("gw.zel.test") == std::string::npos) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "tls");
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST(Do, LoopbackOnlyJudgesTheAddressConnectedNotTheName) {
  ScopedEnv env;
  UnsetProxies(env);
  LocalServer s;
  std::atomic<int> hits{0};
  s.server().Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  // A redirect to a name that resolves elsewhere.
  s.server().Post("/away", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("http://away.zel.test:" + std::to_string(s.port()) + "/hook", 307);
  });
  s.Start();
  const std::string port = std::to_string(s.port());
  // Pinned names: a receiver on this machine, and one that is not (a
  // documentation address; the connection is refused before it is made).
  const std::vector<std::string> pins = {"hooks.zel.test:" + port + ":127.0.0.1",
                                         "elsewhere.zel.test:" + port + ":192.0.2.1",
                                         "away.zel.test:" + port + ":192.0.2.1"};
  auto post = [&](const std::string& url, bool loopback_only) {
    Request req;
    req.method = "POST";
    req.url = url;
    req.body = "{}";
    req.timeout = 5s;
    req.resolve = pins;
    req.require_loopback_peer = loopback_only;
    return Do(req);
  };

  auto here = post("http://hooks.zel.test:" + port + "/hook", true);
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_EQ(here->body, "ok");
  EXPECT_EQ(hits.load(), 1);

  auto elsewhere = post("http://elsewhere.zel.test:" + port + "/hook", true);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(ErrNotLoopbackPeer)) << elsewhere.error().Text();
  EXPECT_EQ(AsTransport(elsewhere.error()).kind, TransportError::Kind::kConnect);

  auto redirected = post("http://hooks.zel.test:" + port + "/away", true);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().Is(ErrNotLoopbackPeer)) << redirected.error().Text();
  EXPECT_EQ(hits.load(), 2);  // /away only

  // A proxy on this machine would pass the address check in the
  // receiver's place: loopback-only exchanges never use one.
  RefusingPort dead_proxy;
  env.Set("all_proxy", "http://127.0.0.1:" + std::to_string(dead_proxy.port()));
  auto direct = post("http://hooks.zel.test:" + port + "/hook", true);
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(hits.load(), 3);
  EXPECT_FALSE(post("http://hooks.zel.test:" + port + "/hook", false));
}

TEST(Do, BoundedHeadersAndABodyOnlyWhenWanted) {
  TestPKI pki;
  ScopedEnv roots("SSL_CERT_FILE", pki.CAFile());
  RawTlsServer endless(pki, [](RawTlsServer::Conn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    while (c.Write(line)) {
    }
  });
  auto r = Do(Get(endless.URL() + "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("answer headers larger than 262144 bytes"), std::string::npos) << r.error().Text();

  // A 404 whose body never comes: want_body says no, so nothing waits for it.
  RawTlsServer stalled(pki, [](RawTlsServer::Conn& c) {
    if (!c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nnot")) return;
    while (!c.Stopping()) std::this_thread::sleep_for(20ms);
  });
  Request req = Get(stalled.URL() + "/");
  req.timeout = 5s;
  std::vector<int> seen;
  req.want_body = [&](int status, const std::vector<Header>&) {
    seen.push_back(status);
    return status == 200;
  };
  auto start = std::chrono::steady_clock::now();
  auto stopped = Do(req);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(stopped->status, 404);
  EXPECT_EQ(stopped->body, "");
  EXPECT_EQ(seen, std::vector<int>{404});
}

TEST(Do, ChecksTlsAgainstRootsFromSslCertFile) {
  auto dir = TempDir::Create("zel-http-test-");
  ASSERT_TRUE(dir);
  std::string cert = dir->Path() + "/cert.pem", key = dir->Path() + "/key.pem";
  int gen =
      RunArgv({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               key, "-out", cert, "-days", "1", "-subj", "/CN=zel test", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(gen, 0);

  LocalServer s(cert, key);
  s.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  s.Start();

  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    auto untrusted = Do(Get(s.URL() + "/ok"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(AsTransport(untrusted.error()).kind, TransportError::Kind::kTls) << untrusted.error().Text();
  }
  {
    ScopedEnv file("SSL_CERT_FILE", cert);
    auto trusted = Do(Get(s.URL() + "/ok"));
    ASSERT_TRUE(trusted) << trusted.error().Text();
    EXPECT_EQ(trusted->body, "tls");
  }
}

TEST(Do, ConcurrentExchanges) {
  LocalServer s;
  s.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  s.Start();
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  // Four at once: cpp-httplib listens with a backlog of 5.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = Do(Get(s.URL() + "/n/" + std::to_string(i)));
      if (r && r->body == std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
}

TEST(ReasonPhrase, StandardPhrasesAndEmptyForUnknown) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(401), "Unauthorized");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(426), "Upgrade Required");
  EXPECT_EQ(ReasonPhrase(299), "");
  EXPECT_EQ(ReasonPhrase(0), "");
}

TEST(FindHeader, CaseInsensitiveFirstValue) {
  std::vector<Header> h = {{"Content-Type", "a"}, {"X-ZEL-Update", "min=1"}, {"x-zel-update", "min=2"}};
  ASSERT_NE(FindHeader(h, "x-zel-UPDATE"), nullptr);
  EXPECT_EQ(*FindHeader(h, "x-zel-UPDATE"), "min=1");
  EXPECT_EQ(FindHeader(h, "X-ZEL-Client"), nullptr);
}

}  // namespace
}  // namespace zel::http
