#pragma once
// The share of a listener's connections one client may hold. A client is
// an IPv4 address, or an IPv6 /64: one host is usually given a whole /64,
// so counting single IPv6 addresses would give it billions of shares.

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zel::server::http {

class AddressShare {
 public:
  explicit AddressShare(int limit) : limit_(limit) {}

  // The client of this address, as counted ("" for another family).
  static std::string ClientOf(const sockaddr* addr);

  // Whether a connection from this client may open now. Connections are
  // counted once open, so that one refused later (the global limit, say)
  // is never counted: with several threads accepting at once a client may
  // get up to one more connection per thread.
  bool Admits(const std::string& client);
  void Opened(const std::string& client);
  void Closed(const std::string& client);

 private:
  const int limit_;
  std::mutex mu_;
  std::unordered_map<std::string, int> open_;
  unsigned long long refused_ = 0;  // since the last log line
  std::chrono::steady_clock::time_point logged_{};
};

}  // namespace zel::server::http
