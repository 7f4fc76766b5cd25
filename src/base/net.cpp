/*
 * Classifies addresses as loopback or not and reduces client addresses to the text they are
 * grouped by. Parsing is left to inet_pton, so a host name is not resolved here. IPv4 addresses
 * mapped into IPv6 are unwrapped to their last four bytes, except in IsLoopbackHost, which does
 * not accept the mapped form.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace zel::net {
namespace {

bool Loopback4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool Loopback6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  in_addr v4{};
  std::memcpy(&v4, a.s6_addr + 12, sizeof v4);
  return Loopback4(v4);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Only an IPv6 address goes in brackets.
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  in_addr a4{};
  // inet_pton takes exactly four decimal octets: no "127.1", no octal or
  // hexadecimal parts, nothing after the last one.
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return Loopback4(a4);
  in6_addr a6{};
  return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool IsLoopbackAddress(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return false;
  // The length is checked before the cast, so a truncated address is not read past its end and
  // counts as not loopback.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return Loopback4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return Loopback6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  }
  return false;
}

std::string NetworkOf(std::string_view address) {
  const std::string text(address);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return {};
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) {
      // Clears the lower 64 bits, the interface half, leaving the /64 prefix.
      std::memset(a6.s6_addr + 8, 0, 8);
      ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      return std::string(buf) + "/64";
    }
    std::memcpy(&a4, a6.s6_addr + 12, sizeof a4);
  }
  a4.s_addr = htonl(ntohl(a4.s_addr) & 0xFFFFFF00u);
  ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  return std::string(buf) + "/24";
}

std::string ClientOf(std::string_view address) {
  std::string text(address);
  in6_addr a6{};
  // A plain IPv4 address fails this parse too and so comes back unchanged.
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

}  // namespace zel::net
