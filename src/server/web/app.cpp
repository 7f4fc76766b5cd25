/*
 * Serves the approvers' web pages: log-in, pending requests, waiting devices and the decision
 * history. Handle passes a request to route, which answers the public paths first, then looks up
 * the session, then checks the CSRF token on a POST, and only then picks a page or an action.
 * Actions call the approval service and answer with a redirect whose "done" key names an outcome;
 * the page that loads next turns that key into a note. Pages are built as strings, so a value from
 * outside is escaped where it is added. The log-in form has no session yet and uses a cookie and
 * token pair of its own.
 */
#include "server/web/app.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "json/writer.h"
#include "server/accounts/totp.h"
#include "server/web/assets.h"
#include "server/web/html.h"

namespace zel::server::web {
namespace {

constexpr std::string_view kSessionCookie = "zel-session";
constexpr std::string_view kLoginCookie = "zel-login";
// One hour, in seconds. loginPage sends the cookie again each time it draws the form, so the hour
// restarts with each showing.
constexpr std::chrono::seconds kLoginFormLife{3600};
// Caps the rows that pass the filters, not the events looked at, so a narrow filter can still
// reach far back.
constexpr std::size_t kHistoryRows = 200;
// Counted in bytes. The deny form in requestsPage repeats this number as its maxlength, so change
// both together.
constexpr std::size_t kMaxMessage = 500;

// Only our own files run and style the pages; nothing may frame them.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The outcome notes a redirect may name; anything else names none, so no
// text from the address bar is ever shown.
const std::map<std::string, std::string, std::less<>>& Notices() {
  // The keys are the ones ErrorKey, decide and approveDevice put after "done=". A new outcome
  // needs an entry here, or the redirect lands on a page with no note. The transparent comparator
  // lets Notice look up a string_view without building a string.
  static const std::map<std::string, std::string, std::less<>> notices = {
      {"approved", "Approved: the certificate is issued."},
      {"recorded", "Approval recorded: the rule wants more approvers."},
      {"self", "Nobody approves a request made from their own device."},
      {"group", "The rule for that request wants an approver from another group."},
      {"twice", "You approved that request already: the rule wants another approver."},
      {"denied", "Denied: the requester sees your message."},
      {"gone", "There is no such request."},
      {"decided", "That request was decided already."},
      {"expired", "That request expired before it was decided."},
      {"revoked", "The device that asked is no longer approved."},
      {"error", "The Gateway could not do that; its log says why."},
      {"device-approved", "Device approved."},
      {"wrong-code", "Wrong code: the device was not approved. Ask its user to read the code again."},
      {"expired-code", "That device's code has expired: its user must enroll again."},
      {"device-gone", "That device is no longer waiting for approval."},
      {"bad-owner", "An owner's name is one line of at most 64 bytes: the device was not approved."},
  };
  return notices;
}

// Returns finished markup, or nothing for an unknown or absent key, so callers can append the
// result unconditionally.
std::string Notice(std::string_view key) {
  auto it = Notices().find(key);
  if (it == Notices().end()) return {};
  // An outcome counts as bad unless it is listed here, so a new favourable key must be added to
  // this line as well as to the map.
  const bool bad = key != "approved" && key != "denied" && key != "device-approved";
  return std::string("<p class=\"notice") + (bad ? " bad" : "") + "\" role=\"status\">" + Escape(it->second) + "</p>";
}

// Going through whole Unix seconds drops any fraction. The machine-readable attribute keeps the
// RFC 3339 form, while the visible text swaps the "T" for a space and a final "Z" for " UTC":
// "T09:30:00Z" ends up as " 09:30:00 UTC". An unset time shows as "-".
std::string When(const Time& t) {
  if (t.IsZero()) return "-";
  std::string s = FormatRFC3339(Time::FromUnix(t.Unix()));
  std::string shown = s;
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  if (shown.ends_with("Z")) shown = shown.substr(0, shown.size() - 1) + " UTC";
  return "<time datetime=\"" + Escape(s) + "\">" + Escape(shown) + "</time>";
}

std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + Escape(name) + "\" value=\"" + Escape(value) + "\">";
}

// The result is markup that is already escaped, so callers must not escape it again. Only the
// first 12 characters of the ID are shown; a shorter ID is shown whole. An ID that is not in the
// map still gets a label.
std::string DeviceLabel(const std::map<std::string, store::Device>& devices, const std::string& id) {
  auto it = devices.find(id);
  std::string name = it != devices.end() ? it->second.name : "unknown device";
  return Escape(name) + " <code>" + Escape(id.substr(0, 12)) + "</code>";
}

// Maps a service error to a key of Notices. An error not listed becomes "error", which is also the
// sign for decide to write the details to the log, since the approver sees only a general note.
std::string ErrorKey(const Error& e) {
  if (e.Is(approval::ErrNotFound)) return "gone";
  if (e.Is(approval::ErrDecided)) return "decided";
  if (e.Is(approval::ErrExpired)) return "expired";
  if (e.Is(approval::ErrDeviceRevoked)) return "revoked";
  if (e.Is(approval::ErrSelfApproval)) return "self";
  if (e.Is(approval::ErrNotInGroup)) return "group";
  if (e.Is(approval::ErrAlreadyApproved)) return "twice";
  return "error";
}

// "1234-5678", also typed as "1234 5678" or "12345678".
std::string NormalizeCode(std::string_view typed) {
  // Spaces and dashes are dropped wherever they stand, so "12 34-5678" collects "12345678" and
  // comes back as "1234-5678".
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != ' ' && c != '-') {
      // Any other character means this is not a code: the input goes back as typed, cut to 20
      // bytes, and is left to fail the comparison in approveDevice.
      return std::string(typed.substr(0, 20));
    }
  }
  // With too few or too many digits there is no dash to place, so "1234567" is returned unchanged.
  if (digits.size() != 8) return digits;
  return digits.substr(0, 4) + "-" + digits.substr(4);
}

}  // namespace

// Who is asking, filled in by route for one request. The csrf field is set only once the session
// has proved active, so the pages and actions that take a Visitor can rely on both name and csrf.
struct App::Visitor {
  Sessions::State state = Sessions::State::kNone;
  std::string name;
  std::string token;
  std::string csrf;
};

// Members are initialized in the order the class declares them, not the order written here. clock_
// must therefore be declared before sessions_, because it copies the clock that sessions_ then
// takes by move.
App::App(approval::Service& service, accounts::Accounts& accounts, store::Store& store, Options options,
         approval::Clock clock, LoginLimiter::Clock steady)
    : service_(service),
      accounts_(accounts),
      store_(store),
      options_(options),
      clock_(clock),
      sessions_(store, options.sessions, std::move(clock)),
      limiter_(options.login, std::move(steady)) {}

// The slash in the prefix matters: "/ui/devices" is ours, while a path such as "/uix" is not.
bool App::Serves(std::string_view path) { return path == "/" || path == "/ui" || path.starts_with("/ui/"); }

// A failed sweep is logged and otherwise ignored; nothing is reported to the caller.
void App::Sweep() {
  if (auto n = sessions_.Sweep(); !n) log::Printf("web: end stale sessions: %s", n.error().Text().c_str());
}

// Adding the headers here rather than in the page builders means that redirects, errors, style
// sheets and JSON carry them too, and a new route gets them without further work.
http::Response App::Handle(const http::Request& req) {
  http::Response r = route(req);
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Sent only under TLS, as browsers ignore this header over plain HTTP. The age is in seconds and
  // comes to 365 days.
  if (options_.tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  // Pages hold session-bound tokens and request details, so caching is off unless the route chose
  // otherwise, as the style sheet and script do. The name is compared exactly, so a route must
  // spell it "Cache-Control" or both headers go out.
  if (std::none_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "Cache-Control"; })) {
    r.headers.emplace_back("Cache-Control", "no-store");
  }
  return r;
}

std::string App::cookieName(std::string_view base) const {
  // Over TLS the __Host- prefix makes browsers refuse the cookie unless it
  // is Secure, for this host only, on every path.
  return (options_.tls ? "__Host-" : "") + std::string(base);
}

// The value is not encoded, so it must already be fit for a cookie, as hex is. A max_age of zero
// makes the browser drop the cookie. Clearing goes through here too because the name, path and
// Secure flag must fit the cookie being replaced.
std::string App::cookie(std::string_view base, std::string_view value, std::chrono::seconds max_age) const {
  return cookieName(base) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(max_age.count()) +
         "; HttpOnly; SameSite=Strict" + (options_.tls ? "; Secure" : "");
}

http::Response App::html(int status, std::string body) const {
  http::Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// Status 303 makes the browser fetch the target with GET, so reloading after a form was posted
// does not post it again. The target goes into the header as it is, so callers build it from fixed
// paths and keys, never from request text.
http::Response App::redirect(std::string_view to) const {
  http::Response r;
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", std::string(to));
  return r;
}

// Only the title and the visitor's name are escaped here; body goes in as markup, so its builder
// must have escaped the values in it. A null visitor gives a bare page with no links, log-out
// button or refresh interval, as used for log-in and for a session that could not be read. An
// empty nav marks no link as current.
std::string App::page(std::string_view title, const Visitor* v, std::string_view nav, std::string_view body) const {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      Escape(title) +
      " · zel</title><link rel=\"stylesheet\" href=\"/ui/app.css\">"
      "<script src=\"/ui/app.js\" defer></script></head>\n<body";
  if (v != nullptr) out += " data-refresh=\"" + std::to_string(options_.refresh.count()) + "\"";
  out += ">\n<header><span class=\"brand\">zel</span>";
  if (v != nullptr) {
    auto link = [&](std::string_view href, std::string_view key, std::string_view label, std::string_view badge) {
      out += "<a href=\"" + std::string(href) + "\"" + (nav == key ? " aria-current=\"page\"" : "") + ">" +
             std::string(label);
      if (!badge.empty()) out += " <span class=\"badge\" id=\"" + std::string(badge) + "\"></span>";
      out += "</a>";
    };
    out += "<nav>";
    link("/ui/", "requests", "Requests", "count-requests");
    link("/ui/devices", "devices", "Devices", "count-devices");
    link("/ui/history", "history", "History", "");
    out += "</nav><form method=\"post\" action=\"/ui/logout\" class=\"logout\">" + Hidden("csrf", v->csrf) +
           "<button type=\"submit\">Log out " + Escape(v->name) + "</button></form>";
  }
  out += "</header>\n<main>\n";
  out += body;
  out += "\n</main>\n</body></html>\n";
  return out;
}

http::Response App::route(const http::Request& req) {
  const std::string& p = req.path;
  if (p == "/" || p == "/ui") return redirect("/ui/");
  // These come before the session check because the log-in page needs them while nobody is signed
  // in.
  if (p == "/ui/app.css" || p == "/ui/app.js") {
    if (req.method != "GET" && req.method != "HEAD") return html(405, "");
    http::Response r;
    r.content_type = p.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
    r.body = std::string(p.ends_with(".css") ? kStyleSheet : kScript);
    // "no-cache" lets the browser keep a copy but makes it ask again before using it, so pages do
    // not run with an outdated script or style.
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
  }
  if (p == "/ui/login") {
    if (req.method == "POST") return login(req);
    if (req.method != "GET") return html(405, "");
    return loginPage(req, 200, req.Query("expired") == "1" ? "Your session has ended. Log in again." : "");
  }

  Visitor v;
  v.token = Cookie(req, cookieName(kSessionCookie));
  if (!v.token.empty()) {
    auto found = sessions_.Find(v.token);
    // A store that cannot be read is not the same as no session. Answering 503 keeps the visitor's
    // cookie, where a redirect to the log-in page would suggest they had been signed out.
    if (!found) {
      log::Printf("web: read session: %s", found.error().Text().c_str());
      return html(503, page("Unavailable", nullptr, "",
                            "<h1>Unavailable</h1><p>The Gateway cannot read its "
                            "database just now. Try again in a moment.</p>"));
    }
    v.state = found->state;
    v.name = found->session.approver;
  }
  // Everything below needs an active session. An unknown path also ends here for someone not
  // signed in, so "not found" is only told to approvers.
  if (v.state != Sessions::State::kActive) {
    // A script's request would follow a redirect and receive the log-in page as if it were data,
    // so API paths get a plain 401 instead.
    if (p.starts_with("/ui/api/")) {
      http::Response r = http::ErrorResponse(401, "not signed in");
      return r;
    }
    return redirect(v.state == Sessions::State::kExpired ? "/ui/login?expired=1" : "/ui/login");
  }
  // Derived from the session token, so the forms and the check below agree without a separately
  // stored value, and a token from one session does not fit another.
  v.csrf = Sessions::CsrfToken(v.token);

  // The token is checked before the path is looked at, so a new POST action added below is covered
  // without doing anything itself. A body that does not parse, or lacks the field, counts as an
  // empty token and is refused.
  if (req.method == "POST") {
    auto form = ParseForm(req.body);
    const std::string sent = form ? (*form)["csrf"] : std::string();
    if (!accounts::ConstantTimeEqual(sent, v.csrf)) {
      log::Printf("web: %s: form without a valid CSRF token for %s", p.c_str(), v.name.c_str());
      return html(403, page("Refused", &v, "",
                            "<h1>Refused</h1><p>This form did not come from these pages, or it is out of date. "
                            "Go back, reload the page and try again.</p>"));
    }
    if (p == "/ui/logout") return logout(req, v);
    if (p == "/ui/requests/approve") return decide(req, v, true);
    if (p == "/ui/requests/deny") return decide(req, v, false);
    if (p == "/ui/devices/approve") return approveDevice(req, v);
    return html(404, page("Not found", &v, "", "<h1>Not found</h1>"));
  }
  if (req.method != "GET" && req.method != "HEAD") return html(405, "");
  if (p == "/ui/") return requestsPage(req, v);
  if (p == "/ui/api/pending") return pendingJson(v);
  if (p == "/ui/devices") return devicesPage(req, v);
  if (p == "/ui/history") return historyPage(req, v);
  return html(404, page("Not found", &v, "", "<h1>Not found</h1><p><a href=\"/ui/\">Pending requests</a></p>"));
}

http::Response App::loginPage(const http::Request& req, int status, std::string_view notice) {
  // The form carries a token that must match a cookie of its own, so a
  // log-in cannot be posted from another site.
  std::string token = Cookie(req, cookieName(kLoginCookie));
  // A cookie of the right length is reused, so log-in forms open in several tabs share one token
  // and opening the second does not spoil the first. Otherwise 32 bytes are drawn, which is 64
  // characters in hex.
  if (token.size() != 64) {
    Bytes raw(32);
    (void)crypto::RandomBytes(raw);
    token = HexEncode(raw);
  }
  std::string body = "<h1>Log in</h1>\n";
  if (!notice.empty()) body += "<p class=\"notice bad\" role=\"alert\">" + Escape(notice) + "</p>\n";
  body +=
      "<form method=\"post\" action=\"/ui/login\" class=\"login\">" + Hidden("csrf", token) +
      "<label>Name <input name=\"name\" autocomplete=\"username\" autocapitalize=\"none\" required></label>"
      "<label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" required></label>"
      "<label>Code <small>(from your authenticator app, if you have one)</small>"
      "<input name=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\"></label>"
      "<button type=\"submit\">Log in</button></form>";
  http::Response r = html(status, page("Log in", nullptr, "", body));
  // The cookie must leave in the same response as the form: login compares the two and turns away
  // a form whose cookie is gone.
  r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, token, kLoginFormLife));
  return r;
}

http::Response App::login(const http::Request& req) {
  auto form = ParseForm(req.body);
  const std::string expected = Cookie(req, cookieName(kLoginCookie));
  // The length test is needed as well as the comparison: with no cookie and no form field both
  // sides would be empty, and so equal.
  if (!form || expected.size() != 64 || !accounts::ConstantTimeEqual((*form)["csrf"], expected)) {
    return loginPage(req, 403, "The log-in form was out of date. Try again.");
  }
  const std::string name = (*form)["name"];
  const std::string& peer = req.peer;
  // Asked before the password is checked, so an attempt made during the wait is neither verified
  // nor counted as another failure.
  if (auto wait = limiter_.Wait(name, peer)) {
    // Rounds up to whole minutes: 61 seconds gives 120 / 60 = 2, and 60 seconds gives 119 / 60 =
    // 1. Retry-After below carries the exact seconds.
    const long minutes = static_cast<long>((wait->count() + 59) / 60);
    http::Response r =
        loginPage(req, 429,
                  Sprintf("Too many failed log-ins for this name or from this address. Try again in %ld minute%s.",
                          minutes, minutes == 1 ? "" : "s"));
    r.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    return r;
  }
  auto who = accounts_.Login(name, (*form)["password"], (*form)["code"], peer);
  if (!who) {
    // Only a wrong log-in counts against the name and address. A fault on the server's side is
    // logged and answered with 503, so an outage does not lock approvers out. The message does not
    // say which of the three fields was wrong.
    if (who.error().Is(accounts::ErrBadLogin)) {
      limiter_.Failed(name, peer);
      return loginPage(req, 401, "Wrong name, password or code.");
    }
    log::Printf("web: log-in: %s", who.error().Text().c_str());
    return loginPage(req, 503, "The Gateway could not check the log-in; its log says why.");
  }
  // Uses the name as typed, the same key that Wait and Failed were given. The session and the
  // audit entry use the name from the account instead.
  limiter_.Succeeded(name);
  auto token = sessions_.Create(who->name, peer);
  if (!token) {
    log::Printf("web: new session: %s", token.error().Text().c_str());
    return loginPage(req, 503, "The Gateway could not start a session; its log says why.");
  }
  (void)accounts_.Audit("approver.login", {"approver:" + who->name, peer}, who->name, {});
  http::Response r = redirect("/ui/");
  r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, *token, options_.sessions.max_age));
  // The log-in token has done its work, so its cookie is dropped as the session cookie is set.
  r.headers.emplace_back("Set-Cookie", cookie(kLoginCookie, "", std::chrono::seconds(0)));
  return r;
}

http::Response App::logout(const http::Request& req, const Visitor& v) {
  // A failure here is only logged: the audit entry, the cleared cookie and the redirect follow
  // either way.
  if (auto ok = sessions_.End(v.token); !ok) log::Printf("web: log out: %s", ok.error().Text().c_str());
  (void)accounts_.Audit("approver.logout", {"approver:" + v.name, req.peer}, v.name, {});
  http::Response r = redirect("/ui/login");
  r.headers.emplace_back("Set-Cookie", cookie(kSessionCookie, "", std::chrono::seconds(0)));
  return r;
}

namespace {

// What the pages show of the pending requests and devices.
struct Pending {
  std::vector<store::Request> requests;
  // Not limited to waiting devices, because a pending request normally comes from a device
  // approved earlier and its name is needed too.
  std::map<std::string, store::Device> devices;  // every device, by ID
  std::size_t devices_waiting = 0;
};

// Reads both lists or fails as a whole, so a page never shows requests beside a device list that
// could not be read.
Result<Pending> ReadPending(approval::Service& service) {
  Pending out;
  auto requests = service.Requests(true);
  if (!requests) return Fail(requests.error());
  out.requests = std::move(*requests);
  auto devices = service.Devices();
  if (!devices) return Fail(devices.error());
  for (store::Device& d : *devices) {
    if (d.status == store::kDevicePending) ++out.devices_waiting;
    // The ID is copied first because the device is moved in the same call that uses the ID as its
    // key.
    std::string id = d.id;
    out.devices.emplace(std::move(id), std::move(d));
  }
  return out;
}

// Approvals a pending request still needs before it is issued.
std::int64_t ApprovalsNeeded(const store::Request& r) { return std::max<std::int64_t>(r.approvals_needed - r.approvals, 0); }

}  // namespace

// Draws one card for each pending request, with separate forms for approving and denying; both
// carry the request's ID and the CSRF token. User, host, address and reason come from the request,
// so they are escaped.
http::Response App::requestsPage(const http::Request& req, const Visitor& v) {
  auto pending = ReadPending(service_);
  if (!pending) {
    log::Printf("web: pending requests: %s", pending.error().Text().c_str());
    return html(503, page("Unavailable", &v, "requests", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }
  std::string body = "<h1>Pending requests</h1>\n" + Notice(req.Query("done"));
  body += "<section id=\"requests\" data-csrf=\"" + Escape(v.csrf) + "\">\n";
  // The note is in the page even when requests exist, only hidden, so it can be revealed without
  // loading the page again.
  body += std::string("<p class=\"empty\" id=\"none\"") + (pending->requests.empty() ? "" : " hidden") +
          ">No requests are waiting.</p>\n";
  for (const store::Request& r : pending->requests) {
    body += "<article class=\"request\" data-id=\"" + Escape(r.id) + "\">";
    body += "<h2 class=\"target\">" + Escape(r.target_user) + "@" + Escape(r.target_host) + "</h2><dl>";
    body += "<dt>Device</dt><dd class=\"device\">" + DeviceLabel(pending->devices, r.device_id) + "</dd>";
    body += "<dt>Asked</dt><dd class=\"asked\">" + When(r.created_at) + " from " + Escape(r.address) + "</dd>";
    if (!r.reason.empty()) body += "<dt>Reason</dt><dd class=\"reason\">" + Escape(r.reason) + "</dd>";
    body += "<dt>Approvals needed</dt><dd class=\"needed\">" + std::to_string(ApprovalsNeeded(r)) + "</dd></dl>";
    body += "<div class=\"actions\"><form method=\"post\" action=\"/ui/requests/approve\">" + Hidden("csrf", v.csrf) +
            Hidden("id", r.id) + "<button type=\"submit\" class=\"approve\">Approve</button></form>";
    body += "<form method=\"post\" action=\"/ui/requests/deny\" class=\"deny\">" + Hidden("csrf", v.csrf) +
            Hidden("id", r.id) +
            "<input name=\"message\" maxlength=\"500\" placeholder=\"Message to the requester\" "
            "aria-label=\"Message to the requester\"><button type=\"submit\" class=\"deny\">Deny</button></form>"
            "</div></article>\n";
  }
  body += "</section>";
  return html(200, page("Requests", &v, "requests", body));
}

// Gives the same facts as the cards of requestsPage, with the ID cut to 12 characters and the same
// name for an unknown device. The strings are not HTML-escaped here, so whatever puts them into a
// page must insert them as text.
http::Response App::pendingJson(const Visitor&) {
  auto pending = ReadPending(service_);
  if (!pending) {
    log::Printf("web: pending requests: %s", pending.error().Text().c_str());
    return http::ErrorResponse(503, "database unavailable");
  }
  json::Array requests;
  for (const store::Request& r : pending->requests) {
    auto d = pending->devices.find(r.device_id);
    requests.emplace_back(json::Object{
        {"id", r.id},
        {"user", r.target_user},
        {"host", r.target_host},
        {"device_id", r.device_id.substr(0, 12)},
        {"device_name", d != pending->devices.end() ? d->second.name : std::string("unknown device")},
        {"created", FormatRFC3339(Time::FromUnix(r.created_at.Unix()))},
        {"address", r.address},
        {"reason", r.reason},
        {"needed", static_cast<double>(ApprovalsNeeded(r))},
    });
  }
  http::Response out;
  out.body = *json::Write(
      json::Object{{"requests", std::move(requests)}, {"devices", static_cast<double>(pending->devices_waiting)}});
  return out;
}

// Carries out both decisions, as they differ only in the service call and the message. The
// outcome, good or bad, becomes a key in the redirect.
http::Response App::decide(const http::Request& req, const Visitor& v, bool approve) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  const std::string id = form["id"];
  const approval::Actor who{"approver:" + v.name, req.peer};
  // The rules ask for the groups the account is in now, not when it signed in.
  auto account = accounts_.Get(v.name);
  // Two cases end here: the look-up failed, which is logged, or it worked but the account no
  // longer exists. Without an account there are no groups to judge by, so nothing is decided.
  if (!account || !*account) {
    if (!account) log::Printf("web: approver %s: %s", v.name.c_str(), account.error().Text().c_str());
    return redirect("/ui/?done=error");
  }
  const approval::Approver approver{v.name, (*account)->groups};
  std::string key;
  if (approve) {
    auto r = service_.Approve(id, approver, who);
    // A request that is still pending after a successful approval needs more approvers, hence
    // "recorded" rather than "approved".
    key = !r ? ErrorKey(r.error()) : r->status == approval::kPending ? "recorded" : "approved";
    if (!r && key == "error") log::Printf("web: approve %s: %s", id.c_str(), r.error().Text().c_str());
  } else {
    std::string message = form["message"];
    // The form's maxlength binds only the browser, so the limit is applied again here.
    if (message.size() > kMaxMessage) message.resize(kMaxMessage);
    auto r = service_.Deny(id, message, approver, who);
    key = r ? "denied" : ErrorKey(r.error());
    if (!r && key == "error") log::Printf("web: deny %s: %s", id.c_str(), r.error().Text().c_str());
  }
  return redirect("/ui/?done=" + key);
}

http::Response App::devicesPage(const http::Request& req, const Visitor& v) {
  auto devices = service_.Devices();
  if (!devices) {
    log::Printf("web: devices: %s", devices.error().Text().c_str());
    return html(503, page("Unavailable", &v, "devices", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }
  const Time now = clock_().ToUTC();
  std::string body = "<h1>Devices waiting</h1>\n" + Notice(req.Query("done"));
  body += "<p class=\"hint\">Approve a device only with the code its user reads out to you from their screen.</p>\n";
  std::size_t shown = 0;
  for (const store::Device& d : *devices) {
    // Skips devices that approveDevice would turn away: not pending, without a code, or with a
    // code that has run out. The expiry moment itself already counts as too late.
    if (d.status != store::kDevicePending || d.code.empty() || !now.Before(d.code_expires)) continue;
    ++shown;
    body += "<article class=\"device\" data-id=\"" + Escape(d.id) + "\"><h2>" + Escape(d.name) + "</h2><dl>";
    body += "<dt>Host</dt><dd>" + Escape(d.hostname) + " (" + Escape(d.os_type) + ")</dd>";
    body += "<dt>Device ID</dt><dd><code>" + Escape(d.id.substr(0, 16)) + "</code></dd>";
    body += "<dt>Enrolled</dt><dd>" + When(d.enrolled_at) + " from " + Escape(d.address) + "</dd>";
    body += "<dt>Code valid until</dt><dd>" + When(d.code_expires) + "</dd></dl>";
    // The code is never printed on this page, only asked for, so that the approver has to get it
    // from the device's user.
    body += "<form method=\"post\" action=\"/ui/devices/approve\" class=\"code\">" + Hidden("csrf", v.csrf) +
            Hidden("id", d.id) +
            "<label>Code <input name=\"code\" inputmode=\"numeric\" autocomplete=\"off\" placeholder=\"1234-5678\" "
            "maxlength=\"12\" required></label><label>Owner <input name=\"owner\" autocomplete=\"off\" "
            "maxlength=\"64\" placeholder=\"the person whose device it is\"></label>"
            "<button type=\"submit\" class=\"approve\">Approve</button></form>"
            "</article>\n";
  }
  if (shown == 0) body += "<p class=\"empty\">No devices are waiting.</p>";
  return html(200, page("Devices", &v, "devices", body));
}

// Checks in order that the device is still waiting, that its code is still valid and that the
// typed code is right, and only then approves. A late attempt is thus told that the code expired,
// whether or not it was typed correctly.
http::Response App::approveDevice(const http::Request& req, const Visitor& v) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  const std::string id = form["id"];
  const std::string code = NormalizeCode(form["code"]);
  const approval::Actor who{"approver:" + v.name, req.peer};
  const Time now = clock_().ToUTC();
  std::optional<store::Device> device;
  auto read = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto d = tx.GetDevice(id);
    if (!d) return Fail(d.error());
    device = std::move(*d);
    return {};
  });
  if (!read) {
    log::Printf("web: read device: %s", read.error().Text().c_str());
    return redirect("/ui/devices?done=error");
  }
  if (!device || device->status != store::kDevicePending || device->code.empty()) {
    return redirect("/ui/devices?done=device-gone");
  }
  if (!now.Before(device->code_expires)) return redirect("/ui/devices?done=expired-code");
  // Compared with the code of the device whose form was sent, so the code of another waiting
  // device is refused here. The refusal goes to the audit log and shows up in the history as
  // "wrong device code".
  if (!accounts::ConstantTimeEqual(code, device->code)) {
    auto ok = accounts_.Audit("device.code_refused", {who.who, who.address}, device->id,
                              json::Object{{"name", device->name}});
    if (!ok) log::Printf("web: audit: %s", ok.error().Text().c_str());
    return redirect("/ui/devices?done=wrong-code");
  }
  // The owner, when named, may never approve this device's requests.
  auto d = service_.ApproveDevice(device->code, who, Trim(form["owner"], " "));
  // The read above has ended by the time the service acts, so the device may have expired or been
  // decided in between. Those errors therefore lead to the same notes as the checks before.
  if (!d) {
    if (d.error().Is(approval::ErrExpired)) return redirect("/ui/devices?done=expired-code");
    if (d.error().Is(approval::ErrInvalid)) return redirect("/ui/devices?done=bad-owner");
    if (d.error().Is(approval::ErrNotFound) || d.error().Is(approval::ErrDecided)) {
      return redirect("/ui/devices?done=device-gone");
    }
    log::Printf("web: approve device: %s", d.error().Text().c_str());
    return redirect("/ui/devices?done=error");
  }
  return redirect("/ui/devices?done=device-approved");
}

namespace {

// Holds its own copy of the event, because rows are drawn after the list they were read from is
// gone.
struct HistoryRow {
  store::AuditEvent event;
  std::string decision;  // approved, denied, expired, device
  std::string user, host, device;
};

// A missing key and a value that is not a string both read as empty, so callers need one test
// only.
std::string DetailText(const json::Object& details, std::string_view key) {
  auto it = details.find(std::string(key));
  return it != details.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// The decision an audit action records, or empty for other actions.
std::string DecisionOf(std::string_view action) {
  if (action == "request.approved") return "approved";
  if (action == "request.denied") return "denied";
  if (action == "request.expired") return "expired";
  if (action == "device.approved" || action == "device.revoked" || action == "device.code_refused") return "device";
  return {};
}

}  // namespace

// Reads the audit log for the chosen days, keeps the events that record a decision and pass the
// filters, and draws them as a table. Filters come from the query string and are put back into the
// form, so a filtered view can be bookmarked.
http::Response App::historyPage(const http::Request& req, const Visitor& v) {
  const std::string f_user = req.Query("user"), f_host = req.Query("host"), f_approver = req.Query("approver"),
                    f_decision = req.Query("decision");
  int days = 7;
  if (std::string d = req.Query("days"); !d.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    // The whole text must be a number, or the default of 7 stays: "30" gives 30, "30x" gives 7,
    // and so does a number too large for an int. Numbers out of range are pulled in, so 0 becomes
    // 1 and 500 becomes 90.
    if (ec == std::errc() && end == d.data() + d.size()) days = std::clamp(n, 1, 90);
  }
  const Time since = clock_().ToUTC().Add(-std::chrono::hours(24) * days);
  std::vector<HistoryRow> rows;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto events = tx.ListAudit(since, 1'000'000);
    if (!events) return Fail(events.error());
    // Requests already looked up in this read, by ID. Several events can concern one request, and
    // a look-up that found nothing is remembered as well.
    std::map<std::string, std::optional<store::Request>> requests;
    // Walks the list from its end and stops once enough rows have matched, so the last events in
    // the list are the ones kept.
    for (auto it = events->rbegin(); it != events->rend() && rows.size() < kHistoryRows; ++it) {
      HistoryRow row;
      row.decision = DecisionOf(it->action);
      if (row.decision.empty()) continue;
      if (!f_decision.empty() && f_decision != row.decision) continue;
      if (row.decision != "device") {
        row.user = DetailText(it->details, "target_user");
        row.host = DetailText(it->details, "target_host");
        row.device = DetailText(it->details, "device_id");
        // Events that name their target are used as they are. For the others the subject is the
        // request's ID and the target comes from the request itself; if there is no such request,
        // the row stays and shows "-".
        if (row.user.empty()) {
          auto [at, fresh] = requests.try_emplace(it->subject);
          if (fresh) {
            auto r = tx.GetRequest(it->subject);
            if (!r) return Fail(r.error());
            at->second = std::move(*r);
          }
          if (at->second) {
            row.user = at->second->target_user;
            row.host = at->second->target_host;
            row.device = at->second->device_id;
          }
        }
      } else {
        row.device = it->subject;
      }
      const std::string& actor = it->actor;
      // Splits at the first colon: "approver:kim" can be filtered as "kim" or in full. An actor
      // without a colon is its own name.
      const std::size_t colon = actor.find(':');
      const std::string actor_name = colon == std::string::npos ? actor : actor.substr(colon + 1);
      // Device rows have no user or host, so filtering on either one leaves them out.
      if (!f_user.empty() && row.user != f_user) continue;
      if (!f_host.empty() && row.host != f_host) continue;
      if (!f_approver.empty() && actor != f_approver && actor_name != f_approver) continue;
      row.event = *it;
      rows.push_back(std::move(row));
    }
    return {};
  });
  if (!ok) {
    log::Printf("web: history: %s", ok.error().Text().c_str());
    return html(503, page("Unavailable", &v, "history", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }

  auto option = [&](std::string_view value, std::string_view label) {
    // Value and label are not escaped, which holds only while callers pass fixed text, as the
    // calls below do.
    return "<option value=\"" + std::string(value) + "\"" + (f_decision == value ? " selected" : "") + ">" +
           std::string(label) + "</option>";
  };
  std::string body = "<h1>History</h1>\n<form method=\"get\" action=\"/ui/history\" class=\"filter\">";
  body += "<label>User <input name=\"user\" value=\"" + Escape(f_user) + "\"></label>";
  body += "<label>Host <input name=\"host\" value=\"" + Escape(f_host) + "\"></label>";
  body += "<label>Approver <input name=\"approver\" value=\"" + Escape(f_approver) + "\"></label>";
  body += "<label>Decision <select name=\"decision\">" + option("", "any") + option("approved", "approved") +
          option("denied", "denied") + option("expired", "expired") + option("device", "devices") + "</select></label>";
  body += "<label>Days <input name=\"days\" type=\"number\" min=\"1\" max=\"90\" value=\"" + std::to_string(days) +
          "\"></label><button type=\"submit\">Filter</button></form>\n";
  if (rows.empty()) {
    body += "<p class=\"empty\">No decisions match.</p>";
  } else {
    body +=
        "<div class=\"scroll\"><table id=\"history\"><thead><tr><th>When</th><th>Decision</th><th>Target</th>"
        "<th>Device</th><th>By</th><th>Note</th></tr></thead><tbody>\n";
    for (const HistoryRow& r : rows) {
      // Three audit actions share the decision "device", so one filter finds them all; the action
      // is what tells them apart in the table. The row's class keeps the broad decision.
      std::string what = r.decision;
      if (r.event.action == "device.approved") what = "device approved";
      if (r.event.action == "device.revoked") what = "device revoked";
      if (r.event.action == "device.code_refused") what = "wrong device code";
      // The note is the event's reason where it has one, otherwise the name in its details, as in
      // the refusals approveDevice records.
      std::string note = DetailText(r.event.details, "reason");
      if (note.empty()) note = DetailText(r.event.details, "name");
      body += "<tr class=\"" + Escape(r.decision) + "\"><td>" + When(r.event.at) + "</td><td>" + Escape(what) +
              "</td><td>" + (r.user.empty() ? std::string("-") : Escape(r.user) + "@" + Escape(r.host)) +
              "</td><td><code>" + Escape(r.device.substr(0, 12)) + "</code></td><td>" + Escape(r.event.actor) +
              "</td><td class=\"note\">" + Escape(note) + "</td></tr>\n";
    }
    body += "</tbody></table></div>";
  }
  return html(200, page("History", &v, "history", body));
}

}  // namespace zel::server::web
