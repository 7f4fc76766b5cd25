// The proxy's byte carrier against a loopback TCP peer: every byte both
// ways, in order, over ssh's kind of streams (pipes, spliced) and over
// others (copied); each end passed on; a side that goes away ends it.

#include "client/session/carry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/session/signals.h"
#include "support/loopback.h"

namespace zel::session {
namespace {

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Two ends standing for ssh's side of the proxy: `in` is what the carrier
// reads, `out` what it writes; the test holds `feed` and `drain`.
struct Ends {
  UniqueFd in, feed, out, drain;
};

Ends MakeEnds(bool pipes) {
  int a[2], b[2];
  if (pipes) {
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    return {UniqueFd(a[0]), UniqueFd(a[1]), UniqueFd(b[1]), UniqueFd(b[0])};
  }
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  return {UniqueFd(a[0]), UniqueFd(a[1]), UniqueFd(b[1]), UniqueFd(b[0])};
}

class Carry : public ::testing::TestWithParam<bool> {};

// The peer reads everything until the half-close, only then answers, and
// closes: each end must have been passed on for this to finish.
TEST_P(Carry, EveryByteBothWaysAndEachEndPassedOn) {
  auto server = testing::BindLoopback();
  ASSERT_GE(server.fd.Get(), 0);
  const std::string up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
  std::string received;
  std::thread peer([&] {
    UniqueFd c(::accept(server.fd.Get(), nullptr, nullptr));
    received = ReadAll(c.Get());
    WriteAll(c.Get(), down);
  });
  auto conn = dialTCP("127.0.0.1", server.port);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  Ends e = MakeEnds(GetParam());
  std::thread writer([&] {
    WriteAll(e.feed.Get(), up);
    e.feed.Reset();
  });
  std::string got;
  std::thread reader([&] { got = ReadAll(e.drain.Get()); });

  SignalWatch sigs;
  ASSERT_TRUE(sigs.Start().has_value());
  auto r = carryBytes(e.in.Get(), e.out.Release(), conn->Get(), sigs);
  writer.join();
  reader.join();
  peer.join();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(received == up) << "sent " << up.size() << " bytes, the peer got " << received.size();
  EXPECT_TRUE(got == down) << "the peer sent " << down.size() << " bytes, ssh's side got " << got.size();
}

INSTANTIATE_TEST_SUITE_P(Streams, Carry, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Pipes" : "Sockets"; });

// A peer that ends politely: its last bytes arrive, the end reaches ssh's
// side, and ssh closing its side then ends the carrier. A peer that resets
// ends it at once, with ssh's side still open.
TEST(CarryEnds, APeerThatGoesAwayEndsIt) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto server = testing::BindLoopback();
    ASSERT_GE(server.fd.Get(), 0);
    auto conn = dialTCP("127.0.0.1", server.port);
    ASSERT_TRUE(conn.has_value());
    {
      UniqueFd c(::accept(server.fd.Get(), nullptr, nullptr));
      if (reset) {
        linger l{1, 0};
        ::setsockopt(c.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else {
        WriteAll(c.Get(), "hello");
      }
    }
    Ends e = MakeEnds(true);
    std::string got;
    std::thread ssh([&] {
      got = ReadAll(e.drain.Get());
      if (!reset) e.feed.Reset();
    });
    SignalWatch sigs;
    ASSERT_TRUE(sigs.Start().has_value());
    auto r = carryBytes(e.in.Get(), e.out.Release(), conn->Get(), sigs);
    ssh.join();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(got, reset ? "" : "hello");
  }
}

TEST(CarryEnds, NothingListeningIsAnError) {
  auto closed = testing::BindLoopback(0, false);
  auto conn = dialTCP("127.0.0.1", closed.port);
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().Text().find("127.0.0.1:" + std::to_string(closed.port)), std::string::npos);
}

}  // namespace
}  // namespace zel::session
