/*
 * Accepts connections on one thread and gives each its own worker thread, which reads the request
 * head, connects to the target port, answers, and then copies bytes both ways until one side ends.
 * The threads share targets_ and workers_ under mu_, and each poll waits at most 50 ms so that a
 * set stop_ is soon noticed. Destruction sets stop_, joins the acceptor, then the workers.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/loopback.h"

namespace zel::testing {
namespace {

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int target_port) : target_port_(target_port) {
  ::signal(SIGPIPE, SIG_IGN);
  LoopbackSocket listener = BindLoopback();
  if (!listener.fd.Valid()) {
    std::fprintf(stderr, "ConnectProxy: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  listen_fd_ = listener.fd.Release();
  port_ = listener.port;
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // Once the acceptor has ended, no more workers can be added, so the swap below takes them all.
  // They are joined without mu_ because a worker may still need it to record its target.
  accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] { tunnel(fd); });
  }
}

void ConnectProxy::tunnel(int client) {
  // The request head: "CONNECT host:port HTTP/1.1" and headers.
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  int upstream = -1;
  auto end = head.find("\r\n\r\n");
  if (end != std::string::npos && head.starts_with("CONNECT ")) {
    auto sp = head.find(' ', 8);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The target starts after the 8 characters of "CONNECT ": in "CONNECT host:443 HTTP/1.1" the
      // next space is at 16, so 8 characters are kept.
      targets_.push_back(head.substr(8, sp == std::string::npos ? 0 : sp - 8));
    }
    upstream = ConnectLoopback(target_port_).Release();
  }
  const char* reply =
      upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  if (sendAll(client, reply, std::strlen(reply)) && upstream >= 0) {
    // Bytes the client sent after the head belong to the tunnel.
    std::string rest = head.substr(end + 4);
    bool ok = sendAll(upstream, rest.data(), rest.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (ok && !stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && ok; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // 1 - i is the other socket. End of input or an error on either side ends the whole
        // tunnel.
        ok = n > 0 && sendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (upstream >= 0) ::close(upstream);
  ::close(client);
}

}  // namespace zel::testing
