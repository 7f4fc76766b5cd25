#pragma once
// The one rule for "this machine only": which host names and addresses stay
// on the loopback interface. Plain HTTP is allowed only to them.

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace zel::net {

// True for a literal IPv4 address in 127.0.0.0/8 (four decimal octets, as
// inet_pton reads them), the IPv6 address ::1 (bare or in brackets, as a URL
// writes it) and exactly "localhost". Names that merely begin like one
// ("127.attacker.example") are not loopback.
bool IsLoopbackHost(std::string_view host);

// True when the socket address is in 127.0.0.0/8, is ::1, or is an IPv4
// address in 127.0.0.0/8 mapped into IPv6: the address actually connected.
bool IsLoopbackAddress(const sockaddr* addr, socklen_t len);

// The network a client address belongs to, as one text: "192.0.2.0/24"
// for an IPv4 address (also when mapped into IPv6), "2001:db8:1:2::/64"
// for an IPv6 one; empty for a text that is neither. One party usually
// holds a whole /24 or /64, so limits per party count by these.
std::string NetworkOf(std::string_view address);

// The client an address stands for, as one text: an IPv4 address as it is
// (also when mapped into IPv6), an IPv6 one by its /64 ("2001:db8:1:2::/64"),
// since one host usually holds a whole /64; any other text unchanged.
std::string ClientOf(std::string_view address);

}  // namespace zel::net
