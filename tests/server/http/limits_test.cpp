// The server under slow and greedy clients: a share of the connections per
// client address, deadlines for a request's arrival, and each header once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "server/http/address_share.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/http/wrappers.h"

namespace zel::server::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Response Ok(const Request& req) {
  Response r;
  r.body = "ok " + req.peer;
  r.content_type = "text/plain";
  return r;
}

// A connection to 127.0.0.1:port from the loopback address `from`
// (127.0.0.2 stands in for another host), with the head's first line sent.
UniqueFd SlowClient(int port, const char* from) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    return UniqueFd();
  }
  const char line[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  if (::send(fd.Get(), line, sizeof line - 1, MSG_NOSIGNAL) <= 0) return UniqueFd();
  return fd;
}

// Whether the server has closed the connection within `wait` (EOF or reset,
// with no answer).
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

Result<zel::http::Response> Get(const Server& s, std::string path = "/v1/health") {
  zel::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(s.port()) + path;
  req.timeout = 5s;
  return zel::http::Do(req);
}

TEST(HttpLimits, OneAddressCannotTakeEverySlot) {
  Options o;
  o.max_connections = 16;
  o.max_connections_per_address = 4;
  o.connection_timeout = 60s;  // idleness alone would not free a slot
  auto s = Server::Start(o, Ok);
  ASSERT_TRUE(s) << s.error().Text();
  // Far more slow heads from one host than there are slots in all.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 40; ++i) {
    UniqueFd fd = SlowClient((*s)->port(), "127.0.0.2");
    if (fd.Valid()) slow.push_back(std::move(fd));
  }
  ASSERT_GE(slow.size(), 4u);

  const auto start = Clock::now();
  auto r = Get(**s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok 127.0.0.1");
  EXPECT_LT(Clock::now() - start, 1s);

  // The server takes connections in order: those over the share were
  // closed before the normal client's was answered. The share stays open.
  const auto until = Clock::now() + 500ms;
  int cut = 0;
  for (const UniqueFd& fd : slow) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    cut += ClosedWithin(fd.Get(), std::max(left, 0ms)) ? 1 : 0;
  }
  EXPECT_EQ(cut, static_cast<int>(slow.size()) - 4);
}

// A client is an IPv4 address or an IPv6 /64, whichever socket it came on.
TEST(HttpLimits, AClientIsAnIpv4AddressOrAnIpv6Slash64) {
  auto client = [](const char* text) {
    sockaddr_storage ss{};
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text, &a6->sin6_addr), 1) << text;
    }
    return AddressShare::ClientOf(reinterpret_cast<const sockaddr*>(&ss));
  };
  EXPECT_EQ(client("2001:db8:1:2::1"), client("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(client("2001:db8:1:2::1"), client("2001:db8:1:3::1"));
  EXPECT_EQ(client("::ffff:192.0.2.7"), client("192.0.2.7"));
  EXPECT_NE(client("192.0.2.7"), client("192.0.2.8"));

  AddressShare share(2);
  const std::string a = client("192.0.2.7"), b = client("192.0.2.8");
  share.Opened(a);
  share.Opened(a);
  EXPECT_FALSE(share.Admits(a));
  EXPECT_TRUE(share.Admits(b));
  share.Closed(a);
  EXPECT_TRUE(share.Admits(a));
}

// One header byte now and then keeps a connection from being idle, but not
// from its deadline; a new connection that sends nothing meets the shorter
// limit for its first head.
TEST(HttpLimits, RequestsThatDoNotArriveInTimeAreCut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first, request;
    bool dribble;
    std::chrono::milliseconds cut_by;
  };
  const Case cases[] = {
      {"head dribbled past the request deadline", 0ms, 400ms, true, 1500ms},
      {"silent first head", 300ms, 5000ms, false, 1200ms},
      {"dribbled first head, shorter limit", 300ms, 5000ms, true, 1200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.connection_timeout = 30s;
    o.first_request_timeout = c.first;
    o.request_timeout = c.request;
    auto s = Server::Start(o, Ok);
    ASSERT_TRUE(s) << s.error().Text();
    UniqueFd fd = SlowClient((*s)->port(), "127.0.0.1");
    ASSERT_TRUE(fd.Valid());
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < c.cut_by) {
      if (c.dribble) (void)::send(fd.Get(), "X", 1, MSG_NOSIGNAL);
      closed = ClosedWithin(fd.Get(), 100ms);
    }
    EXPECT_TRUE(closed);
    // Others are still served.
    auto r = Get(**s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
  }
}

TEST(HttpLimits, DeadlinesSpareSlowHandlersAndLaterRequestsOnAConnection) {
  Options o;
  o.request_timeout = 300ms;
  o.first_request_timeout = 300ms;
  auto s = Server::Start(o, [](const Request& req) {
    if (req.path == "/slow") std::this_thread::sleep_for(700ms);
    return Ok(req);
  });
  ASSERT_TRUE(s) << s.error().Text();
  // The handler's time is not the client's.
  auto slow = Get(**s, "/slow");
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(slow->status, 200);
  // Two requests in a row on one connection, each arriving at once.
  UniqueFd fd = SlowClient((*s)->port(), "127.0.0.1");
  ASSERT_TRUE(fd.Valid());
  const char rest[] = "\r\nGET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::write(fd.Get(), rest, sizeof rest - 1), 0);
  std::string got;
  char buf[1024];
  const auto start = Clock::now();
  while (Clock::now() - start < 2s) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("ok 127.0.0.1", got.find("ok 127.0.0.1") + 1) != std::string::npos) break;
  }
  EXPECT_EQ(got.find("HTTP/1.1 200"), 0u) << got;
  EXPECT_NE(got.find("ok 127.0.0.1", got.find("ok 127.0.0.1") + 1), std::string::npos) << got;
}

// The server's own defaults give way to a wrapper's or handler's value
// instead of going out beside it.
TEST(HttpLimits, EveryHeaderGoesOutOnce) {
  Router router;
  ASSERT_TRUE(router.Add({"GET", "/page", Ok, "", {SecurityHeaders("default-src 'self'", true)}}));
  ASSERT_TRUE(router.Add({"GET", "/cached", [](const Request& req) {
                            Response r = Ok(req);
                            r.headers.emplace_back("cache-control", "max-age=60");
                            return r;
                          }}));
  auto s = Server::Start({}, router);
  ASSERT_TRUE(s) << s.error().Text();
  for (const char* path : {"/page", "/cached", "/missing"}) {
    SCOPED_TRACE(path);
    auto r = Get(**s, path);
    ASSERT_TRUE(r) << r.error().Text();
    std::map<std::string, int> seen;
    for (const zel::http::Header& h : r->headers) {
      std::string lower = h.name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      ++seen[lower];
    }
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(seen["x-content-type-options"], 1);
    EXPECT_EQ(*zel::http::FindHeader(r->headers, "cache-control"),
              std::string_view(path) == "/cached" ? "max-age=60" : "no-store");
  }
}

}  // namespace
}  // namespace zel::server::http
