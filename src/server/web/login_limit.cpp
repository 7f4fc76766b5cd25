#include "server/web/login_limit.h"

#include <algorithm>
#include <utility>

#include "base/net.h"

namespace zel::server::web {
namespace {

// More keys than this and the stale ones are swept out first (names that
// do not exist count too, so a table is bounded by sweeping, not by them).
constexpr std::size_t kSweepAbove = 10000;
// A key holds no more of a name than this: longer ones are no one's, and a
// long "name" must not make a long key.
constexpr std::size_t kMaxKeyName = 80;

}  // namespace

LoginLimiter::LoginLimiter(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

LoginLimiter::Attempt::Attempt(Attempt&& o) noexcept
    : limiter_(std::exchange(o.limiter_, nullptr)), account_(std::move(o.account_)), address_(std::move(o.address_)) {}

LoginLimiter::Attempt::~Attempt() {
  if (limiter_ != nullptr) limiter_->end(*this, Outcome::kFailed);
}

void LoginLimiter::Attempt::Succeeded() {
  if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->end(*this, Outcome::kSucceeded);
}

void LoginLimiter::Attempt::Uncounted() {
  if (limiter_ != nullptr) std::exchange(limiter_, nullptr)->end(*this, Outcome::kUncounted);
}

std::chrono::seconds LoginLimiter::delayAfter(int failures, int free) const {
  if (failures < free) return std::chrono::seconds(0);
  const int doublings = std::min(failures - free, 30);
  return std::min(limits_.window, std::chrono::seconds(std::int64_t{1} << doublings));
}

std::chrono::seconds LoginLimiter::waitOf(Table& table, const std::string& key, int free,
                                          std::chrono::steady_clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) return std::chrono::seconds(0);
  const Count& c = it->second;
  const auto free_at = c.last + delayAfter(c.failures, free);
  if (c.open == 0 && free_at + limits_.window <= now) {
    table.erase(it);
    return std::chrono::seconds(0);
  }
  if (free_at <= now) return std::chrono::seconds(0);
  // Rounded up: never tell someone to come back before they may.
  return std::chrono::ceil<std::chrono::seconds>(free_at - now);
}

void LoginLimiter::sweep(Table& table, int free, std::chrono::steady_clock::time_point now) {
  if (table.size() <= kSweepAbove) return;
  for (auto it = table.begin(); it != table.end();) {
    const Count& c = it->second;
    const bool stale = c.open == 0 && c.last + delayAfter(c.failures, free) + limits_.window <= now;
    it = stale ? table.erase(it) : std::next(it);
  }
}

std::expected<LoginLimiter::Attempt, std::chrono::seconds> LoginLimiter::Begin(std::string_view account,
                                                                               std::string_view address) {
  std::string name(account.substr(0, kMaxKeyName));
  std::string where = net::ClientOf(address);
  const std::string pair = name + '\n' + where;
  std::lock_guard lock(mu_);
  const auto now = clock_();
  std::chrono::seconds wait =
      std::max(waitOf(pairs_, pair, limits_.per_account, now), waitOf(addresses_, where, limits_.per_address, now));
  // Only an address that has failed before answers for the name's count.
  auto seen = addresses_.find(where);
  if (seen != addresses_.end() && seen->second.failures > seen->second.open) {
    wait = std::max(wait, waitOf(accounts_, name, limits_.per_account, now));
  }
  if (wait.count() > 0) return std::unexpected(wait);

  sweep(pairs_, limits_.per_account, now);
  sweep(accounts_, limits_.per_account, now);
  sweep(addresses_, limits_.per_address, now);
  for (Count* c : {&pairs_[pair], &accounts_[name], &addresses_[where]}) {
    ++c->failures;
    ++c->open;
    c->last = now;
  }
  return Attempt(this, std::move(name), std::move(where));
}

void LoginLimiter::end(const Attempt& a, Outcome outcome) {
  const std::string pair = a.account_ + '\n' + a.address_;
  std::lock_guard lock(mu_);
  const auto now = clock_();
  for (Table* table : {&pairs_, &accounts_, &addresses_}) {
    const std::string& key = table == &pairs_ ? pair : table == &accounts_ ? a.account_ : a.address_;
    auto it = table->find(key);
    if (it == table->end()) continue;
    Count& c = it->second;
    c.open = std::max(0, c.open - 1);
    if (outcome == Outcome::kFailed) {
      // The wait runs from when the failure was known, not from its start.
      c.last = now;
      continue;
    }
    // A success clears the name's counts (but for attempts still open);
    // the address keeps its failures.
    c.failures = outcome == Outcome::kSucceeded && table != &addresses_ ? c.open : std::max(0, c.failures - 1);
    if (c.failures == 0 && c.open == 0) table->erase(it);
  }
}

}  // namespace zel::server::web
