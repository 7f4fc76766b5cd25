// The Gateway client against real HTTP: cpp-httplib servers for answers the
// development Gateway would not give, the development Gateway for the rest.

#include "client/gateway/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "client/gateway/identity.h"
#include "json/writer.h"
#include "protocol/canonical.h"
#include "support/devgw.h"
#include "support/http_server.h"

namespace zel::gateway {
namespace {

using namespace std::chrono_literals;
using zel::testing::DevGateway;
using zel::testing::LocalServer;

// Answers every GET with the same status, body and headers, and remembers
// the paths asked for.
class FixedServer {
 public:
  // The handler is registered before Start, and status, body and headers are captured by copy,
  // because it goes on answering after the constructor's arguments are gone.
  FixedServer(int status, std::string body, std::vector<http::Header> headers = {}) {
    s_.server().Get(R"(.*)", [=, this](const httplib::Request& req, httplib::Response& res) {
      {
        // Requests are handled on the server's side while the test runs on its own thread, so both
        // the handler and Paths take this lock.
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
      }
      res.status = status;
      for (const auto& h : headers) res.set_header(h.name, h.value);
      // The content type follows from the first character of the body: "<html>" is sent as
      // text/html, anything else, the empty body included, as application/json.
      res.set_content(body, body.starts_with("<") ? "text/html" : "application/json");
    });
    s_.Start();
  }
  std::string URL() const { return s_.URL(); }
  // Returns a copy made under the lock, so the caller can compare it while further requests come
  // in.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  LocalServer s_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// A base address nobody listens on.
std::string DeadURL() {
  // The server really listens for a moment, which yields a well-formed local address with a real
  // port. The string is built before s is destroyed, so the caller gets the address and a closed
  // port.
  LocalServer s;
  s.Start();
  return s.URL();  // closed when s goes away
}

// Restores the identity and captures the update notice.
class ClientTest : public ::testing::Test {
 protected:
  // The identity and the notice output are set through free functions and outlive a single test,
  // so they are put into a known state here and put back in TearDown.
  void SetUp() override {
    saved_ = ClientIdentity();
    // The expected texts depend on this value: "zel-cli/0.5.0" appears in them as "zel-cli
    // (0.5.0)". A test that changes the identity can't use UpdateText for its answers.
    ASSERT_TRUE(SetClientIdentity("zel-cli/0.5.0"));
    notices_ = std::tmpfile();
    SetUpdateNoticeOutput(notices_);
    ResetUpdateNoticeForTesting();
  }
  void TearDown() override {
    // The output is detached before the file is closed, so that no notice can be written to a
    // closed stream.
    SetUpdateNoticeOutput(nullptr);
    std::fclose(notices_);
    ResetUpdateNoticeForTesting();
    // A test may have installed a sink of its own; dropping it here keeps it from affecting the
    // tests that follow.
    log::SetSink(nullptr);
    EXPECT_TRUE(SetClientIdentity(saved_));
  }
  // Reads the whole file from its start each time, so it returns everything written since the file
  // was opened, not just what is new since the last call. The flush comes first because switching
  // a stream from writing to reading needs one or a reposition.
  std::string Notices() {
    std::fflush(notices_);
    std::rewind(notices_);
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, notices_)) > 0;) text.append(buf, n);
    return text;
  }
  // Builds the text expected for a 426 answer. The caller passes the whole phrase after
  // "requires", either "version 0.6.0 or newer" or "a newer version", since the wording depends on
  // whether the answer named a version.
  static std::string UpdateText(const char* requirement) {
    return std::string("this zel-cli (0.5.0) is too old: your gateway requires ") + requirement +
           ". Update: " ZEL_DOWNLOADS_URL;
  }

  std::string saved_;
  std::FILE* notices_ = nullptr;
};

// The cases fix an order of choices: a usable error member wins and stands alone; otherwise a
// short one-line plain body follows "status N: "; otherwise just "status N" is left. A JSON object
// without a usable error member isn't shown as plain text, while a JSON array is.
TEST(ErrorMessage, ShortTextForFailureAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // The limit for plain text is inclusive: 200 bytes are shown in full, 201 are dropped entirely
  // rather than cut. Trimming comes before the one-line check, so "\n  upstream down \t\n" still
  // counts as one line, while "two\nlines" doesn't.
  const Case cases[] = {
      {"error member trimmed", "{\"error\":\"  no such device \\n\"}", 404, "no such device"},
      {"plain one line", "bad gateway today", 502, "status 502: bad gateway today"},
      {"plain trimmed", "\n  upstream down \t\n", 502, "status 502: upstream down"},
      {"html", "<html><body>502</body></html>", 502, "status 502"},
      {"201 bytes", std::string(201, 'x'), 502, "status 502"},
      {"200 bytes", std::string(200, 'x'), 502, "status 502: " + std::string(200, 'x')},
      {"line break inside", "two\nlines", 502, "status 502"},
      {"empty", "", 502, "status 502"},
      {"error is a number", "{\"error\":5}", 400, "status 400"},
      {"no error member", "{\"message\":\"x\"}", 400, "status 400"},
      {"blank error member", "{\"error\":\"   \"}", 400, "status 400"},
      {"error member in other case", "{\"ERROR\":\"denied\"}", 403, "denied"},
      {"json array", "[\"x\"]", 400, "status 400: [\"x\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorMessage(c.body, c.status), c.want);
  }
}

// For 426 the error member "old" is ignored in favour of min_version. A body that names no
// version, such as HTML, still gives the update text, with the general phrase in place of the
// number.
TEST_F(ClientTest, ErrorMessageFor426IsTheUpdateRequiredText) {
  EXPECT_EQ(ErrorMessage(R"({"min_version":"0.6.0","error":"old"})", 426), UpdateText("version 0.6.0 or newer"));
  EXPECT_EQ(ErrorMessage("<html/>", 426), UpdateText("a newer version"));
}

// The base address is neither cleaned nor normalised: with a trailing slash the path requested
// becomes "//v1/health". A change that joins addresses more cleverly would alter the second entry.
TEST_F(ClientTest, HealthAppendsThePathToTheBaseAddressAsGiven) {
  FixedServer s(200, R"({"status":"ok"})");
  Client plain = NewClient(s.URL());
  Client slash = NewClient(s.URL() + "/");
  EXPECT_EQ(slash.BaseURL(), s.URL() + "/");
  ASSERT_TRUE(plain.Health());
  ASSERT_TRUE(slash.Health());
  EXPECT_EQ(s.Paths(), (std::vector<std::string>{"/v1/health", "//v1/health"}));
}

// Health judges neither the status nor the type of the body: a 500 answer with an object succeeds
// and returns that object, and a body that isn't an object gives an empty one. Callers have to
// look at the members, because success here only means that an answer came.
TEST_F(ClientTest, HealthReturnsTheBodyObjectWhateverTheStatus) {
  FixedServer failing(500, R"({"db":"down"})");
  auto h = NewClient(failing.URL()).Health();
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ(h->at("db").AsString(), "down");

  FixedServer html(200, "<html><body>hello</body></html>");
  auto empty = NewClient(html.URL()).Health();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
}

// All four calls show the same update text, but just Health returns an error that matches
// ErrUpdateRequired. The others put the text behind their own prefix and leave the type out, so
// code that tests for ErrUpdateRequired must do so on a Health result.
TEST_F(ClientTest, OnlyHealthTurns426IntoUpdateRequired) {
  FixedServer s(426, R"({"min_version":"0.6.0"})");
  Client c = NewClient(s.URL());

  auto h = c.Health();
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrUpdateRequired));
  EXPECT_EQ(h.error().Text(), UpdateText("version 0.6.0 or newer"));

  auto servers = c.ListServers("k");
  ASSERT_FALSE(servers);
  EXPECT_FALSE(servers.error().Is(ErrUpdateRequired));
  // The part in brackets is the standard reason phrase for status 426; the rest is what
  // ErrorMessage makes of the body.
  EXPECT_EQ(servers.error().Text(), "list servers (Upgrade Required): " + UpdateText("version 0.6.0 or newer"));

  auto id = c.FetchGatewayIdentity();
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().Is(ErrUpdateRequired));
  EXPECT_EQ(id.error().Text(), "identity endpoint: " + UpdateText("version 0.6.0 or newer"));

  auto poll = c.PollCert("r1");
  ASSERT_FALSE(poll);
  EXPECT_FALSE(poll.error().Is(ErrUpdateRequired));
  EXPECT_EQ(poll.error().Text(), "poll cert: " + UpdateText("version 0.6.0 or newer"));
}

// With nobody listening, each call fails before any answer exists. The texts gain a prefix that
// names the step, yet where the type is checked the TransportError can still be reached through
// the wrapping with As.
TEST_F(ClientTest, TransportErrorsKeepTheirType) {
  Client c = NewClient(DeadURL());
  auto h = c.Health();
  ASSERT_FALSE(h);
  ASSERT_NE(h.error().As<http::TransportError>(), nullptr);
  // Health adds no prefix of its own: the text starts directly with the method of the failed
  // request.
  EXPECT_TRUE(h.error().Text().starts_with("GET \"")) << "unwrapped: " << h.error().Text();

  auto s = c.ListServers("k");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("list servers: GET")) << s.error().Text();
  EXPECT_NE(s.error().As<http::TransportError>(), nullptr);

  auto id = c.FetchGatewayIdentity();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("fetch identity: ")) << id.error().Text();

  auto req = c.RequestCert(protocol::CertRequestMsg{});
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().Text().starts_with("cert request: POST")) << req.error().Text();
  // RequestError carries the status of an answer, so a request that never got one must not produce
  // it. Callers can use this to tell a refusal from a failed connection.
  EXPECT_EQ(req.error().As<RequestError>(), nullptr);

  auto poll = c.PollCert("abc");
  ASSERT_FALSE(poll);
  EXPECT_TRUE(poll.error().Text().starts_with("poll cert: GET")) << poll.error().Text();
}

TEST_F(ClientTest, HealthReadsAtMostOneMebibyte) {
  // A body that never ends: without the limit this would run into the time limit.
  LocalServer s;
  s.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      // Sixteen of these 64 KiB chunks make up 1 MiB. Spaces are legal before a JSON value but
      // form none, so the part that was read holds no object and Health returns an empty one.
      static const std::string chunk(64 * 1024, ' ');
      // The result of the write is passed on, so the provider stops once the client has closed the
      // connection; otherwise it would go on for ever.
      return sink.write(chunk.data(), chunk.size());
    });
  });
  s.Start();
  Client c = NewClient(s.URL());
  c.SetTimeout(20s);
  auto start = std::chrono::steady_clock::now();
  auto h = c.Health();
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->empty());
  // Half the client's time limit: finishing below it shows that the size limit ended the read, not
  // the 20 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, OneClientHeaderOnEveryRequestAndRedirectHop) {
  // The rule applies once, so the first health request is redirected and the request that follows
  // it gets the ordinary answer.
  DevGateway gw({"--fault", "redirect,path=/v1/health,times=1"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  // Set to something other than the fixture's value, so that the log shows the identity in force
  // when the request is sent.
  ASSERT_TRUE(SetClientIdentity("ci-runner/7"));

  // Through the transport with a header the caller set already.
  clientHeaderTransport t;
  http::Request req;
  req.url = gw.URL() + "/v1/health";
  // Two spellings of the same header, since header names ignore case. Both must be replaced;
  // removing only an exact match would leave a second value in the log.
  req.headers = {{"x-zel-client", "someone/else"}, {"X-ZEL-Client", "twice/2"}};
  auto r = t.RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(req.headers.size(), 2u);  // the caller's request is left alone

  Client c = NewClient(gw.URL());
  ASSERT_TRUE(c.ListServers("abc"));

  auto log = gw.RequestLog();
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_EQ(log->size(), 3u);  // the redirect, the hop it led to, the server list
  for (const auto& e : *log) {
    SCOPED_TRACE(e.path);
    // Comparing the whole list checks the count as well as the value: a header added next to an
    // existing one, or added again on the redirect hop, would show up as a second element.
    EXPECT_EQ(e.x_zel_client, std::vector<std::string>{"ci-runner/7"});
  }
  EXPECT_EQ(log->back().x_device_key_id, "abc");
}

TEST_F(ClientTest, UpdateAnnouncementsOnAnyAnswerReachTheNotice) {
  // The announcement comes on a redirect answer only.
  LocalServer s;
  s.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    // The redirect and the final answer announce different versions, so the text of the notice
    // tells which of them was used.
    res.set_header("X-ZEL-Update", "min=0.6.0; deadline=2026-11-01");
    res.set_redirect("/v1/real-health", 302);
  });
  s.server().Get("/v1/real-health", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-ZEL-Update", "min=0.7.0");
    res.status = 500;
    res.set_content("{}", "application/json");
  });
  s.Start();
  Client c = NewClient(s.URL());
  ASSERT_TRUE(c.Health());
  // The second call meets both announcements again. The exact comparison below then proves that
  // one notice is printed, from the first announcement seen, and that neither 0.7.0 nor a repeat
  // adds another.
  ASSERT_TRUE(c.Health());
  EXPECT_EQ(Notices(),
            "warning: this zel-cli (0.5.0) is older than version 0.6.0, which your gateway will require after "
            "2026-11-01.\n         Update: " ZEL_DOWNLOADS_URL "\n");

  // A 500 answer counts too.
  ResetUpdateNoticeForTesting();
  std::fclose(notices_);
  // Notices reads from the beginning, so a new file keeps the first notice out of the second
  // check. TearDown closes whichever file notices_ holds by then.
  notices_ = std::tmpfile();
  SetUpdateNoticeOutput(notices_);
  // Both rules match the same path and act on the same answer: one sets the status and body, the
  // other adds the announcement. It names no deadline, which is why the notice says "soon" instead
  // of a date.
  DevGateway gw({"--fault", "status,status=500,path=/v1/servers,body={\"error\":\"boom\"}", "--fault",
                 "update,path=/v1/servers,value=min=0.9.1"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  auto list = NewClient(gw.URL()).ListServers("k");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "list servers (Internal Server Error): boom");
  EXPECT_NE(Notices().find("older than version 0.9.1, which your gateway will require soon."), std::string::npos);
}

// Covers the three ways a list can go wrong besides the good one: a refusal by status, a body that
// arrives but doesn't decode, and a body that breaks off. Each has its own prefix.
TEST_F(ClientTest, ListServers) {
  DevGateway gw({"--server", "db1=222,22", "--server", "web=2222"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  auto list = NewClient(gw.URL()).ListServers("0123");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Hostname, "db1");
  // The order given is kept, 222 before 22; the ports are not sorted.
  EXPECT_EQ((*list)[0].Ports, (std::vector<std::int64_t>{222, 22}));
  EXPECT_EQ((*list)[1].Hostname, "web");
  EXPECT_EQ((*list)[1].Port, 2222);

  // A null list counts as an empty one, not as a decoding failure.
  FixedServer empty(200, R"({"servers":null})");
  auto none = NewClient(empty.URL()).ListServers("k");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  struct Case {
    int status;
    std::string body;
    std::string want_prefix;
  };
  // Status 599 has no standard reason phrase, so the brackets stay empty and the text falls back
  // to "status 599". A port of 22.5 fails the decoding of the whole list instead of being rounded.
  const Case cases[] = {
      {404, R"({"error":"no such device"})", "list servers (Not Found): no such device"},
      {599, "", "list servers (): status 599"},
      {200, R"({"servers":[{"hostname":"a","port":22.5}]})", "decode server list: "},
      {200, "<html></html>", "decode server list: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FixedServer s(c.status, c.body);
    auto r = NewClient(s.URL()).ListServers("k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << r.error().Text();
  }

  // A truncated answer fails while it is being read, before decoding starts, hence "read server
  // list: " and not "decode server list: ".
  ASSERT_TRUE(gw.AddFault("truncate,path=/v1/servers,times=1"));
  auto cut = NewClient(gw.URL()).ListServers("k");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("read server list: ")) << cut.error().Text();
}

TEST_F(ClientTest, TimeLimitStaysRecognisableThroughWrapping) {
  // The rule has neither a path nor a count, so it delays both calls below. The delay of 1500 ms
  // is well above the client's limit of 200 ms.
  DevGateway gw({"--fault", "delay,ms=1500"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Client c = NewClient(gw.URL());
  c.SetTimeout(200ms);
  auto r = c.ListServers("k");
  ASSERT_FALSE(r);
  const auto* te = r.error().As<http::TransportError>();
  ASSERT_NE(te, nullptr) << r.error().Text();
  // Callers need Timeout() to tell a slow Gateway from an unreachable one, so the wrapped error
  // must still give access to the TransportError itself and not just to its text.
  EXPECT_TRUE(te->Timeout());
  auto p = c.PollCert("x");
  ASSERT_FALSE(p);
  ASSERT_NE(p.error().As<http::TransportError>(), nullptr);
  EXPECT_TRUE(p.error().As<http::TransportError>()->Timeout());
}

// The signer id is the SHA-256 of the public key in hex, 32 bytes as 64 characters. Both key types
// run through the same check, so the id computed by the verifier must agree with the one
// announced.
TEST_F(ClientTest, FetchGatewayIdentityChecksTheSignerAgainstTheKey) {
  for (const char* type : {"ed25519", "p256"}) {
    SCOPED_TRACE(type);
    DevGateway gw({"--sign-key-type", type});
    ASSERT_TRUE(gw.Running()) << gw.StartError();
    auto id = NewClient(gw.URL()).FetchGatewayIdentity();
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->SignerID.size(), 64u);
    EXPECT_EQ(id->Verifier.KeyID(), id->SignerID);
    EXPECT_EQ(id->Verifier.Type(), type);
  }
}

TEST_F(ClientTest, FetchGatewayIdentityFailures) {
  DevGateway gw;
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  auto good = NewClient(gw.URL()).FetchGatewayIdentity();
  ASSERT_TRUE(good) << good.error().Text();
  // The id of the same key in upper case. The comparison is exact, so a signer id that differs
  // only in the case of its letters is refused as a mismatch.
  std::string upper = good->SignerID;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* fault;  // a fault rule without path and times; a body comes last
    std::string want;   // whole text, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"identity-uppercase", "gateway identity mismatch: fp(public_key)=" + good->SignerID + " != signer_id=" + upper},
      {"identity-bad-key", "invalid Ed25519 pubkey size 33"},
      {"nonjson", "decode identity: "},
      {"empty", "decode identity: "},
      {"html,status=502", "identity endpoint: status 502"},
      {"status,status=404,path=/v1/gateway/identity,times=1,body={\"error\":\"not here\"}",
       "identity endpoint: not here"},
      {"truncate", "decode identity: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string spec = c.fault;
    // A rule with a body brings its own path and count, and nothing may follow the body. The
    // others get both here. With times=1 each rule is used up by one fetch, so a case meets only
    // its own fault.
    if (spec.find("body=") == std::string::npos) spec += ",path=/v1/gateway/identity,times=1";
    ASSERT_TRUE(gw.AddFault(spec));
    auto r = NewClient(gw.URL()).FetchGatewayIdentity();
    ASSERT_FALSE(r);
    // The rest of a decoding error depends on the parser, so these cases check only the beginning.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  ASSERT_TRUE(gw.AddFault("identity-mismatch,times=1"));
  auto mismatch = NewClient(gw.URL()).FetchGatewayIdentity();
  ASSERT_FALSE(mismatch);
  // The announced id isn't known to the test, so the check stops right before it.
  EXPECT_TRUE(mismatch.error().Text().starts_with("gateway identity mismatch: fp(public_key)=" + good->SignerID +
                                                  " != signer_id="))
      << mismatch.error().Text();

  // Only the first JSON value is read.
  FixedServer trailing(200, R"({"signer_id":")" + good->SignerID + R"(","public_key":")" + Base64Encode(AsBytes("")) +
                                R"(","key_type":"ed25519"} trailing <html>)");
  auto first = NewClient(trailing.URL()).FetchGatewayIdentity();
  ASSERT_FALSE(first);
  // An error about the key size, not "decode identity: ", shows that the object was decoded
  // despite the text behind it. It also shows that the size is checked before the fingerprint,
  // which could not match here.
  EXPECT_EQ(first.error().Text(), "invalid Ed25519 pubkey size 0");
}

// Answers every request, GET or POST, with a JSON text that never ends.
class EndlessServer {
 public:
  EndlessServer() {
    auto endless = [](const httplib::Request& req, httplib::Response& res) {
      // POST gets 202, the status that the certificate request takes as accepted, so the client
      // goes on to read the body instead of turning the status into an error.
      res.status = req.method == "POST" ? 202 : 200;
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        // Built once and shared by all requests: 16384 times "1," gives 32768 bytes, so 32 pieces
        // reach 1 MiB.
        static const std::string piece = [] {
          std::string p;
          for (int i = 0; i < 16384; ++i) p += "1,";
          return p;
        }();
        // The opening of the object is sent once, at offset 0; later calls only add array
        // elements. The text so far could always continue as valid JSON, so a parser alone finds
        // no reason to stop.
        if (offset == 0 && !sink.write("{\"a\":[", 6)) return false;
        return sink.write(piece.data(), piece.size());
      });
    };
    s_.server().Get(R"(.*)", endless);
    s_.server().Post(R"(.*)", endless);
    s_.Start();
  }
  std::string URL() const { return s_.URL(); }

 private:
  LocalServer s_;
};

// The calls react to the limit differently: the four that need a full answer fail with an error
// that names the limit, while Health ignores the rest and returns an empty object.
TEST_F(ClientTest, EveryAnswerIsReadUnderOneMebibyte) {
  EndlessServer endless;
  Client c = NewClient(endless.URL());
  c.SetTimeout(20s);
  const std::string cut = "answer larger than 1 MiB (1048576 bytes)";
  // One clock for all five calls: together they must stay below half of a single call's time
  // limit, so none of them can have ended by timeout.
  auto start = std::chrono::steady_clock::now();

  auto servers = c.ListServers("k");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().Text(), "read server list: " + cut);
  EXPECT_TRUE(servers.error().Is(ErrAnswerTooLarge));
  // The identity is one short object: its limit is far smaller.
  auto id = c.FetchGatewayIdentity();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "decode identity: identity answer larger than 16 KiB (16384 bytes)");
  EXPECT_TRUE(id.error().Is(ErrIdentityTooLarge));
  auto req = c.RequestCert(protocol::CertRequestMsg{});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Text(), "read response: " + cut);
  auto poll = c.PollCert("r1");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().Text(), "read response: " + cut);
  EXPECT_TRUE(poll.error().Is(ErrAnswerTooLarge));
  auto health = c.Health();  // the rest is not read; what came is no object
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_TRUE(health->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, IdentityIsReadToTheEndOfItsValueWhateverFollows) {
  // A whole identity, then a body that stalls; its key encoded with the
  // unused bits before the padding set, as some encoders leave them.
  auto key = crypto::GenerateEd25519();
  ASSERT_TRUE(key);
  // 32 bytes are ten groups of three and two bytes over. Those 16 bits fill three sextets, 18
  // bits, which leaves two unused bits and one "=" at the end.
  std::string b64 = Base64Encode(key->public_key);
  ASSERT_EQ(b64.back(), '=');
  // The last sextet before "=" ends in two unused zero bits: one more in the
  // alphabet keeps its data bits and sets the lowest unused one.
  b64[b64.size() - 2] = static_cast<char>(b64[b64.size() - 2] + 1);
  ASSERT_EQ(Base64Decode(b64).value(), Bytes(key->public_key.begin(), key->public_key.end()));
  const std::string signer = crypto::Sha256Hex(key->public_key);
  LocalServer s;
  // The handler uses signer and b64 by reference; both are declared before s and so outlive the
  // server.
  s.server().Get("/v1/gateway/identity", [&](const httplib::Request&, httplib::Response& res) {
    const std::string body = R"({"signer_id":")" + signer + R"(","public_key":")" + b64 + R"(","key_type":"ed25519"})";
    // The announced length is 100 bytes more than what is sent, so the client can't take the end
    // of the identity for the end of the body. The second call of the provider sleeps and then
    // gives up.
    res.set_content_provider(body.size() + 100, "application/json",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(body.data(), body.size());
                               std::this_thread::sleep_for(1500ms);
                               return false;
                             });
  });
  s.Start();
  Client c = NewClient(s.URL());
  c.SetTimeout(1s);  // shorter than the stall: only reading to the value's end passes
  auto id = c.FetchGatewayIdentity();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->SignerID, signer);
  EXPECT_EQ(id->PublicKey, Bytes(key->public_key.begin(), key->public_key.end()));
}

// A Gateway key of the test's own, signing answers as the Gateway does.
class TestSigner {
 public:
  TestSigner() : key_(crypto::GenerateEd25519().value()) {}
  VerifierPubKey Verifier() const { return NewVerifier("ed25519", key_.public_key).value(); }
  // Signs the answer as it stands, without gateway_sig: canonical JSON, then its SHA-256, then
  // Ed25519 over the digest and not over the text. The signature member is added last, so a
  // verifier has to take it out again before it computes the same digest.
  std::string Signed(json::Object answer) const {
    // The object is copied into the value here, because it is still needed below for the signature
    // member.
    std::string canonical = protocol::CanonicalJSON(json::Value(answer)).value();
    auto digest = crypto::Sha256(AsBytes(canonical));
    auto sig = crypto::Ed25519Sign(key_.private_key, digest).value();
    answer["gateway_sig"] = json::Object{{"signer_id", Verifier().KeyID()}, {"signature", Base64Encode(sig)}};
    return json::Write(json::Value(std::move(answer))).value();
  }

 private:
  crypto::Ed25519KeyPair key_;
};

TEST_F(ClientTest, AWithdrawalMustBeAnsweredWithdrawnInTime) {
  // The answer each case gets, and what the client makes of it.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: accepted
  };
  // Acceptance needs both the right request id and the status "withdrawn". With req_2 the error
  // repeats the status, "the request is withdrawn", although it is the id that doesn't match.
  const Case cases[] = {
      {"withdrawn", 200, R"({"request_id":"req_1","status":"withdrawn"})", ""},
      {"still pending", 200, R"({"request_id":"req_1","status":"pending"})", "withdraw: the request is pending"},
      {"another request", 200, R"({"request_id":"req_2","status":"withdrawn"})", "withdraw: the request is withdrawn"},
      {"a Gateway without the route", 404, R"({"error":"not found"})", "withdraw refused (Not Found): not found"},
      {"decided already", 409, R"({"error":"request req_1 is already approved"})",
       "withdraw refused (Conflict): request req_1 is already approved"},
  };
  protocol::CertCancel cancel;
  cancel.RequestID = "req_1";
  cancel.DeviceKeyID = std::string(64, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer s;
    // Written by the handler and read after CancelCert has returned, when the answer to the single
    // request has already arrived.
    std::string got_path, got_body;
    s.server().Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      got_path = req.path;
      got_body = req.body;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    s.Start();
    auto r = NewClient(s.URL()).CancelCert(cancel, 2s);
    EXPECT_EQ(got_path, "/v1/cert/cancel/req_1");
    EXPECT_EQ(got_body, protocol::EncodeCertCancel(cancel).value());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  // A Gateway that does not answer holds the client no longer than asked.
  LocalServer slow;
  slow.server().Post(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    // The answer takes 1 s, the caller allows 200 ms. The bound of 900 ms lies between them, so
    // waiting for the answer would fail the test.
    std::this_thread::sleep_for(1s);
    res.set_content("{}", "application/json");
  });
  slow.Start();
  const auto start = std::chrono::steady_clock::now();
  auto r = NewClient(slow.URL()).CancelCert(cancel, 200ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<http::TransportError>(), nullptr) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(ClientTest, SignedAnswerThatNamesNoRequestIsRefused) {
  TestSigner gateway_key;
  for (const bool with_member : {true, false}) {
    SCOPED_TRACE(with_member ? "empty request_id" : "no request_id");
    json::Object approval{{"status", "approved"}, {"certificate", "AAAA"}};
    if (with_member) approval["request_id"] = "";
    LocalServer s;
    // The signature is valid for exactly this content, so a refusal can come only from the missing
    // request id and not from the signature.
    const std::string body = gateway_key.Signed(approval);
    auto answer = [&](const httplib::Request&, httplib::Response& res) {
      res.status = 202;
      res.set_content(body, "application/json");
    };
    s.server().Get(R"(/v1/cert/poll/.*)", answer);
    s.server().Post("/v1/cert/request", answer);
    s.Start();

    Client verified = NewClient(s.URL());
    verified.SetGatewayVerifier(gateway_key.Verifier());
    auto poll = verified.PollCert("r1");
    ASSERT_FALSE(poll);
    // PollCert knows which request it asked about and names it; the new request below has no id to
    // compare with, so its text ends earlier.
    EXPECT_EQ(poll.error().Text(), "poll: answer is about no request, not r1");
    auto req = verified.RequestCert(protocol::CertRequestMsg{});
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Text(), "cert request: answer is about no request");

    // Without a verifier nothing is checked, as before.
    log::SetSink([](std::string_view) {});
    Client plain = NewClient(s.URL());
    EXPECT_TRUE(plain.PollCert("r1"));
  }
}

}  // namespace
}  // namespace zel::gateway
