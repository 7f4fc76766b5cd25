#pragma once
// Signed-in browsers. The cookie carries 32 random bytes (hex); the store
// keeps only their SHA-256, so a copy of the database signs nobody in. A
// session ends after `idle` without a request or `max_age` after log-in,
// whichever comes first. Each session's CSRF token is derived from its
// secret token (a hash in another domain): it is per session, it needs no
// storage, and seeing it in a page tells nothing of the cookie. A session
// signed in through an identity provider also ends at its own expires_at,
// so that what the provider's groups gave lasts no longer than that.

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

  // How a session was signed in.
  struct How {
    std::string provider;  // empty: a local account
    std::string factor = "password";
    Time expires_at{};  // zero: no end of its own
  };
  // A new session's token.
  Result<std::string> Create(const std::string& approver, const std::string& address, const How& how);
  Result<std::string> Create(const std::string& approver, const std::string& address) {
    return Create(approver, address, How{});
  }

  enum class State { kNone, kExpired, kActive };
  struct Found {
    State state = State::kNone;
    store::WebSession session;
    // The provider's identity it was signed in with, when it was.
    std::optional<store::Identity> identity;
  };
  // The session of a cookie's token; an expired one is ended on the way.
  Result<Found> Find(std::string_view token);
  Result<void> End(std::string_view token);
  // Ends every session past its time, and forgets the sign-ins begun at a
  // provider that expired unfinished; how many sessions ended.
  Result<std::int64_t> Sweep();

  // Sign-ins begun at a provider, kept until the callback takes them
  // (once: a second Take of the same digest finds nothing).
  Result<void> Begun(const store::OidcLogin& login);
  Result<std::optional<store::OidcLogin>> Take(std::string_view state_digest);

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
