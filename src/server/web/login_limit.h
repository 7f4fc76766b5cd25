#pragma once
// Failed log-ins counted per account and per address over a sliding window.
// While either count is at its limit, further attempts are refused before
// any password is checked (so they cost no hashing either) and are not
// counted: the wait ends when the oldest failure leaves the window. A
// successful log-in clears the account's count, not the address's. Kept in
// memory: each instance counts its own.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zel::server::web {

class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    // From the configuration, which holds the defaults.
    int per_account = 0;
    int per_address = 0;
    std::chrono::seconds window{};
  };
  explicit LoginLimiter(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // How long until an attempt for this account from this address may be
  // made; nullopt when it may be made now.
  std::optional<std::chrono::seconds> Wait(std::string_view account, std::string_view address);
  void Failed(std::string_view account, std::string_view address);
  void Succeeded(std::string_view account);

 private:
  using Failures = std::deque<std::chrono::steady_clock::time_point>;
  std::optional<std::chrono::seconds> waitFor(std::map<std::string, Failures, std::less<>>& table, std::string_view key,
                                              int limit, std::chrono::steady_clock::time_point now);
  void add(std::map<std::string, Failures, std::less<>>& table, std::string_view key, int limit,
           std::chrono::steady_clock::time_point now);

  Limits limits_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Failures, std::less<>> accounts_, addresses_;
};

}  // namespace zel::server::web
