// Push notices: the page where an approver turns notifications on or off
// for this browser, and the routes its script (assets/push.js, served with
// the other built-in files by assets.cpp) calls.

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "json/writer.h"
#include "server/push/subscription.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// The JSON routes below all answer through here, so refusals carry the same no-store header as
// successes, and no cache keeps an answer that depends on who is signed in or on the present
// settings.
http::Response Answer(int status, json::Object body) {
  http::Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = *json::Write(json::Value(std::move(body)));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http::Response NotificationsPage(Site& site, const http::Request&, const Visitor& v) {
  std::string body = "<h1>Notifications</h1>\n";
  // An empty push key means notifications are off. The page then leaves out the push element and
  // both buttons, and the three JSON routes answer 404 on the same test.
  if (site.push_key.empty()) {
    body += "<p>This Gateway sends no notifications: an administrator turns them on in <code>[push]</code>.</p>";
    return Html(200, site.frame.Page("Notifications", &v, "passkeys", body));
  }
  // The Turn off button starts hidden because nothing here looks up whether this browser is
  // already subscribed. The csrf value sits inside a quoted attribute, hence the Escape.
  body +=
      "<p>With notifications on, this device shows each request you may decide as it arrives; tapping one opens "
      "it.</p>\n<div id=\"push\" data-csrf=\"" +
      Escape(v.csrf) +
      "\"><button type=\"button\" id=\"push-on\">Turn on notifications on this device</button> "
      "<button type=\"button\" id=\"push-off\" hidden>Turn off</button>"
      "<p class=\"push-status\" role=\"status\" aria-live=\"polite\"></p></div>\n";
  return Html(200, site.frame.Page("Notifications", &v, "passkeys", body));
}

http::Response Key(Site& site, const http::Request&, const Visitor&) {
  if (site.push_key.empty()) return Answer(404, {{"error", "notifications are off on this Gateway"}});
  return Answer(200, {{"key", site.push_key}});
}

http::Response Subscribe(Site& site, const http::Request& req, const Visitor& v) {
  if (site.push_key.empty()) return Answer(404, {{"error", "notifications are off"}});
  auto form = ParseForm(req.body);
  if (!form) return Answer(400, {{"error", "unreadable form"}});
  // Only the parsed subscription is used from here on. Input that does not parse ends in a 400
  // before anything is stored.
  auto sub = push::ParseSubscription((*form)["endpoint"], (*form)["p256dh"], (*form)["auth"]);
  if (!sub) return Answer(400, {{"error", "not a subscription this Gateway can send to"}});
  // A request without a User-Agent header gives a null pointer, which is stored as an empty
  // string. A given one goes through CleanText with a limit of 120 first.
  const std::string* agent = req.Header("User-Agent");
  auto ok =
      site.accounts.KeepPushSubscription(v.name, sub->endpoint, sub->p256dh, Bytes(sub->auth.begin(), sub->auth.end()),
                                         agent != nullptr ? approval::CleanText(*agent, 120) : std::string());
  if (!ok) {
    log::Printf("web: push subscription of %s: %s", v.name.c_str(), ok.error().Text().c_str());
    return Answer(503, {{"error", "try again later"}});
  }
  // The subscription is kept by now, so an origin that cannot be worked out only prints as "?" and
  // the answer stays 200. The log gets the origin and not the whole endpoint, since an endpoint
  // address is what lets a sender reach that browser.
  auto origin = push::EndpointOrigin(sub->endpoint);
  log::Printf("web: %s turned notifications on (%s)", v.name.c_str(), origin ? origin->c_str() : "?");
  return Answer(200, {{"ok", true}});
}

http::Response Unsubscribe(Site& site, const http::Request& req, const Visitor& v) {
  if (site.push_key.empty()) return Answer(404, {{"error", "notifications are off"}});
  auto form = ParseForm(req.body);
  if (!form) return Answer(400, {{"error", "unreadable form"}});
  // The account name comes from the visitor and not from the form, so the form chooses only the
  // endpoint.
  auto removed = site.accounts.RemovePushSubscription(v.name, (*form)["endpoint"]);
  if (!removed) {
    log::Printf("web: remove push subscription of %s: %s", v.name.c_str(), removed.error().Text().c_str());
    return Answer(503, {{"error", "try again later"}});
  }
  return Answer(200, {{"removed", *removed}});
}

constexpr Route kRoutes[] = {
    {"GET", "/ui/notifications", Access::kSignedIn, NotificationsPage},
    {"GET", "/ui/push/key", Access::kSignedIn, Key},
    {"POST", "/ui/push/subscribe", Access::kSignedIn, Subscribe},
    {"POST", "/ui/push/unsubscribe", Access::kSignedIn, Unsubscribe},
};

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the life of
// the program.
std::span<const Route> PushRoutes() { return kRoutes; }

}  // namespace zel::server::web
