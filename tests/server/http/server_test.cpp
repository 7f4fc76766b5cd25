/*
 * Runs real servers on loopback and checks what a client gets back and what is logged. Requests
 * mostly go through the program's own HTTP client; raw sockets stand in where a client has to stop
 * halfway. Most tests use the Echo handler, whose answer shows what the server made of the
 * request. The fixture gathers log lines in a string that server threads append to and the test
 * reads, both under a lock. A server is a local of its test body, so it is gone before TearDown
 * removes the log sink.
 */
#include "server/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "support/test_pki.h"

namespace zel::server::http {
namespace {

// Echoes what it got: method, path, body, a header and the peer.
Response Echo(const Request& req) {
  Response r;
  // The client sends this as "X-ZEL-Client", so finding it here also shows that the lookup ignores
  // case. A request without it prints "-".
  const std::string* h = req.Header("x-zel-client");
  r.body = req.method + " " + req.path + " [" + req.body + "] " + (h ? *h : "-") + " " + req.peer;
  r.content_type = "text/plain";
  r.headers.emplace_back("X-Test", "yes");
  // Ends up in the request's log line, as " note=dev:abcd".
  r.log_note = "dev:abcd";
  return r;
}

// Asks the running server for its port, because most tests do not choose one.
std::string Url(const Server& s, std::string_view path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called on whatever thread logs, server threads included, hence the lock.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  // The sink captured this fixture, so it has to go before the fixture does.
  void TearDown() override { log::SetSink(nullptr); }
  // Returns a copy, so the caller can search it without the lock while more lines come in.
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::mutex mu_;
  // Grows through the whole test and is never cleared, so a later check must look for text that
  // only the later request produces.
  std::string log_;
};

TEST_F(HttpServerTest, HandsTheWholeRequestToTheHandlerAndLogsOneLine) {
  auto s = Server::Start({}, Echo);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_GT((*s)->port(), 0);
  zel::http::Request req;
  req.method = "POST";
  req.url = Url(**s, "/v1/cert/request?x=1");
  req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
  req.body = "{\"a\":1}";
  auto r = zel::http::Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // The path comes without its query: "?x=1" is neither here nor in the log line below.
  EXPECT_EQ(r->body, "POST /v1/cert/request [{\"a\":1}] zel-cli/0.5.0 127.0.0.1");
  EXPECT_EQ(*zel::http::FindHeader(r->headers, "x-test"), "yes");
  // Echo does not set this header; the server adds it.
  EXPECT_EQ(*zel::http::FindHeader(r->headers, "cache-control"), "no-store");
  std::string log = Log();
  EXPECT_NE(log.find("http peer=127.0.0.1 method=POST path=/v1/cert/request status=200 ms="), std::string::npos) << log;
  EXPECT_NE(log.find(" note=dev:abcd"), std::string::npos) << log;

  // A long segment (a request ID) is logged by its prefix only.
  req.method = "GET";
  // "req_" and eight more characters are kept, giving "req_01234567...". The tail "89abcdef" must
  // not be found anywhere in the log.
  req.url = Url(**s, "/v1/cert/poll/req_0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(zel::http::Do(req));
  log = Log();
  EXPECT_NE(log.find("method=GET path=/v1/cert/poll/req_01234567... status=200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("89abcdef"), std::string::npos) << log;
}

TEST_F(HttpServerTest, RefusesBodiesOverTheLimit) {
  Options o;
  o.max_body = 1024;
  auto s = Server::Start(o, Echo);
  ASSERT_TRUE(s);
  // The limit itself is still allowed; one byte more is not.
  for (std::size_t size : {1024u, 1025u}) {
    SCOPED_TRACE(size);
    zel::http::Request req;
    req.method = "POST";
    req.url = Url(**s, "/v1/devices/enroll");
    req.body = std::string(size, 'x');
    auto r = zel::http::Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    if (size <= 1024) {
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->body, R"({"error":"request body larger than 1024 bytes"})");
    }
  }
  // A body announced too large is refused at its head, before any of it is
  // sent. (A client still sending it when the connection closes may not get
  // to read the answer, so none is sent here.)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*s)->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Announces 10 MiB and sends none of it, so an answer can only come from reading the head.
  const char head[] = "POST /v1/devices/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n";
  // The size leaves out the literal's closing NUL. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test program.
  ASSERT_GT(::send(fd, head, sizeof head - 1, MSG_NOSIGNAL), 0);
  // Bounds each read, so a server that neither answers nor closes fails the test and does not hang
  // it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[512];
  // Reads until the server closes, which gives 0, or until an error or the timeout, which gives
  // -1.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_TRUE(got.ends_with(R"({"error":"request body larger than 1024 bytes"})")) << got;
}

TEST_F(HttpServerTest, CutsOffSlowClients) {
  Options o;
  o.connection_timeout = std::chrono::seconds(1);
  auto s = Server::Start(o, Echo);
  ASSERT_TRUE(s);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*s)->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The blank line that ends a request head is missing, so the server has no complete request to
  // answer.
  const char partial[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";  // never finished
  ASSERT_GT(::write(fd, partial, sizeof partial - 1), 0);
  // Longer than the server's one second, so the server's cut-off should come first.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_LE(n, 0);  // closed (or reset), with no answer
  // The socket's own timeout also makes read return -1, but only after five seconds. The time
  // waited is what shows that the server ended the connection.
  EXPECT_LT(waited, std::chrono::milliseconds(4500));
}

TEST_F(HttpServerTest, StopLetsRequestsInProgressFinish) {
  // Set on a server thread and watched by the test, so that Stop is called while the handler is
  // still in its 400 ms sleep and not before the request has arrived.
  std::atomic<bool> entered = false;
  auto s = Server::Start({}, [&](const Request& req) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Echo(req);
  });
  ASSERT_TRUE(s);
  // The call blocks until the answer is there, so it needs its own thread while this one calls
  // Stop.
  auto answer = std::async(std::launch::async, [&] {
    zel::http::Request req;
    req.url = Url(**s, "/slow");
    return zel::http::Do(req);
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*s)->Stop();
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // Nothing is accepted any more.
  zel::http::Request after;
  after.url = Url(**s, "/v1/health");
  after.timeout = std::chrono::seconds(2);
  // No answer at all is expected, not an error status: the request itself fails.
  EXPECT_FALSE(zel::http::Do(after));
}

TEST_F(HttpServerTest, SuccessesAreSampledAndRefusalsAlwaysLogged) {
  Options o;
  // One success in three is logged: six requests for /fine leave two lines, while the six refusals
  // leave six.
  o.log_successes = 3;
  auto s = Server::Start(o, [](const Request& req) {
    Response r = Echo(req);
    if (req.path == "/refused") r.status = 403;
    return r;
  });
  ASSERT_TRUE(s);
  // Counts each place where the text starts, moving on by one character after every match.
  auto count = [](const std::string& log, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 6; ++i) {
    for (const char* path : {"/fine", "/refused"}) {
      zel::http::Request req;
      req.url = Url(**s, path);
      ASSERT_TRUE(zel::http::Do(req));
    }
  }
  const std::string log = Log();
  EXPECT_EQ(count(log, "path=/fine status=200"), 2u) << log;
  EXPECT_EQ(count(log, "path=/refused status=403"), 6u) << log;
}

// Writes wait for a thread of their own, and past their queue are turned
// away at once: a read is answered even by a server of one worker whose
// write thread is held.
TEST_F(HttpServerTest, WritesNeverHoldReadsAndPastTheirQueueAreShed) {
  Options o;
  o.write_threads = 1;
  // No write may wait: with the one thread busy, the next is refused.
  o.write_queue = 0;
  std::promise<void> release;
  // Shared, since more than one POST waits on it. Once the value is set, later waits return at
  // once, which lets the last write of this test through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writing = 0;
  auto s = Server::Start(o, [&](const Request& req) {
    if (req.method == "POST") {
      // Tells the test that the write thread is now taken. Without waiting for this, the next POST
      // could get the thread itself.
      ++writing;
      released.wait();
    }
    return Echo(req);
  });
  ASSERT_TRUE(s);
  // The answer comes only after the release, so the client has to wait on another thread.
  auto post = [&] {
    return std::async(std::launch::async, [&] {
      zel::http::Request req;
      req.method = "POST";
      req.url = Url(**s, "/v1/cert/request");
      return zel::http::Do(req);
    });
  };
  auto held = post();
  while (writing == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  zel::http::Request read;
  read.url = Url(**s, "/v1/health");
  // If reads were stuck behind the held write, this request would time out and fail the test
  // rather than block it.
  read.timeout = std::chrono::seconds(5);
  auto r = zel::http::Do(read);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // The write thread taken and no place to wait: the next write is
  // refused at once.
  zel::http::Request next;
  next.method = "POST";
  next.url = Url(**s, "/v1/cert/request");
  next.timeout = std::chrono::seconds(5);
  r = zel::http::Do(next);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  ASSERT_NE(zel::http::FindHeader(r->headers, "retry-after"), nullptr);
  EXPECT_EQ(*zel::http::FindHeader(r->headers, "retry-after"), "1");
  EXPECT_NE(Log().find("method=POST path=/v1/cert/request status=503"), std::string::npos) << Log();

  // Has to come before held.get(), which waits for an answer the handler cannot give until then.
  release.set_value();
  auto answer = held.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  // Freed, the thread takes writes again.
  r = zel::http::Do(next);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpServerTest, SpeaksTls) {
  testing::TestPKI pki;
  Options o;
  // The options take the PEM text itself and not a path, so the files are read here.
  o.tls_cert_pem = *ReadFile(pki.CertFile());
  o.tls_key_pem = *ReadFile(pki.KeyFile());
  auto s = Server::Start(o, Echo);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->tls());
  ::setenv("SSL_CERT_FILE", pki.CAFile().c_str(), 1);
  zel::http::Request req;
  req.url = Url(**s, "/v1/health", true);
  auto r = zel::http::Do(req);
  ::unsetenv("SSL_CERT_FILE");
  // Checked only after the variable is unset: a failing ASSERT leaves the test at once, and
  // SSL_CERT_FILE would stay set for the whole process.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  // The certificate is still good, so the unreadable key alone must make Start fail, before
  // anything is served.
  Options broken = o;
  broken.tls_key_pem = "not a key";
  EXPECT_FALSE(Server::Start(broken, Echo));
}

TEST(HttpListen, ReportsAddressesItCannotUse) {
  // Kept alive to the end of the test, so that its port stays taken.
  auto first = Server::Start({}, Echo);
  ASSERT_TRUE(first);
  Options same;
  same.port = (*first)->port();
  auto second = Server::Start(same, Echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen 127.0.0.1:" + std::to_string(same.port) + ": Address already in use");
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.1.2.3"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("10.0.0.1"));
  EXPECT_FALSE(IsLoopback("::"));
}

}  // namespace
}  // namespace zel::server::http
