/*
 * Resolves the host and port to a list of addresses and tries them in order until one can be bound
 * and listened on. The caller gets that socket, with its port and family read back from the
 * kernel; when none works, the failure carries the last error seen.
 */
#include "server/http/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.h"

namespace zel::server::http {

Result<UniqueFd> ListenSocket(const std::string& host, int port, int& bound_port, bool& v6) {
  // An IPv6 literal is bracketed to keep its colons apart from the port's: ::1 and 8080 give
  // [::1]:8080.
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("listen %s: %s", where.c_str(), gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  int last = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      last = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), 1024) != 0) {
      // Saved before the iteration ends and destroys fd, since closing it may change errno.
      last = errno;
      continue;
    }
    // With port 0 the kernel picks the port at bind, so only the bound socket can tell it.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    v6 = ss.ss_family == AF_INET6;
    bound_port =
        ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
  }
  return Fail(Errorf("listen %s: %s", where.c_str(), std::strerror(last)));
}

}  // namespace zel::server::http
