#pragma once
// Signed-in browsers. The cookie carries 32 random bytes (hex); the store
// keeps only their SHA-256, so a copy of the database signs nobody in. A
// session ends after `idle` without a request or `max_age` after log-in,
// whichever comes first. Each session's CSRF token is derived from its
// secret token (a hash in another domain): it is per session, it needs no
// storage, and seeing it in a page tells nothing of the cookie.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "server/store/store.h"

namespace zel::server::web {

class Sessions {
 public:
  struct Options {
    // From the configuration, which holds the defaults.
    std::chrono::seconds idle{};
    std::chrono::seconds max_age{};
  };
  using Clock = std::function<Time()>;
  Sessions(store::Store& store, Options options, Clock clock = Time::Now);

  // A new session's token.
  Result<std::string> Create(const std::string& approver, const std::string& address);

  enum class State { kNone, kExpired, kActive };
  struct Found {
    State state = State::kNone;
    store::WebSession session;
  };
  // The session of a cookie's token; an expired one is ended on the way.
  Result<Found> Find(std::string_view token);
  Result<void> End(std::string_view token);
  // Ends every session past its time; how many.
  Result<std::int64_t> Sweep();

  // The CSRF token of the session with this token.
  static std::string CsrfToken(std::string_view token);

 private:
  bool expired(const store::WebSession& s, const Time& now) const;

  store::Store& store_;
  Options options_;
  Clock clock_;
};

// Session IDs as stored: hex SHA-256 of the token.
std::string SessionId(std::string_view token);

}  // namespace zel::server::web
