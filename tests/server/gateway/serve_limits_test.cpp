// zel-gateway serve at its default settings, attacked from one loopback
// address by slow request heads: the client API still answers at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/fs.h"
#include "base/http.h"
#include "server/config/config.h"
#include "support/gateway_server.h"

namespace zel::server::gateway {
namespace {

using namespace std::chrono_literals;

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A head begun from 127.0.0.2 and never finished.
UniqueFd SlowHead(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char line[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\n";
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
      ::send(fd.Get(), line, sizeof line - 1, MSG_NOSIGNAL) <= 0) {
    return UniqueFd();
  }
  return fd;
}

TEST(ServeLimits, SlowHeadsFromOneHostLeaveTheOthersServed) {
  testing::GatewayServer gw;
  ASSERT_TRUE(gw.Start()) << gw.Error();
  const int port = PortOf(gw.URL());
  const int share = config::Defaults().server.max_connections_per_address;
  std::vector<UniqueFd> slow;
  for (int i = 0; i < share + 40; ++i) {
    UniqueFd fd = SlowHead(port);
    if (fd.Valid()) slow.push_back(std::move(fd));
  }
  ASSERT_GT(static_cast<int>(slow.size()), share);

  const auto start = std::chrono::steady_clock::now();
  zel::http::Request req;
  req.url = gw.URL() + "/v1/health";
  req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
  req.timeout = 5s;
  auto r = zel::http::Do(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Those over the share are closed as they come (by whichever worker
  // took them: allow it a moment); the share is held.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  int open = 0;
  for (const UniqueFd& fd : slow) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd.Get(), POLLIN, 0};
    char c;
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 0 ||
        ::recv(fd.Get(), &c, 1, MSG_DONTWAIT) > 0) {
      ++open;
    }
  }
  // Workers accepting at the same moment may each let one more in.
  EXPECT_GE(open, share);
  EXPECT_LE(open, share + config::Defaults().server.threads - 1);
}

}  // namespace
}  // namespace zel::server::gateway
