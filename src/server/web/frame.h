#pragma once
// What every page shares: the frame around a page's body, answers (HTML,
// redirects), cookies, the outcome notices a redirect may name, times, and
// the security headers every answer carries.

#include <chrono>
#include <string>
#include <string_view>

#include "base/time.h"
#include "server/audit/audit.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/web/sessions.h"

namespace zel::server::web {

inline constexpr std::string_view kSessionCookie = "zel-session";
inline constexpr std::string_view kLoginCookie = "zel-login";
// A sign-in at a provider under way: its state, matched at the callback so
// that nobody can finish, in someone else's browser, a sign-in they began.
inline constexpr std::string_view kProviderCookie = "zel-oidc";

// The browser a request comes from, and its approver when signed in.
struct Visitor {
  Sessions::State state = Sessions::State::kNone;
  std::string name;
  std::string token;      // the session cookie's
  std::string csrf;       // the session's form token
  audit::SignIn sign_in;  // how the session was signed in
};

class Frame {
 public:
  // `unbound`: the Gateway's certificates name the bare login, not a host;
  // every signed-in page says so until it changes.
  Frame(bool tls, std::chrono::seconds refresh, bool unbound = false)
      : tls_(tls), refresh_(refresh), unbound_(unbound) {}

  // A whole page: `body` inside the header (with the navigation, `nav`
  // marked current, and the unbound banner, for a signed-in visitor) and
  // our script and style.
  std::string Page(std::string_view title, const Visitor* v, std::string_view nav, std::string_view body) const;
  // The cookie's name: over TLS with the __Host- prefix.
  std::string CookieName(std::string_view base) const;
  // A Set-Cookie value, HttpOnly and SameSite=Strict (Secure over TLS);
  // `lax`: SameSite=Lax, for a cookie that must come back with the
  // provider's redirect to us.
  std::string Cookie(std::string_view base, std::string_view value, std::chrono::seconds max_age,
                     bool lax = false) const;
  // The wrapper adding the pages' security headers (our own script and
  // style only, never framed; HSTS over TLS) to every answer.
  http::Wrapper Secure() const;

 private:
  bool tls_;
  std::chrono::seconds refresh_;
  bool unbound_;
};

http::Response Html(int status, std::string body);
http::Response Redirect(std::string_view to);
// The notice a redirect's "done" argument names, as markup; empty for a
// key that names none, so no text from the address bar is ever shown.
std::string Notice(std::string_view key);
// A time as a <time> element, "-" for none.
std::string When(const Time& t);
std::string Hidden(std::string_view name, std::string_view value);

}  // namespace zel::server::web
