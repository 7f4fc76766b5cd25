#pragma once
// Failed log-ins slow down further ones, never lock anyone out. Failures
// are counted for a name from one address, for an address (whatever the
// names) and for a name (from every address); past a count's free
// attempts, each further attempt waits longer than the one before (1 s,
// 2 s, 4 s, ... up to `window`). A name's own count holds back only
// addresses with failures of their own: a stranger's guesses cannot keep
// its owner out from an address that never failed. IPv6 addresses count
// by their /64, which one host usually holds whole.
//
// An attempt is reserved under the limiter's lock before its password is
// checked and counts as a failure until told it succeeded, so guesses sent
// at once get no more checks than one after the other. A successful
// log-in clears its name's counts, not its address's; a count is forgotten
// `window` after its last failure's wait ended. Kept in memory: each
// instance counts its own.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zel::server::web {

class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    // From the configuration, which holds the defaults: free attempts for
    // a name (from one address, and from all) and for an address.
    int per_account = 0;
    int per_address = 0;
    std::chrono::seconds window{};  // the longest wait
  };
  explicit LoginLimiter(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // One reserved attempt; a failure unless Succeeded() or Uncounted() is
  // called (so an attempt dropped half-way still counts).
  class Attempt {
   public:
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Succeeded();
    // No failure to count: the password was not checked (the Gateway was
    // busy), or it was right and the log-in failed for another reason.
    void Uncounted();

   private:
    friend class LoginLimiter;
    Attempt(LoginLimiter* limiter, std::string account, std::string address)
        : limiter_(limiter), account_(std::move(account)), address_(std::move(address)) {}
    LoginLimiter* limiter_;
    std::string account_, address_;
  };

  // An attempt for this account from this address, reserved; or how long
  // until one may be made (nothing counted).
  std::expected<Attempt, std::chrono::seconds> Begin(std::string_view account, std::string_view address);

 private:
  enum class Outcome { kFailed, kSucceeded, kUncounted };
  struct Count {
    int failures = 0;  // reserved attempts included
    int open = 0;      // of them, reserved and not yet told
    std::chrono::steady_clock::time_point last{};
  };
  using Table = std::map<std::string, Count, std::less<>>;

  void end(const Attempt& a, Outcome outcome);
  std::chrono::seconds delayAfter(int failures, int free) const;
  // How long until `key` may try again (zero: now); forgets a stale count.
  std::chrono::seconds waitOf(Table& table, const std::string& key, int free,
                              std::chrono::steady_clock::time_point now);
  void sweep(Table& table, int free, std::chrono::steady_clock::time_point now);

  Limits limits_;
  Clock clock_;
  std::mutex mu_;
  Table pairs_, accounts_, addresses_;
};

}  // namespace zel::server::web
