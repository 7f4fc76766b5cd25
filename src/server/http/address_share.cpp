#include "server/http/address_share.h"

#include <netinet/in.h>

#include "base/log.h"

namespace zel::server::http {

std::string AddressShare::ClientOf(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // An IPv4 client on a dual-stack socket counts as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      return std::string("4") + std::string(reinterpret_cast<const char*>(&a.s6_addr[12]), 4);
    return std::string("6") + std::string(reinterpret_cast<const char*>(a.s6_addr), 8);
  }
  return {};
}

bool AddressShare::Admits(const std::string& client) {
  if (client.empty()) return true;
  std::lock_guard lock(mu_);
  auto it = open_.find(client);
  if (it == open_.end() || it->second < limit_) return true;
  // One line in a while, not one per refusal: a flood of them would
  // flood the log as well.
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (now - logged_ >= std::chrono::seconds(10)) {
    log::Printf("http: refused %llu connection(s) over a client's share of %d",
                static_cast<unsigned long long>(refused_), limit_);
    refused_ = 0;
    logged_ = now;
  }
  return false;
}

void AddressShare::Opened(const std::string& client) {
  if (client.empty()) return;
  std::lock_guard lock(mu_);
  ++open_[client];
}

void AddressShare::Closed(const std::string& client) {
  if (client.empty()) return;
  std::lock_guard lock(mu_);
  auto it = open_.find(client);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

}  // namespace zel::server::http
