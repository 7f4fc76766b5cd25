/*
 * Probes real sockets on the loopback interface to check that a reachable target is told from a
 * refusing, unresolvable or silent one, and that the time limit holds in every phase. Listener
 * supplies the targets, and closedPort() a port where nothing listens. The timing tests measure
 * with a steady clock and leave some slack on both sides. The remaining tests fix the wording of
 * the advice and of durations.
 */
#include "client/session/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "support/loopback.h"

namespace zel::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on a free loopback port.
struct Listener {
  UniqueFd fd;
  int port = 0;

  // On failure the returned fd is invalid and the port 0; callers check fd before use. The socket
  // listens for as long as the Listener lives.
  static Listener Open(int family = AF_INET, int backlog = 16) {
    Listener l;
    l.fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed storage large enough for either family. The port is left at 0, so the kernel picks a
    // free one, which getsockname then reports.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd.Get(), backlog) != 0) {
      l.fd.Reset();
      return l;
    }
    ::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    l.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return l;
  }
};

// A port that was free a moment ago and has no listener now.
int closedPort() {
  auto l = Listener::Open();
  // The port is copied out before the Listener is destroyed and its socket closed.
  return l.port;
}

TEST(ProbeTest, AnsweringTargetIsReachable) {
  auto l = Listener::Open();
  ASSERT_TRUE(l.fd.Valid());
  EXPECT_TRUE(probeReachable("127.0.0.1", l.port).has_value());
  EXPECT_TRUE(probeReachable("localhost", l.port).has_value());
}

TEST(ProbeTest, IPv6LiteralIsBracketed) {
  EXPECT_EQ(joinHostPort("fe80::1", 22), "[fe80::1]:22");
  EXPECT_EQ(joinHostPort("db1", 2222), "db1:2222");
  auto l = Listener::Open(AF_INET6);
  if (!l.fd.Valid()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(probeReachable("::1", l.port).has_value());
}

TEST(ProbeTest, FailuresComeBackAsErrors) {
  auto start = Clock::now();
  EXPECT_FALSE(probeReachable("127.0.0.1", closedPort()).has_value());
  // One above the largest TCP port; cut to 16 bits it would turn into 0.
  EXPECT_FALSE(probeReachable("127.0.0.1", 65536).has_value());
  // The .invalid domain is reserved and never resolves, so this fails in the lookup and not in the
  // connection.
  EXPECT_FALSE(probeReachable("no-such-host.invalid", 22).has_value());
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ProbeTest, SilentTargetTimesOut) {
  // A listener whose accept queue is full drops further handshakes, like a
  // firewall that silently discards packets.
  auto l = Listener::Open(AF_INET, 0);
  ASSERT_TRUE(l.fd.Valid());
  // Kept until the test ends, since closing these sockets could free places in the queue.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect the full queue does not take would otherwise hang the test
    // here.
    fillers.push_back(zel::testing::ConnectLoopback(l.port, SOCK_NONBLOCK));
  }
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  auto r = probeWithin("127.0.0.1", l.port, 400ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error().Text();
  // The lower bound shows that the probe really waited and was not refused at once.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 2s);
}

TEST(ProbeTest, TheLimitCoversNameResolution) {
  // A resolver that hangs is abandoned when the limit passes; its late
  // answer lands in state that outlives the probe.
  std::atomic<bool> finished{false};
  // Takes 700 ms before the real lookup even starts: too long for the 200 ms limit below, well
  // within the 3 s one.
  ResolveFunc slow = [&finished](const std::string& host, const std::string& port) {
    std::this_thread::sleep_for(700ms);
    auto r = systemResolve(host, port);
    finished = true;
    return r;
  };
  auto l = Listener::Open();
  auto start = Clock::now();
  auto r = probeWithin("localhost", l.port, 200ms, slow);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial tcp: lookup localhost: i/o timeout");
  // Less than the resolver's own delay, so the probe cannot have waited for it to return.
  EXPECT_LT(took, 600ms);
  // Let the abandoned lookup finish before its captures go away.
  while (!finished) std::this_thread::sleep_for(20ms);
  // The flag is set just before the resolver returns, so this gives it time to get out.
  std::this_thread::sleep_for(20ms);

  // The same resolver within a longer limit succeeds.
  EXPECT_TRUE(probeWithin("localhost", l.port, 3s, slow).has_value());
}

TEST(ProbeTest, AdviceText) {
  EXPECT_EQ(unreachableAdvice("db1", 22, kProbeTimeout),
            "cannot reach db1 on port 22 — nothing answered in 5s.\n"
            "  The certificate is fine; what failed is the network in between.\n"
            "  Usually this means the firewall in front of that server has not been\n"
            "  told about the address you are connecting from — a new office, home\n"
            "  wifi, or a phone hotspot all look like a new address to it.\n"
            "  Ask an admin to open it: ZEL app > Admin > Infrastructure > Network Access.");
}

TEST(ProbeTest, DurationText) {
  // Below a second the unit is the largest that fits, and trailing zeros of a fraction are
  // dropped. From a minute up the smaller units are written even when zero: 2min gives "2m0s", and
  // 3723 s = 3600 + 120 + 3 gives "1h2m3s".
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},  {5s, "5s"},     {1500ms, "1.5s"}, {300ms, "300ms"},     {1500us, "1.5ms"}, {2us, "2µs"},
      {7ns, "7ns"}, {2min, "2m0s"}, {1h, "1h0m0s"},   {10125ms, "10.125s"}, {-5s, "-5s"},      {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace zel::session
