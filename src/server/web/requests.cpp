// Pending requests: the list, its JSON for the script's polling, the
// approve and deny forms, and the reuse windows in force with a way to
// end each.

#include <algorithm>
#include <map>
#include <optional>

#include "base/log.h"
#include "json/writer.h"
#include "protocol/messages.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// Counted in bytes. Decide cuts a longer deny message to this length instead of refusing the form.
constexpr std::size_t kMaxMessage = 500;

// Returns finished HTML: the name and the first 12 characters of the ID are escaped here, so
// callers append the result as it is. An ID missing from the map still gives a label, with
// "unknown device" as the name.
std::string DeviceLabel(const std::map<std::string, store::Device>& devices, const std::string& id) {
  auto it = devices.find(id);
  std::string name = it != devices.end() ? it->second.name : "unknown device";
  return Escape(name) + " <code>" + Escape(id.substr(0, 12)) + "</code>";
}

// Turns a refusal by the service into the key that Decide puts in the redirect. Decide logs only
// the fallback "error", so an approval error without a line here is logged and shown as a general
// failure. Keys go into the URL unescaped and must stay plain words.
std::string ErrorKey(const Error& e) {
  if (e.Is(approval::ErrNotFound)) return "gone";
  if (e.Is(approval::ErrWithdrawn)) return "withdrawn";
  if (e.Is(approval::ErrDecided)) return "decided";
  if (e.Is(approval::ErrExpired)) return "expired";
  if (e.Is(approval::ErrDeviceRevoked)) return "revoked";
  if (e.Is(approval::ErrSelfApproval)) return "self";
  if (e.Is(approval::ErrNotInGroup)) return "group";
  if (e.Is(approval::ErrAlreadyApproved)) return "twice";
  if (e.Is(approval::ErrNotApprover)) return "not-approver";
  if (e.Is(approval::ErrSecondFactorRequired)) return "second-factor";
  if (e.Is(approval::ErrPasskeyRequired)) return "passkey";
  return "error";
}

// What the pages show of the pending requests and devices.
struct Pending {
  std::vector<store::Request> requests;
  std::map<std::string, store::Device> devices;  // those the requests name, by ID
  std::int64_t devices_waiting = 0;
};

// Every poll of the pages reads this: the devices the requests name only,
// however many others have enrolled.
Result<Pending> ReadPending(approval::Service& service) {
  ZEL_TRY_ASSIGN(auto view, service.Pending());
  Pending out;
  out.requests = std::move(view.requests);
  out.devices_waiting = view.devices_waiting;
  for (store::Device& d : view.devices) {
    // The ID is copied out first because d is moved into the map in the same call, and the key
    // must not depend on what the move leaves behind.
    std::string id = d.id;
    out.devices.emplace(std::move(id), std::move(d));
  }
  return out;
}

// Approvals a pending request still needs before it is issued.
std::int64_t ApprovalsNeeded(const store::Request& r) {
  // With 2 needed and 1 given this is 1. With 3 given it is 0 and not -1, so the page and the JSON
  // never show a negative count.
  return std::max<std::int64_t>(r.approvals_needed - r.approvals, 0);
}

// When the requester's zel stops waiting, if the request stays open longer:
// an approval after it issues a certificate nobody collects.
std::optional<Time> ClientGivesUp(const store::Request& r) {
  Time gives_up = r.created_at.Add(protocol::kClientApprovalWait);
  // When the wait ends at or after the expiry, the expiry alone matters and nothing is returned.
  // If the wait were 5 minutes, a request open for 10 would give created_at plus 5 minutes, and
  // one open for exactly 5 would give nullopt.
  if (!gives_up.Before(r.expires_at)) return std::nullopt;
  return gives_up;
}

// What approving `r` lets in besides it, under a rule with a reuse window:
// empty for the others.
std::string Covers(const approval::Settings& settings, const store::Request& r) {
  for (const config::Rule& rule : settings.rules) {
    if (rule.name != r.rule) continue;
    // reuse_max counts the approved connection too, so a value of 1 leaves nothing further to let
    // in.
    if (rule.reuse.count() == 0 || rule.reuse_max <= 1) return {};
    const long long s = rule.reuse.count();
    // Uses the largest unit that divides the window evenly, so nothing is rounded: 7200 s gives "2
    // h", 5400 s gives "90 min" and 90 s gives "90 s".
    const std::string span = s % 3600 == 0 ? std::to_string(s / 3600) + " h"
                             : s % 60 == 0 ? std::to_string(s / 60) + " min"
                                           : std::to_string(s) + " s";
    // A reuse_max of 5 reads "up to 4 more connections". The text is plain, not HTML: RequestsPage
    // escapes it, and PendingJson sends it as it stands.
    return "up to " + std::to_string(rule.reuse_max - 1) + " more connections from this device as " + r.target_user +
           " on " + r.target_host + " for " + span + " (rule " + rule.name + ")";
  }
  // No configured rule bears the request's rule name, so there is no window to describe.
  return {};
}

// Who asked: the requesting device's owner.
std::string Requester(const std::map<std::string, store::Device>& devices, const std::string& id) {
  // A device missing from the map and a device without an owner give the same answer. The result
  // is not escaped.
  auto it = devices.find(id);
  return it != devices.end() && !it->second.owner.empty() ? it->second.owner : "(no owner)";
}

http::Response ToRequests(Site&, const http::Request&, const Visitor&) { return Redirect("/ui/"); }

// The reuse windows in force, each with a button that ends it.
std::string GrantsSection(Site& site, const Visitor& v) {
  auto grants = site.service.Grants();
  // A failed read is logged and drops only this section, so the pending requests above it still
  // reach the approver.
  if (!grants) {
    log::Printf("web: reuse windows: %s", grants.error().Text().c_str());
    return {};
  }
  if (grants->empty()) return {};
  std::string out = "\n<section id=\"grants\"><h1>Reuse windows</h1>\n";
  for (const store::Grant& g : *grants) {
    out += "<article class=\"grant\" data-id=\"" + Escape(g.request_id) + "\"><h2 class=\"target\">" +
           Escape(g.target_user) + "@" + Escape(g.target_host) + "</h2><dl>";
    out += "<dt>Approved request</dt><dd><code>" + Escape(g.request_id) + "</code> (rule " + Escape(g.rule) + ")</dd>";
    // Only the ID is shown, since the device map of ReadPending covers the devices of pending
    // requests and a window's device need not be among them.
    out += "<dt>Device</dt><dd><code>" + Escape(g.device_id.substr(0, 12)) + "</code></dd>";
    out += "<dt>Until</dt><dd>" + When(g.until) + "</dd>";
    out += "<dt>Connections</dt><dd class=\"used\">" + std::to_string(g.used) + " of " + std::to_string(g.max_uses) +
           "</dd></dl>";
    // The window is identified by the request whose approval opened it; EndGrant reads that ID
    // back from the form.
    out += "<form method=\"post\" action=\"/ui/grants/end\">" + Hidden("csrf", v.csrf) + Hidden("id", g.request_id) +
           "<button type=\"submit\" class=\"end\">End now</button></form></article>\n";
  }
  return out + "</section>";
}

http::Response RequestsPage(Site& site, const http::Request& req, const Visitor& v) {
  // Checked before the read, so a visitor who may not decide sees no request data and causes no
  // query for it.
  if (!MayDecide(site, v)) {
    return Html(200, site.frame.Page("Requests", &v, "requests", "<h1>Pending requests</h1>\n" + NothingToDecide(v)));
  }
  auto pending = ReadPending(site.service);
  if (!pending) {
    log::Printf("web: pending requests: %s", pending.error().Text().c_str());
    return Html(503,
                site.frame.Page("Unavailable", &v, "requests", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }
  // The done value is the key that Decide or EndGrant put in its redirect.
  std::string body = "<h1>Pending requests</h1>\n" + Notice(req.Query("done"));
  // PendingJson sends no form token, so a form built from its rows has to take the token from this
  // attribute.
  body += "<section id=\"requests\" data-csrf=\"" + Escape(v.csrf) + "\">\n";
  // This line is in the page even when requests are listed, only hidden, so it can be shown later
  // without a reload.
  body += std::string("<p class=\"empty\" id=\"none\"") + (pending->requests.empty() ? "" : " hidden") +
          ">No requests are waiting.</p>\n";
  for (const store::Request& r : pending->requests) {
    body += "<article class=\"request\" data-id=\"" + Escape(r.id) + "\">";
    // The ID is escaped for a URL here and for HTML in data-id above; the two are not
    // interchangeable.
    body += "<h2 class=\"target\"><a href=\"/ui/requests/" + QueryEscape(r.id) + "\">" + Escape(r.target_user) + "@" +
            Escape(r.target_host) + "</a></h2><dl>";
    body += "<dt>Requester</dt><dd class=\"requester\">" + Escape(Requester(pending->devices, r.device_id)) + "</dd>";
    body += "<dt>Device</dt><dd class=\"device\">" + DeviceLabel(pending->devices, r.device_id) + "</dd>";
    body += "<dt>Asked</dt><dd class=\"asked\">" + When(r.created_at) + " from " + Escape(r.address) + "</dd>";
    if (!r.reason.empty()) body += "<dt>Reason</dt><dd class=\"reason\">" + Escape(r.reason) + "</dd>";
    body += "<dt>Approvals needed</dt><dd class=\"needed\">" + std::to_string(ApprovalsNeeded(r)) + "</dd>";
    body += "<dt>Open until</dt><dd class=\"expires\">" + When(r.expires_at) + "</dd>";
    if (auto gives_up = ClientGivesUp(r)) {
      body += "<dt>Requester waits until</dt><dd class=\"waits\">" + When(*gives_up) +
              " (zel stops waiting then; approving later issues a certificate nobody collects)</dd>";
    }
    if (std::string covers = Covers(site.service.settings(), r); !covers.empty()) {
      body += "<dt>Approving also lets in</dt><dd class=\"covers\">" + Escape(covers) + "</dd>";
    }
    body += "</dl>";
    // The script asks the approver's passkey before such a form goes.
    const char* approve_form = site.service.NeedsPasskey(r) ? "<form method=\"post\" action=\"/ui/requests/approve\" "
                                                              "class=\"passkey\">"
                                                            : "<form method=\"post\" action=\"/ui/requests/approve\">";
    body += std::string("<div class=\"actions\">") + approve_form + Hidden("csrf", v.csrf) + Hidden("id", r.id) +
            "<button type=\"submit\" class=\"approve\">Approve</button></form>";
    // Denying is a step of its own on the request's page, with the message.
    body += "<a class=\"button deny\" href=\"/ui/requests/" + QueryEscape(r.id) +
            "?deny=1#deny\">Deny…</a></div></article>\n";
  }
  body += "</section>";
  body += GrantsSection(site, v);
  return Html(200, site.frame.Page("Requests", &v, "requests", body));
}

http::Response PendingJson(Site& site, const http::Request&, const Visitor& v) {
  // A visitor who may not decide gets the usual shape with an empty list and a zero count, not an
  // error, so a poller needs no special case.
  if (!MayDecide(site, v)) {
    http::Response none;
    none.body = *json::Write(json::Object{{"requests", json::Array{}}, {"devices", 0.0}});
    return none;
  }
  auto pending = ReadPending(site.service);
  if (!pending) {
    log::Printf("web: pending requests: %s", pending.error().Text().c_str());
    // An empty list here would read as nothing waiting, so a failed read answers 503.
    return http::ErrorResponse(503, "database unavailable");
  }
  json::Array requests;
  for (const store::Request& r : pending->requests) {
    auto d = pending->devices.find(r.device_id);
    // The strings are not HTML-escaped, unlike those in RequestsPage, so whoever puts them in a
    // page must insert them as text. Times pass through Unix seconds, which drops any fraction.
    requests.emplace_back(json::Object{
        {"id", r.id},
        {"user", r.target_user},
        {"host", r.target_host},
        {"device_id", r.device_id.substr(0, 12)},
        {"device_name", d != pending->devices.end() ? d->second.name : std::string("unknown device")},
        {"requester", Requester(pending->devices, r.device_id)},
        {"created", FormatRFC3339(Time::FromUnix(r.created_at.Unix()))},
        {"address", r.address},
        {"reason", r.reason},
        {"needed", static_cast<double>(ApprovalsNeeded(r))},
        {"expires", FormatRFC3339(Time::FromUnix(r.expires_at.Unix()))},
        {"covers", Covers(site.service.settings(), r)},
        {"with_passkey", site.service.NeedsPasskey(r)},
    });
    // The key is left out altogether when the requester waits until the request expires, so a
    // reader must test for its presence.
    if (auto gives_up = ClientGivesUp(r)) {
      requests.back().AsObject()["waits"] = FormatRFC3339(Time::FromUnix(gives_up->Unix()));
    }
  }
  http::Response out;
  out.body = *json::Write(
      json::Object{{"requests", std::move(requests)}, {"devices", static_cast<double>(pending->devices_waiting)}});
  return out;
}

// Serves both forms: it asks the service to decide, turns the outcome into a key and redirects, so
// reloading the resulting page does not post the decision again.
http::Response Decide(Site& site, const http::Request& req, const Visitor& v, bool approve) {
  // A body that cannot be parsed counts as an empty form, so the ID is then empty and the
  // service's answer to it picks the key.
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  const std::string id = form["id"];
  const audit::Actor who = Acting(v, req);
  // The service reads the account as it is now, not as it was at sign-in.
  const std::string& approver = v.name;
  std::string key;
  if (approve) {
    // The proof is optional here. A null pointer tells the service that the form carried none, and
    // a refusal for want of a passkey comes back as the key "passkey".
    const auto proof = PasskeyProofOf(form, v);
    auto r = site.service.Approve(id, approver, who, proof ? &*proof : nullptr);
    // A successful approval can leave the request pending. With two needed, the first gives
    // "recorded" and the second "approved".
    key = !r ? ErrorKey(r.error()) : r->status == store::RequestStatus::kPending ? "recorded" : "approved";
    // Refusals with a key of their own, such as "expired", are shown to the approver and not
    // logged.
    if (!r && key == "error") {
      log::Printf("web: approve %s: %s", approval::RequestIDPrefix(id).c_str(), r.error().Text().c_str());
    }
  } else {
    std::string message = form["message"];
    if (message.size() > kMaxMessage) message.resize(kMaxMessage);
    auto r = site.service.Deny(id, message, approver, who);
    key = r ? "denied" : ErrorKey(r.error());
    if (!r && key == "error") {
      log::Printf("web: deny %s: %s", approval::RequestIDPrefix(id).c_str(), r.error().Text().c_str());
    }
  }
  // A recorded approval is explained on the request's page, which tells
  // how many more it needs and from whom; so is a second tap by the same
  // approver, which changed nothing.
  if (key == "recorded") return Redirect("/ui/requests/" + QueryEscape(id) + "?done=recorded");
  if (key == "twice") return Redirect("/ui/requests/" + QueryEscape(id));
  // The key is one of the fixed words above and needs no escaping, while the ID in the redirects
  // before it comes from the form and does.
  return Redirect("/ui/?done=" + key);
}

http::Response EndGrant(Site& site, const http::Request& req, const Visitor& v) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  auto r = site.service.EndGrant(form["id"], Acting(v, req));
  // A window that is already gone is an ordinary outcome, for instance after a second click on the
  // button. It is not logged and is reported as "window-gone".
  if (!r && !r.error().Is(approval::ErrNotFound)) {
    log::Printf("web: end reuse window %s: %s", approval::RequestIDPrefix(form["id"]).c_str(),
                r.error().Text().c_str());
    return Redirect("/ui/?done=error");
  }
  return Redirect(std::string("/ui/?done=") + (r ? "window-ended" : "window-gone"));
}

// Handler is a plain function pointer and cannot carry the approve flag, so each route needs its
// own function.
http::Response Approve(Site& site, const http::Request& req, const Visitor& v) { return Decide(site, req, v, true); }
http::Response Deny(Site& site, const http::Request& req, const Visitor& v) { return Decide(site, req, v, false); }

// The POST handlers do not compare the csrf field themselves. They rely on kSignedIn for that
// check and must not be moved to kAnyone.
constexpr Route kRoutes[] = {
    {"", "/", Access::kAnyone, ToRequests},
    {"", "/ui", Access::kAnyone, ToRequests},
    {"GET", "/ui/", Access::kSignedIn, RequestsPage},
    {"HEAD", "/ui/", Access::kSignedIn, RequestsPage},
    {"GET", "/ui/api/pending", Access::kSignedIn, PendingJson},
    {"HEAD", "/ui/api/pending", Access::kSignedIn, PendingJson},
    {"POST", "/ui/requests/approve", Access::kSignedIn, Approve},
    {"POST", "/ui/requests/deny", Access::kSignedIn, Deny},
    {"POST", "/ui/grants/end", Access::kSignedIn, EndGrant},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Route> RequestRoutes() { return kRoutes; }

}  // namespace zel::server::web
