#pragma once
// A token bucket per key (a device ID): `per_minute` tokens come back each
// minute, at most `burst` are kept. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zel::server::api {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimiter(int per_minute, int burst, Clock clock = std::chrono::steady_clock::now);

  // Takes a token for `key`; false when there is none. `retry_after` is then
  // the wait until the next one.
  bool Allow(std::string_view key, std::chrono::seconds* retry_after = nullptr);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  double per_second_;
  double burst_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace zel::server::api
