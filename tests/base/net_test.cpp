/*
 * Tests the helpers that judge and shorten network addresses. Tables of text cases are walked in
 * loops, with SCOPED_TRACE naming the failing row, while socket addresses are built in place with
 * inet_pton. The text check and the socket check differ on purpose-built input: a mapped IPv4
 * loopback is refused as a host name but accepted as a socket address.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace zel::net {
namespace {

TEST(IsLoopbackHost, AcceptsOnlyLiteralLoopbackAddressesAndLocalhost) {
  struct Case {
    const char* host;
    bool want;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"localhost", true},
      // Names that only look like loopback.
      {"127.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false},
      {"localhostx", false},
      // Address forms inet_pton does not take.
      {"127.1", false},
      {"127.0.0.1.", false},
      {"0177.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.256", false},
      {" 127.0.0.1", false},
      // Other addresses.
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::]", false},
      {"::ffff:127.0.0.1", false},
      {"[127.0.0.1]", false},
      {"::1]", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(IsLoopbackAddress, JudgesTheSocketAddress) {
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1);
    return a;
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1);
    return a;
  };
  // The lambda is generic so that sizeof gives the full size of the concrete struct, 16 bytes for
  // IPv4 and 28 for IPv6 on Linux.
  auto is = [](const auto& a) { return IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a); };
  EXPECT_TRUE(is(v4("127.0.0.1")));
  EXPECT_TRUE(is(v4("127.9.8.7")));
  EXPECT_FALSE(is(v4("192.0.2.1")));
  EXPECT_FALSE(is(v4("0.0.0.0")));
  EXPECT_TRUE(is(v6("::1")));
  EXPECT_TRUE(is(v6("::ffff:127.0.0.1")));
  EXPECT_FALSE(is(v6("::ffff:192.0.2.1")));
  EXPECT_FALSE(is(v6("2001:db8::1")));
  // A short length is not read past.
  sockaddr_in a = v4("127.0.0.1");
  // In sockaddr_in the address begins at byte 4, after family and port, so a length of 4 ends just
  // before it.
  EXPECT_FALSE(IsLoopbackAddress(reinterpret_cast<const sockaddr*>(&a), 4));
  EXPECT_FALSE(IsLoopbackAddress(nullptr, 0));
}

TEST(NetworkOf, NamesTheSlash24OrSlash64) {
  struct Case {
    const char* address;
    const char* want;
  };
  // The result is in canonical form: leading zeros go, hex is lower case, and an empty string
  // means the text was no address.
  constexpr Case kCases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"192.0.2.0", "192.0.2.0/24"},
      {"127.0.1.5", "127.0.1.0/24"},
      // A mapped IPv4 address is the IPv4 client it is.
      {"::ffff:192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:0DB8:0001:0002::1", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"::1", "::/64"},
      // Not addresses.
      {"?", ""},
      {"", ""},
      {"192.0.2", ""},
      {"[::1]", ""},
      {"host.example", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(NetworkOf(c.address), c.want);
  }
}

// Unlike NetworkOf, an IPv4 client keeps its whole address, and text that is no address comes back
// unchanged instead of empty.
TEST(ClientOf, IsTheIPv4AddressOrTheIPv6Slash64) {
  EXPECT_EQ(ClientOf("192.0.2.77"), "192.0.2.77");
  EXPECT_EQ(ClientOf("::ffff:192.0.2.77"), "192.0.2.77");
  EXPECT_EQ(ClientOf("2001:0DB8:0001:0002:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(ClientOf("host.example"), "host.example");
}

}  // namespace
}  // namespace zel::net
