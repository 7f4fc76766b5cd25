// Log-in and log-out.

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/accounts/password_pool.h"
#include "server/accounts/totp.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// LoginPage sets the cookie anew each time it draws the form, so the hour runs from the last form
// shown.
constexpr std::chrono::seconds kLoginFormLife{3600};
// A log-in refused while every password check is taken: a check takes a
// fraction of a second, so the queue is soon free again.
constexpr std::chrono::seconds kBusyRetry{2};

// A failure to record is logged and goes no further: the log-in or log-out it describes still
// completes.
void Audit(Site& site, std::string_view action, const audit::Actor& who, const std::string& name) {
  auto ok = site.accounts.Audit(action, who, name, {});
  if (!ok) log::Printf("web: audit: %s", ok.error().Text().c_str());
}

// Draws the form for a first visit and for every refusal in LogIn, which differ only in status,
// notice and the page to go on to. The name and password typed before are not filled in again.
http::Response LoginPage(Site& site, const http::Request& req, int status, std::string_view notice,
                         std::string_view next = "/ui/") {
  // The form carries a token that must match a cookie of its own, so a
  // log-in cannot be posted from another site.
  std::string token = Cookie(req, site.frame.CookieName(kLoginCookie));
  // 32 random bytes in hex make 64 characters. A cookie of that length is used again, so forms
  // open in two tabs carry the same token and both can be posted; any other length, or no cookie,
  // draws a new one.
  if (token.size() != 64) {
    Bytes raw(32);
    if (auto ok = site.random(raw); !ok) {
      // A token nobody drew would be the same for every browser.
      log::Printf("web: log-in form token: %s", ok.error().Text().c_str());
      return Html(503, site.frame.Page("Unavailable", nullptr, "",
                                       "<h1>Unavailable</h1><p>The Gateway could not start a log-in; its log says "
                                       "why. Try again in a moment.</p>"));
    }
    token = HexEncode(raw);
  }
  // ShowLogin passes the address's argument as it came, so the check has to happen here, before
  // the value reaches the form or a provider's link.
  const std::string back = SafeNext(next);
  std::string body = "<h1>Log in</h1>\n";
  if (!notice.empty()) body += "<p class=\"notice bad\" role=\"alert\">" + Escape(notice) + "</p>\n";
  if (!site.providers.empty()) {
    body += "<section class=\"providers\">";
    for (const SignInProvider& p : site.providers) {
      std::string href = "/ui/login/oidc/" + p.name;
      // The path is percent-encoded as one argument first, then the whole address is escaped as an
      // attribute below; the default page is left out because it needs no mention.
      if (back != "/ui/") href += "?next=" + QueryEscape(back);
      body += "<p><a class=\"provider button\" href=\"" + Escape(href) + "\">Sign in with " + Escape(p.display_name) +
              "</a></p>";
    }
    body += "</section>\n";
  }
  const std::string form =
      "<form method=\"post\" action=\"/ui/login\" class=\"login\">" + Hidden("csrf", token) + Hidden("next", back) +
      "<label>Name <input name=\"name\" autocomplete=\"username\" autocapitalize=\"none\" required></label>"
      "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>"
      "<label>Code <small>(from your authenticator app, if you have one)</small>"
      "<input name=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\"></label>"
      "<button type=\"submit\">Log in</button></form>";
  // A passkey signs in without a password, so break-glass does not hide it.
  body += PasskeyLoginForm(site, token);
  if (site.break_glass) {
    // Open again after a password attempt, so its outcome is next to it.
    body += std::string("<details class=\"local\"") + (req.method == "POST" ? " open" : "") +
            "><summary>Local account (break-glass)</summary>" + form + "</details>";
  } else if (!site.providers.empty()) {
    body += "<h2>Local account</h2>" + form;
  } else {
    body += form;
  }
  http::Response r = Html(status, site.frame.Page("Log in", nullptr, "", body));
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kLoginCookie, token, kLoginFormLife));
  return r;
}

// The address only chooses between a fixed sentence and none, so its own text never becomes the
// notice.
http::Response ShowLogin(Site& site, const http::Request& req, const Visitor&) {
  return LoginPage(site, req, 200, req.Query("expired") == "1" ? "Your session has ended. Log in again." : "",
                   req.Query("next"));
}

// The order matters: the form token is checked first, then an attempt is reserved, then the
// password is checked, and only then is a session made. Every return after the reservation must
// either tell the attempt its outcome or mean it to count as a failure.
http::Response LogIn(Site& site, const http::Request& req, const Visitor&) {
  auto form = ParseForm(req.body);
  const std::string expected = Cookie(req, site.frame.CookieName(kLoginCookie));
  // The length test keeps a missing cookie from matching a missing field, as both read as empty.
  // The form is tested first because the later parts dereference it.
  if (!form || expected.size() != 64 || !accounts::ConstantTimeEqual((*form)["csrf"], expected)) {
    return LoginPage(site, req, 403, "The log-in form was out of date. Try again.");
  }
  // The same form of the name goes to the limiter and to the accounts, so both speak of one
  // person.
  const std::string name = audit::PersonName((*form)["name"]);
  const std::string next = SafeNext((*form)["next"]);
  const std::string& peer = req.peer;
  // Reserved before the password is checked: guesses sent at once are
  // counted as one after the other.
  auto attempt = site.limiter.Begin(name, peer);
  if (!attempt) {
    const long wait = static_cast<long>(attempt.error().count());
    // Rounded up, so that nobody is told to return too early: 60 seconds gives 1 minute and 61
    // gives 2. The Retry-After header carries the exact seconds.
    const long minutes = (wait + 59) / 60;
    const std::string when = wait < 60 ? Sprintf("%ld second%s", wait, wait == 1 ? "" : "s")
                                       : Sprintf("%ld minute%s", minutes, minutes == 1 ? "" : "s");
    http::Response r = LoginPage(
        site, req, 429, "Too many failed log-ins for this name or from this address. Try again in " + when + ".", next);
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
  }
  auto who = site.accounts.Login(name, (*form)["password"], (*form)["code"], peer, site.check_password);
  if (!who) {
    if (who.error().Is(accounts::ErrHashingBusy)) {
      // The password was never checked, so a busy Gateway must not slow this person's next try.
      attempt->Uncounted();
      http::Response r =
          LoginPage(site, req, 503, "The Gateway is busy checking other log-ins. Try again in a moment.", next);
      r.headers.emplace_back("Retry-After", std::to_string(kBusyRetry.count()));
      return r;
    }
    if (who.error().Is(accounts::ErrSecondFactorMissing)) {
      // The password was right: no failure to count.
      attempt->Uncounted();
      return LoginPage(site, req, 403,
                       "Your account has no second factor, which this Gateway requires. Ask an administrator to "
                       "run: zel-gateway approver totp " +
                           name + " and add the code it shows to an authenticator app.",
                       next);
    }
    if (who.error().Is(accounts::ErrUsePasskey)) {
      attempt->Uncounted();
      return LoginPage(site, req, 403, "This Gateway requires a second factor: sign in with your passkey.", next);
    }
    // The attempt is told nothing here, so its destructor counts the failure when this function
    // returns.
    if (who.error().Is(accounts::ErrBadLogin)) return LoginPage(site, req, 401, "Wrong name, password or code.", next);
    // What remains is trouble on the Gateway's side, which is not held against the name or the
    // address.
    attempt->Uncounted();
    log::Printf("web: log-in: %s", who.error().Text().c_str());
    return LoginPage(site, req, 503, "The Gateway could not check the log-in; its log says why.");
  }
  // Told before the session is created: the credentials were right, and a session that cannot be
  // stored must not count as a wrong password.
  attempt->Succeeded();
  // One word for how the person signed in, given to both the session and the audit record so that
  // the two agree.
  const std::string factor = who->totp_sealed.empty() ? "password" : "password+totp";
  auto token = site.sessions.Create(who->name, peer, {"", factor, Time()});
  if (!token) {
    log::Printf("web: new session: %s", token.error().Text().c_str());
    return LoginPage(site, req, 503, "The Gateway could not start a session; its log says why.");
  }
  Audit(site, audit::kApproverLogin, audit::Actor::Approver(who->name, peer, {"", "", "", "", factor}), who->name);
  http::Response r = Redirect(next);
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kSessionCookie, *token, site.session_life));
  // An empty value with no life left makes the browser drop the form's cookie, so the next log-in
  // form draws a new token. Each cookie needs a Set-Cookie header of its own.
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kLoginCookie, "", std::chrono::seconds(0)));
  return r;
}

// The browser's cookie is cleared and the log-out recorded even when ending the session fails;
// that error shows only in the log.
http::Response LogOut(Site& site, const http::Request& req, const Visitor& v) {
  if (auto ok = site.sessions.End(v.token); !ok) log::Printf("web: log out: %s", ok.error().Text().c_str());
  Audit(site, audit::kApproverLogout, Acting(v, req), v.name);
  http::Response r = Redirect("/ui/login");
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kSessionCookie, "", std::chrono::seconds(0)));
  return r;
}

constexpr Route kRoutes[] = {
    {"GET", "/ui/login", Access::kAnyone, ShowLogin},
    {"POST", "/ui/login", Access::kAnyone, LogIn},
    {"POST", "/ui/logout", Access::kSignedIn, LogOut},
};

}  // namespace

namespace {

// A path a browser would resolve elsewhere: a "." or ".." segment, or a
// percent escape (browsers read "%2e" as a dot; none of our pages needs one).
bool Wanders(std::string_view path) {
  if (path.find('%') != std::string_view::npos) return true;
  // Runs to at <= size so that the last segment is looked at too: "/ui/.." splits into "", "ui"
  // and "..". When no slash is left, end is the size, and the step past it stops the loop.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

// Falls back to the start page instead of reporting an error, so callers can use the result as it
// is. It must begin with "/ui/" and stay there: "/ui/../x" and "/ui//x" both give "/ui/".
std::string SafeNext(std::string_view next) {
  // Spaces, control characters and bytes outside ASCII all fail, whether char is signed or not, so
  // no line break can reach the Location header.
  const bool printable = std::all_of(next.begin(), next.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  // Only the part before "?" or "#" is searched for dots and percent signs, so
  // "/ui/history?user=a%20b" is kept. The tests for "//" and a backslash cover the query as well.
  if (!printable || !next.starts_with("/ui/") || next.find("//") != std::string_view::npos ||
      next.find('\\') != std::string_view::npos || next.size() > 512 ||
      Wanders(next.substr(0, std::min(next.find_first_of("?#"), next.size())))) {
    return "/ui/";
  }
  return std::string(next);
}

std::span<const Route> LoginRoutes() { return kRoutes; }

}  // namespace zel::server::web
