#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace zel::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

LoopbackSocket BindLoopback(int port, bool listen) {
  LoopbackSocket s;
  s.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.fd.Valid()) return s;
  int one = 1;
  ::setsockopt(s.fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the address in use, which is how port 0 turns into the number
  // the kernel picked.
  if (::bind(s.fd.Get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || (listen && ::listen(s.fd.Get(), 16) != 0) ||
      ::getsockname(s.fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    s.fd.Reset();
    return s;
  }
  s.port = ntohs(a.sin_port);
  return s;
}

UniqueFd ConnectLoopback(int port, int flags) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd.Valid()) return fd;
  sockaddr_in a = loopback(port);
  // EINPROGRESS means a non-blocking connect is still under way; that socket is kept.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) fd.Reset();
  return fd;
}

bool LoopbackPortAnswers(int port) { return ConnectLoopback(port).Valid(); }

}  // namespace zel::testing
