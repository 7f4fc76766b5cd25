// The history of decisions, filtered by the form at its top.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/log.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// One page asks the service for at most this many rows and offers no link to further ones, so a
// filter that matches more has to be narrowed.
constexpr std::size_t kHistoryRows = 200;

// A key that is absent, or whose value is not a string, reads as empty; the caller uses that to
// fall back from one key to another.
std::string DetailText(const json::Object& details, std::string_view key) {
  auto it = details.find(std::string(key));
  return it != details.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// What the Decision column says for a row.
std::string What(const approval::HistoryRow& r) {
  if (r.event.action == audit::kDeviceApproved) return "device approved";
  if (r.event.action == audit::kDeviceRevoked) return "device revoked";
  if (r.event.action == audit::kDeviceCodeRefused) return "wrong device code";
  if (r.event.action == audit::kRequestApproval) {
    // One approval of several: each is a row, not only the one that issued.
    auto count = [&](const char* key) {
      // Both numbers come from the event's details and are rounded to whole ones, so 2 and 3 give
      // "approval 2 of 3". One that is missing or not a number shows as "?", and the row is kept.
      auto it = r.event.details.find(key);
      return it != r.event.details.end() && it->second.IsNumber()
                 ? std::to_string(std::llround(it->second.AsNumber().value))
                 : std::string("?");
    };
    return "approval " + count("approvals") + " of " + count("approvals_needed");
  }
  return r.decision;
}

// The filter fields go to the service as they came and are escaped only where they are written
// back into the form, so the form shows what was searched for.
http::Response HistoryPage(Site& site, const http::Request& req, const Visitor& v) {
  approval::HistoryQuery q;
  q.user = req.Query("user");
  q.host = req.Query("host");
  q.approver = req.Query("approver");
  q.decision = req.Query("decision");
  q.limit = kHistoryRows;
  int days = 7;
  if (std::string d = req.Query("days"); !d.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    // The number counts only when the whole text was read: "30" gives 30, "400" is cut to 90 and
    // "-5" is raised to 1, while "30x" or a number too large for an int leaves the default of 7.
    if (ec == std::errc() && end == d.data() + d.size()) days = std::clamp(n, 1, 90);
  }
  q.since = site.clock().ToUTC().Add(-std::chrono::hours(24) * days);
  auto rows = site.service.History(q);
  if (!rows) {
    log::Printf("web: history: %s", rows.error().Text().c_str());
    return Html(503,
                site.frame.Page("Unavailable", &v, "history", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }

  // Values and labels are literals from the calls below, so they go in unescaped; text from a
  // request would have to pass Escape first.
  auto option = [&](std::string_view value, std::string_view label) {
    return "<option value=\"" + std::string(value) + "\"" + (q.decision == value ? " selected" : "") + ">" +
           std::string(label) + "</option>";
  };
  std::string body = "<h1>History</h1>\n<form method=\"get\" action=\"/ui/history\" class=\"filter\">";
  body += "<label>User <input name=\"user\" value=\"" + Escape(q.user) + "\"></label>";
  body += "<label>Host <input name=\"host\" value=\"" + Escape(q.host) + "\"></label>";
  body += "<label>Approver <input name=\"approver\" value=\"" + Escape(q.approver) + "\"></label>";
  body += "<label>Decision <select name=\"decision\">" + option("", "any") + option("approved", "approved") +
          option("denied", "denied") + option("expired", "expired") + option("withdrawn", "withdrawn") +
          option("device", "devices") + "</select></label>";
  body += "<label>Days <input name=\"days\" type=\"number\" min=\"1\" max=\"90\" value=\"" + std::to_string(days) +
          "\"></label><button type=\"submit\">Filter</button></form>\n";
  if (rows->empty()) {
    body += "<p class=\"empty\">No decisions match.</p>";
  } else {
    body +=
        "<div class=\"scroll\"><table id=\"history\"><thead><tr><th>When</th><th>Decision</th><th>Target</th>"
        "<th>Device</th><th>By</th><th>Note</th></tr></thead><tbody>\n";
    for (const approval::HistoryRow& r : *rows) {
      // The note is the event's reason, or its name detail when there is no reason; with neither,
      // the cell stays empty.
      std::string note = DetailText(r.event.details, "reason");
      if (note.empty()) note = DetailText(r.event.details, "name");
      // The decision is escaped even as a class name, since it comes from the record. A row
      // without a user has no target to show, and a device is cut to its first 12 characters.
      body += "<tr class=\"" + Escape(r.decision) + "\"><td>" + When(r.event.at) + "</td><td>" + Escape(What(r)) +
              "</td><td>" + (r.user.empty() ? std::string("-") : Escape(r.user) + "@" + Escape(r.host)) +
              "</td><td><code>" + Escape(r.device.substr(0, 12)) + "</code></td><td>" + Escape(r.event.actor) +
              "</td><td class=\"note\">" + Escape(note) + "</td></tr>\n";
    }
    body += "</tbody></table></div>";
  }
  return Html(200, site.frame.Page("History", &v, "history", body));
}

constexpr Route kRoutes[] = {
    {"GET", "/ui/history", Access::kSignedIn, HistoryPage},
    {"HEAD", "/ui/history", Access::kSignedIn, HistoryPage},
};

}  // namespace

// The span points at an array with static storage, so it stays valid for as long as the program
// runs.
std::span<const Route> HistoryRoutes() { return kRoutes; }

}  // namespace zel::server::web
