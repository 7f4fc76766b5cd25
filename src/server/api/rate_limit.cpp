/*
 * Limits how often each key may act, with one token bucket per key that is refilled lazily
 * whenever it is looked at, so no timer is needed. One mutex guards all buckets.
 */
#include "server/api/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace zel::server::api {

namespace {
// Past this many keys, full buckets are dropped (they hold no state a new
// bucket would not have).
constexpr std::size_t kPruneAt = 10000;
}  // namespace

RateLimiter::RateLimiter(int per_minute, int burst, Clock clock)
    : per_second_(per_minute / 60.0), burst_(burst), clock_(std::move(clock)) {}

bool RateLimiter::Allow(std::string_view key, std::chrono::seconds* retry_after) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Tokens come back in fractions: at 30 a minute, 4 seconds add 2. A clock reading older than the
  // last one adds nothing.
  auto refill = [&](Bucket& b) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(burst_, b.tokens + std::max(0.0, elapsed) * per_second_);
    b.last = now;
  };
  if (buckets_.size() >= kPruneAt) {
    // Refilled first, since a bucket untouched for long still shows its old, lower count.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second);
      it = it->second.tokens >= burst_ ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) refill(b);
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  // Rounded up so that a client waiting this long finds a token: 0.25 tokens at 0.5 a second need
  // 1.5 seconds, told as 2.
  if (retry_after != nullptr) {
    *retry_after = std::chrono::seconds(static_cast<long>(std::ceil((1 - b.tokens) / per_second_)));
  }
  return false;
}

}  // namespace zel::server::api
