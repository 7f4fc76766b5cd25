// One request on one screen: who asks from which device, for what, under
// which rule, who approved already and who still must, how long it has
// waited and how long it stays open, and the decisions. A chat line names
// the request by its ID's prefix only (a channel is read by many), so the
// page finds an open request by that prefix too.

#include <algorithm>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// The end of the ID the requester's terminal prints, for comparing aloud.
constexpr std::size_t kCheckLength = 6;

std::string PageOf(std::string_view id) { return "/ui/requests/" + QueryEscape(id); }

// "2 min ago" for `t` seen at `now`; the exact time is on hold (title).
std::string Ago(const Time& t, const Time& now) {
  // A time later than now is clamped to 0 and reads "just now". The divisions round down: 119 s
  // gives "1 min ago" and 7199 s gives "1 h ago".
  const long long s = std::max<long long>(now.Unix() - t.Unix(), 0);
  const std::string words = s < 60      ? "just now"
                            : s < 3600  ? std::to_string(s / 60) + " min ago"
                            : s < 86400 ? std::to_string(s / 3600) + " h ago"
                                        : std::to_string(s / 86400) + " d ago";
  // Going through whole Unix seconds drops any fraction, so the written time has a fixed shape.
  // For display, 2030-01-02T12:03:00Z becomes "2030-01-02 12:03:00 UTC".
  const std::string exact = FormatRFC3339(Time::FromUnix(t.Unix()));
  std::string shown = exact;
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  if (shown.ends_with("Z")) shown = shown.substr(0, shown.size() - 1) + " UTC";
  return "<time class=\"ago\" datetime=\"" + exact + "\" title=\"" + shown + "\">" + words + "</time>";
}

// The time left until `t`, as the script keeps counting it down.
std::string Countdown(const Time& t, const Time& now) {
  // Exactly 0 seconds left already counts as expired. 90 gives "in 1 min 30 s"; 3725 gives "in 1 h
  // 2 min", as seconds are dropped from one hour on.
  const long long s = t.Unix() - now.Unix();
  const std::string left = s <= 0   ? "expired"
                           : s < 60 ? "in " + std::to_string(s) + " s"
                           : s < 3600
                               ? "in " + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s"
                               : "in " + std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  return "<time class=\"countdown\" datetime=\"" + FormatRFC3339(Time::FromUnix(t.Unix())) + "\">" + left + "</time>";
}

// "12:03 UTC", the whole time on hold.
std::string Clock(const Time& t) {
  const std::string exact = FormatRFC3339(Time::FromUnix(t.Unix()));
  // The date and its T take 11 characters, so the five from index 11 are the hours and minutes.
  // This relies on the fixed RFC 3339 layout.
  return "<time datetime=\"" + exact + "\" title=\"" + exact + "\">" + exact.substr(11, 5) + " UTC</time>";
}

// "1 more approval needed, from group sre."; empty when none is.
std::string StillNeeded(const store::Request& r) {
  // More approvals than needed must not give a negative count: 2 needed and 3 given is clamped to
  // 0, which returns the empty string. The page takes that as the sign to leave its "Still needed"
  // row out.
  const std::int64_t n = std::max<std::int64_t>(r.approvals_needed - r.approvals, 0);
  if (n == 0) return {};
  std::vector<std::string> groups = r.groups;
  // The escalation group is added only to a list that already names groups. An empty list means
  // any approver, and adding one group to it would make the text claim a narrower choice. Groups
  // "sre" escalated to "leads" read "from groups sre or leads".
  if (!r.escalated_at.IsZero() && !r.escalate_to.empty() && !groups.empty()) groups.push_back(r.escalate_to);
  return std::to_string(n) + " more " + (n == 1 ? "approval" : "approvals") + " needed, " +
         (groups.empty() ? std::string("from any approver")
                         : (groups.size() == 1 ? "from group " : "from groups ") + Join(groups, " or ")) +
         ".";
}

std::string State(const store::Request& r) {
  using store::RequestStatus;
  switch (r.status) {
    case RequestStatus::kPending:
      return "<p class=\"state\">Waiting for a decision.</p>";
    case RequestStatus::kApproved:
      return "<p class=\"state ok\">Approved by " + Escape(r.decided_by) + " " + When(r.decided_at) + ".</p>";
    case RequestStatus::kDenied:
      return "<p class=\"state bad\">Denied by " + Escape(r.decided_by) + " " + When(r.decided_at) + ".</p>";
    case RequestStatus::kExpired:
      return "<p class=\"state bad\">Expired: nobody decided in time.</p>";
    case RequestStatus::kWithdrawn:
      return "<p class=\"state bad\">Withdrawn by its requester.</p>";
  }
  // Reached only when the status holds a value with no case above; the page then shows no state
  // line.
  return {};
}

http::Response NotFound(Site& site, const Visitor& v) {
  return Html(404, site.frame.Page("No such request", &v, "requests",
                                   "<h1>No such request</h1><p>It may have been decided and cleared, or the link is "
                                   "incomplete. The <a href=\"/ui/\">list</a> shows every request waiting.</p>"));
}

// The error's own text goes to the log only; the visitor gets a general message with a 503.
http::Response Unavailable(Site& site, const Visitor& v, const Error& e) {
  log::Printf("web: request page: %s", e.Text().c_str());
  return Html(503, site.frame.Page("Unavailable", &v, "requests", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
}

// The deny step: the message and what the requester will see, confirmed
// with its own button. The field is a text area, so Enter in it never
// sends the form.
std::string DenyStep(const store::Request& r, const Visitor& v) {
  // Opening this step decides nothing: it is reached by a plain link, and the denial is sent only
  // when the form is posted. Its id is the target of that link's "#deny" fragment, and Cancel
  // leads back to the page without the query.
  return "<form method=\"post\" action=\"/ui/requests/deny\" class=\"deny-confirm\" id=\"deny\">" +
         Hidden("csrf", v.csrf) + Hidden("id", r.id) +
         "<h2>Deny this request?</h2><label>Message to the requester (optional) <textarea name=\"message\" "
         "id=\"deny-message\" rows=\"2\" maxlength=\"500\"></textarea></label>"
         "<p class=\"sees\" id=\"sees\" aria-live=\"polite\">The requester sees no message.</p>"
         "<div class=\"actions\"><button type=\"submit\" class=\"deny\">Deny and tell the requester</button>"
         "<a class=\"button\" href=\"" +
         PageOf(r.id) + "\">Cancel</a></div></form>";
}

http::Response RequestPage(Site& site, const http::Request& req, const Visitor& v) {
  const std::string asked(req.Param("id"));
  auto pending = site.service.Pending();
  if (!pending) return Unavailable(site, v, pending.error());
  std::optional<store::Request> found;
  std::size_t matches = 0;
  // A whole-ID match wins at once and resets the count to 1, whatever prefixes matched before it.
  // A prefix counts only if it is at least as long as the one RequestIDPrefix gives for that
  // request, so shorter guesses find nothing. Two open requests sharing the prefix leave the count
  // at 2, and neither is shown on the strength of it.
  for (const store::Request& r : pending->requests) {
    if (r.id == asked) {
      found = r;
      matches = 1;
      break;
    }
    if (asked.size() >= approval::RequestIDPrefix(r.id).size() && r.id.starts_with(asked)) {
      found = r;
      ++matches;
    }
  }
  // With several prefix matches, found still holds the last of them. This branch either returns or
  // overwrites it, so an ambiguous match never reaches the page.
  if (matches != 1) {
    // Decided ones are found by their whole ID only.
    auto got = site.service.GetRequest(asked);
    if (!got) return got.error().Is(approval::ErrNotFound) ? NotFound(site, v) : Unavailable(site, v, got.error());
    found = std::move(*got);
  }
  const store::Request& r = *found;
  // Points into the list held by pending, which must outlive it. It stays null when the request's
  // device is not in that list, and the rows below then fall back to "-" and the first 12
  // characters of the device ID.
  const store::Device* device = nullptr;
  for (const store::Device& d : pending->devices) {
    if (d.id == r.device_id) device = &d;
  }
  auto approvals = site.service.Approvals(r.id);
  if (!approvals) return Unavailable(site, v, approvals.error());
  std::vector<std::int64_t> ports;
  // A host without a server entry is no error: the ports stay empty and the Port row is left out.
  if (auto server = site.service.ServerFor(r.target_host)) ports = server->ports;
  // Read once, so that the ages, the countdown and data-now on this page all count from the same
  // moment.
  const Time now = site.clock().ToUTC();
  const bool open = r.status == store::RequestStatus::kPending;
  const std::string needed = open ? StillNeeded(r) : std::string();

  std::string body = "<h1 class=\"target\">" + Escape(r.target_user) + "@" + Escape(r.target_host) + "</h1>\n";
  if (const std::string done = req.Query("done"); done == "recorded") {
    // Told from the request as it stands, never from the address bar.
    body += "<p class=\"notice\" role=\"status\">Approval recorded." + (needed.empty() ? "" : " " + Escape(needed)) +
            "</p>\n";
  } else {
    body += Notice(done);
  }
  body += "<article class=\"request whole\" data-id=\"" + Escape(r.id) + "\" data-now=\"" +
          FormatRFC3339(Time::FromUnix(now.Unix())) + "\">" + State(r) + "<dl>";
  // Two different gaps are kept apart: a known device without an owner shows "(no owner)", an
  // unknown device shows "-".
  const std::string owner = device != nullptr && !device->owner.empty() ? device->owner : "(no owner)";
  body += "<dt>Requester</dt><dd class=\"requester\">" + Escape(device != nullptr ? owner : "-") + "</dd>";
  body += "<dt>Device</dt><dd class=\"device\">" +
          (device != nullptr ? Escape(device->name) + " <code class=\"fingerprint\">" +
                                   Escape(Fingerprint(device->public_key)) + "</code>"
                             : "<code>" + Escape(r.device_id.substr(0, 12)) + "</code>") +
          "</dd>";
  body += "<dt>Login</dt><dd class=\"login\">" + Escape(r.target_user) + "</dd>";
  body += "<dt>Host</dt><dd class=\"host\">" + Escape(r.target_host);
  // The asked name is shown only when it differs from the target, so the approver sees that the
  // requester typed another name for this host.
  if (!r.asked_host.empty() && r.asked_host != r.target_host) body += " (asked as " + Escape(r.asked_host) + ")";
  body += "</dd>";
  if (!ports.empty()) {
    std::vector<std::string> shown;
    shown.reserve(ports.size());
    for (std::int64_t p : ports) shown.push_back(std::to_string(p));
    body += "<dt>Port</dt><dd class=\"port\">" + Join(shown, ", ") + "</dd>";
  }
  body += "<dt>Reason</dt><dd class=\"reason\">" + (r.reason.empty() ? "(none given)" : Escape(r.reason)) + "</dd>";
  body += "<dt>Rule</dt><dd class=\"rule\">" + Escape(r.rule.empty() ? "default" : r.rule) + "</dd>";
  body += "<dt>Approvals</dt><dd class=\"approvals\">";
  if (approvals->empty()) body += "none yet";
  for (std::size_t i = 0; i < approvals->size(); ++i) {
    body += (i > 0 ? "; " : "") + Escape((*approvals)[i].approver) + " " + Ago((*approvals)[i].at, now);
  }
  body += "</dd>";
  if (!needed.empty()) body += "<dt>Still needed</dt><dd class=\"needed\">" + Escape(needed) + "</dd>";
  body += "<dt>Asked</dt><dd class=\"asked\">" + Ago(r.created_at, now) + " from " + Escape(r.address) + "</dd>";
  if (open) body += "<dt>Expires</dt><dd class=\"expires\">" + Countdown(r.expires_at, now) + "</dd>";
  // The size test keeps the unsigned subtraction from wrapping: an ID of 4 characters is shown
  // whole, one of 20 from index 14 on.
  body += "<dt>Check value</dt><dd><strong class=\"check\">" +
          Escape(r.id.size() > kCheckLength ? r.id.substr(r.id.size() - kCheckLength) : r.id) + "</strong></dd></dl>";
  body +=
      "<p class=\"hint\">Not expecting this request? Ask the requester to read out the end of the Request ID "
      "their terminal shows: it must end in the check value.</p>";

  // MayDecide answers true when the account cannot be read, so a failed read still shows the
  // actions. The test governs only what this page displays.
  if (open && MayDecide(site, v)) {
    const store::Approval* mine = approval::ApprovalBy(*approvals, v.name);
    if (req.Query("deny") == "1") {
      body += DenyStep(r, v);
    } else {
      body += "<div class=\"actions\">";
      // Someone who has approved sees when, in place of the Approve button, but keeps the Deny
      // link while the request is open.
      if (mine != nullptr) {
        body += "<p class=\"mine\">You approved this at " + Clock(mine->at) + ".</p>";
      } else {
        // The std::string is needed to start the chain, since a literal and the conditional's
        // character pointer cannot be added. The passkey class marks forms for requests that
        // NeedsPasskey reports.
        body += std::string("<form method=\"post\" action=\"/ui/requests/approve\"") +
                (site.service.NeedsPasskey(r) ? " class=\"passkey\"" : "") + ">" + Hidden("csrf", v.csrf) +
                Hidden("id", r.id) + "<button type=\"submit\" class=\"approve\">Approve</button></form>";
      }
      body += "<a class=\"button deny\" href=\"" + PageOf(r.id) + "?deny=1#deny\">Deny…</a></div>";
    }
  }
  body += "</article>";
  return Html(200, site.frame.Page(r.target_user + "@" + r.target_host, &v, "requests", body));
}

// HEAD shares the GET handler, so it runs the same lookups and gets the same status.
constexpr Route kRoutes[] = {
    {"GET", "/ui/requests/{id}", Access::kSignedIn, RequestPage},
    {"HEAD", "/ui/requests/{id}", Access::kSignedIn, RequestPage},
};

}  // namespace

std::span<const Route> RequestPageRoutes() { return kRoutes; }

}  // namespace zel::server::web
