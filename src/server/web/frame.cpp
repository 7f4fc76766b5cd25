/*
 * Builds what the handlers share: plain answers and redirects, cookies, notices and the HTML
 * around a page's body. A form handler can redirect with a done key, and the page it lands on
 * turns that key into text through Notice and passes its finished body to Frame::Page. Page
 * escapes the title and the visitor's name but inserts the body as it stands, so escaping peer
 * text is the caller's part. The Frame's tls_ setting rules the cookie prefix, the Secure
 * attribute and the security headers together.
 */
#include "server/web/frame.h"

#include <algorithm>
#include <map>

#include "server/http/wrappers.h"
#include "server/web/html.h"

namespace zel::server::web {
namespace {

// Only our own files run and style the pages; nothing may frame them.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

const std::map<std::string, std::string, std::less<>>& Notices() {
  // Built once, on first use, and never changed after, so threads can read it without a lock. The
  // transparent std::less<> lets Notice look up a string_view without making a string.
  static const std::map<std::string, std::string, std::less<>> notices = {
      {"approved", "Approved: the certificate is issued."},
      {"recorded", "Approval recorded: the rule wants more approvals."},
      {"self", "Nobody approves their own access: not a request from a device they own, nor from one they approved."},
      {"not-approver", "Your account may no longer decide."},
      {"second-factor", "This Gateway requires a second factor, and your account has none."},
      {"passkey",
       "That request's rule wants your passkey for each approval, used for it on this page: it was not approved."},
      {"passkey-removed", "Passkey removed."},
      {"passkey-added", "Passkey added."},
      {"passkey-gone", "That passkey is not one of yours, or it was removed already."},
      {"group", "The rule for that request wants an approver from another group."},
      {"twice", "You approved that request already: the rule wants another approver."},
      {"denied", "Denied: the requester is told."},
      {"gone", "There is no such request."},
      {"decided", "That request was decided already."},
      {"withdrawn", "Its requester withdrew that request: there is nothing to decide."},
      {"expired", "That request expired before it was decided."},
      {"revoked", "The device that asked is no longer approved."},
      {"error", "The Gateway could not do that; its log says why."},
      {"device-approved", "Device approved."},
      {"window-ended", "Reuse window ended: the next request from that device needs an approval."},
      {"window-gone", "That reuse window has ended already."},
      {"wrong-code", "Wrong code: the device was not approved. Ask its user to read the code again."},
      {"expired-code", "That device's code has expired: its user must enroll again."},
      {"device-gone", "That device is no longer waiting for approval."},
      {"bad-owner",
       "The owner must be a person the Gateway knows (an approver, or one added with zel-gateway person add NAME): "
       "the device was not approved."},
      {"own-device", "Nobody approves a device of their own: another approver must approve it."},
      {"confirmed-owner", "Its owner confirmed that device by signing in: it is approved for them or not at all."},
      {"device-group", "Approving devices is for approvers in another group: the device was not approved."},
  };
  return notices;
}

}  // namespace

std::string Notice(std::string_view key) {
  auto it = Notices().find(key);
  // The key comes from the address, so an unknown one shows nothing: a link cannot put words of
  // its own on the page.
  if (it == Notices().end()) return {};
  // Whatever is not listed counts as bad, so "twice" gets the class "notice bad" and "denied"
  // plain "notice". A new message of success needs its key here as well as in the table.
  const bool bad = key != "approved" && key != "recorded" && key != "denied" && key != "device-approved" &&
                   key != "window-ended" && key != "passkey-removed" && key != "passkey-added";
  return std::string("<p class=\"notice") + (bad ? " bad" : "") + "\" role=\"status\">" + Escape(it->second) + "</p>";
}

std::string When(const Time& t) {
  if (t.IsZero()) return "-";
  // Going through Unix seconds drops any fraction, so a time of 09:30:00.7 is shown as 09:30:00
  // UTC. The datetime attribute keeps the RFC 3339 form, with its T and Z.
  std::string s = FormatRFC3339(Time::FromUnix(t.Unix()));
  std::string shown = s;
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  if (shown.ends_with("Z")) shown = shown.substr(0, shown.size() - 1) + " UTC";
  return "<time datetime=\"" + Escape(s) + "\">" + Escape(shown) + "</time>";
}

std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + Escape(name) + "\" value=\"" + Escape(value) + "\">";
}

http::Response Html(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

http::Response Redirect(std::string_view to) {
  http::Response r;
  // A 303 makes the browser fetch the target with GET even after a POST, so a reload does not
  // repeat the form.
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", std::string(to));
  return r;
}

http::Wrapper Frame::Secure() const { return http::SecurityHeaders(kPolicy, tls_); }

// Setting and reading have to use the same name, so signedIn asks for it here too. Switching TLS
// on or off renames the cookies, and those held under the old name are no longer found.
std::string Frame::CookieName(std::string_view base) const {
  // Over TLS the __Host- prefix makes browsers refuse the cookie unless it
  // is Secure, for this host only, on every path.
  return (tls_ ? "__Host-" : "") + std::string(base);
}

// The value goes in unescaped, so it must hold no semicolon. Path=/, Secure and the absence of a
// Domain are what the __Host- prefix demands; changing one makes browsers drop the cookie over
// TLS. A max_age of zero has the browser delete it. Strict keeps the cookie back when another site
// links here, while Lax sends it on such top-level GET visits.
std::string Frame::Cookie(std::string_view base, std::string_view value, std::chrono::seconds max_age, bool lax) const {
  return CookieName(base) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(max_age.count()) +
         "; HttpOnly; SameSite=" + (lax ? "Lax" : "Strict") + (tls_ ? "; Secure" : "");
}

// A null visitor gets a page without navigation, log-out form, refresh interval or host warning.
std::string Frame::Page(std::string_view title, const Visitor* v, std::string_view nav, std::string_view body) const {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      Escape(title) +
      " · zel</title><link rel=\"stylesheet\" href=\"/ui/app.css\">"
      "<link rel=\"manifest\" href=\"/ui/manifest.webmanifest\"><link rel=\"icon\" href=\"/ui/icon.svg\">"
      "<script src=\"/ui/app.js\" defer></script><script src=\"/ui/passkeys.js\" defer></script><script "
      "src=\"/ui/push.js\" defer></script></head>\n<body";
  if (v != nullptr) out += " data-refresh=\"" + std::to_string(refresh_.count()) + "\"";
  out += ">\n<header><span class=\"brand\">zel</span>";
  if (v != nullptr) {
    // An empty nav matches none of the keys, so no link is marked as current. The href and label
    // go in unescaped and must stay literals.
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
    link("/ui/passkeys", "passkeys", "Passkeys", "");
    out += "</nav><form method=\"post\" action=\"/ui/logout\" class=\"logout\">" + Hidden("csrf", v->csrf) +
           "<button type=\"submit\">Log out " + Escape(v->name) + "</button></form>";
  }
  out += "</header>\n<main>\n";
  // unbound_ is set once, when App is built from the settings, so a change of that setting shows
  // only with a new App.
  if (v != nullptr && unbound_) {
    out +=
        "<p class=\"notice bad\" id=\"unbound\" role=\"alert\">Certificates are not bound to hosts: one approved "
        "here opens every host that trusts this Gateway for that login. An admin sets up every host with "
        "<code>zel-gateway host setup NAME</code>, then sets <code>[hosts] bind = true</code>.</p>\n";
  }
  out += body;
  out += "\n</main>\n</body></html>\n";
  return out;
}

}  // namespace zel::server::web
