#include "server/web/login_limit.h"

namespace zel::server::web {
namespace {

// More keys than this and the stale ones are swept out first (names that
// do not exist count too, so the table is bounded by sweeping, not by them).
constexpr std::size_t kSweepAbove = 10000;

}  // namespace

LoginLimiter::LoginLimiter(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::optional<std::chrono::seconds> LoginLimiter::waitFor(std::map<std::string, Failures, std::less<>>& table,
                                                          std::string_view key, int limit,
                                                          std::chrono::steady_clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  Failures& f = it->second;
  while (!f.empty() && f.front() + limits_.window <= now) f.pop_front();
  if (f.empty()) {
    table.erase(it);
    return std::nullopt;
  }
  if (static_cast<int>(f.size()) < limit) return std::nullopt;
  // Rounded up: never tell someone to come back before they may.
  auto left = f.front() + limits_.window - now;
  return std::chrono::ceil<std::chrono::seconds>(left);
}

void LoginLimiter::add(std::map<std::string, Failures, std::less<>>& table, std::string_view key, int limit,
                       std::chrono::steady_clock::time_point now) {
  if (table.size() > kSweepAbove) {
    for (auto it = table.begin(); it != table.end();) {
      it = (it->second.empty() || it->second.back() + limits_.window <= now) ? table.erase(it) : std::next(it);
    }
  }
  auto it = table.find(key);
  if (it == table.end()) it = table.emplace(std::string(key), Failures()).first;
  it->second.push_back(now);
  while (static_cast<int>(it->second.size()) > limit) it->second.pop_front();
}

std::optional<std::chrono::seconds> LoginLimiter::Wait(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  auto a = waitFor(accounts_, account, limits_.per_account, now);
  auto b = waitFor(addresses_, address, limits_.per_address, now);
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

void LoginLimiter::Failed(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  add(accounts_, account, limits_.per_account, now);
  add(addresses_, address, limits_.per_address, now);
}

void LoginLimiter::Succeeded(std::string_view account) {
  std::lock_guard lock(mu_);
  accounts_.erase(std::string(account));
}

}  // namespace zel::server::web
