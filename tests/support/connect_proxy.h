#pragma once
// An HTTP proxy on 127.0.0.1 and a free port that tunnels every CONNECT,
// whatever host it names, to one local port. A program run with
// https_proxy pointing here talks TLS to the local server while asking for
// its built-in public address, so an unmodified build can be tested against
// a loopback server (whose certificate must name that host).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(int target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The host:port of every CONNECT received, in order.
  std::vector<std::string> Targets() const;

 private:
  void acceptLoop();
  void tunnel(int client);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
};

}  // namespace zel::testing
