// Devices waiting for approval (the newest, or the one a code finds), and
// the form that approves one by the code its user reads out.

#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

// Devices shown at once: a flood of enrolments must not make the page, which
// approvers poll, as large as the flood.
constexpr std::size_t kDevicesShown = 50;

// "1234-5678", also typed as "1234 5678" or "12345678".
std::string NormalizeCode(std::string_view typed) {
  // Spaces and dashes are dropped wherever they stand: "12 34-5678" becomes "1234-5678". Fewer or
  // more than eight digits come back without a dash, and input of spaces and dashes alone gives an
  // empty string, which DevicesPage takes as no search.
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != ' ' && c != '-') {
      // Anything but a digit, space or dash ends the clean-up and the text goes back as typed, cut
      // to 20 characters, so the page can repeat what was searched for.
      return std::string(typed.substr(0, 20));
    }
  }
  if (digits.size() != 8) return digits;
  return digits.substr(0, 4) + "-" + digits.substr(4);
}

http::Response DevicesPage(Site& site, const http::Request& req, const Visitor& v) {
  // Checked before the devices are read, so a visitor who may not decide sees none of their
  // details.
  if (!MayDecide(site, v)) {
    return Html(200, site.frame.Page("Devices", &v, "devices", "<h1>Devices waiting</h1>\n" + NothingToDecide(v)));
  }
  const std::string typed = req.Query("code");
  const std::string code = typed.empty() ? std::string() : NormalizeCode(typed);
  auto waiting = site.service.WaitingDevices(kDevicesShown, code);
  if (!waiting) {
    log::Printf("web: devices: %s", waiting.error().Text().c_str());
    return Html(503,
                site.frame.Page("Unavailable", &v, "devices", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
  }
  const Time now = site.clock().ToUTC();
  std::string body = "<h1>Devices waiting</h1>\n" + Notice(req.Query("done"));
  body += "<p class=\"hint\">Approve a device only with the code its user reads out to you from their screen.</p>\n";
  body +=
      "<form method=\"get\" action=\"/ui/devices\" class=\"search\"><label>Find by code <input name=\"code\" "
      "inputmode=\"numeric\" autocomplete=\"off\" placeholder=\"1234-5678\" maxlength=\"12\" value=\"" +
      Escape(code) + "\"></label><button type=\"submit\">Find</button></form>\n";
  // Said only for the unsearched list: with 73 waiting and 50 read, it names the newest 50 of 73.
  if (code.empty() && waiting->total > static_cast<std::int64_t>(waiting->devices.size())) {
    body += "<p class=\"more\">The newest " + std::to_string(waiting->devices.size()) + " of " +
            std::to_string(waiting->total) + " devices waiting; find the others by their code.</p>\n";
  }
  // Counts the devices drawn, not those read, so the empty message also appears when the loop
  // skips them all.
  std::size_t shown = 0;
  for (const store::Device& d : waiting->devices) {
    // A device is approved by its code, so one without a live code gets no form. The limit is
    // strict: a code expiring at this very moment is already out.
    if (d.status != store::DeviceStatus::kPending || d.code.empty() || !now.Before(d.code_expires)) continue;
    ++shown;
    body += "<article class=\"device\" data-id=\"" + Escape(d.id) + "\"><h2>" + Escape(d.name) + "</h2><dl>";
    body += "<dt>Host</dt><dd>" + Escape(d.hostname) + " (" + Escape(d.os_type) + ")</dd>";
    // Shortened for reading only; the form below sends the whole id.
    body += "<dt>Device ID</dt><dd><code>" + Escape(d.id.substr(0, 16)) + "</code></dd>";
    body += "<dt>Enrolled</dt><dd>" + When(d.enrolled_at) + " from " + Escape(d.address) + "</dd>";
    body += "<dt>Code valid until</dt><dd>" + When(d.code_expires) + "</dd>";
    // Confirmed by its owner, signed in at the enrolment's link: approved
    // for them or not at all.
    if (!d.owner.empty()) body += "<dt>Owner</dt><dd>" + Escape(d.owner) + " (confirmed by signing in)</dd>";
    body += "</dl>";
    // formToken refuses the POST without the csrf field. The readonly owner binds just the
    // browser, so ApproveDevice still has to handle ErrOwnedByOther from the service.
    body += "<form method=\"post\" action=\"/ui/devices/approve\" class=\"code\">" + Hidden("csrf", v.csrf) +
            Hidden("id", d.id) +
            "<label>Code <input name=\"code\" inputmode=\"numeric\" autocomplete=\"off\" placeholder=\"1234-5678\" "
            "maxlength=\"12\" required></label><label>Owner <input name=\"owner\" autocomplete=\"off\" "
            "maxlength=\"64\" placeholder=\"the person whose device it is\" required" +
            (d.owner.empty() ? std::string() : " value=\"" + Escape(d.owner) + "\" readonly") +
            "></label>"
            "<button type=\"submit\" class=\"approve\">Approve</button></form>"
            "</article>\n";
  }
  if (shown == 0 && !code.empty()) {
    body += "<p class=\"empty\">No device is waiting with code " + Escape(code) + ".</p>";
  } else if (shown == 0) {
    body += "<p class=\"empty\">No devices are waiting.</p>";
  }
  return Html(200, site.frame.Page("Devices", &v, "devices", body));
}

http::Response ApproveDevice(Site& site, const http::Request& req, const Visitor& v) {
  // formToken has parsed this body already; a field left out of the form reaches the service as an
  // empty string.
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  const audit::Actor who = Acting(v, req);
  // The owner may never approve this device's requests, nor may the
  // approver.
  auto d = site.service.ApproveDeviceByCode(form["id"], NormalizeCode(form["code"]), who, Trim(form["owner"], " "));
  // Each outcome is a redirect whose done key DevicesPage hands to Notice, so reloading the page
  // does not send the form again. A key missing from the table in frame.cpp would show no message,
  // so a new error needs an entry there as well.
  if (d) return Redirect("/ui/devices?done=device-approved");
  const Error& e = d.error();
  if (e.Is(approval::ErrWrongCode)) return Redirect("/ui/devices?done=wrong-code");
  if (e.Is(approval::ErrExpired)) return Redirect("/ui/devices?done=expired-code");
  if (e.Is(approval::ErrNotFound)) return Redirect("/ui/devices?done=device-gone");
  if (e.Is(approval::ErrUnknownOwner) || e.Is(approval::ErrInvalid)) return Redirect("/ui/devices?done=bad-owner");
  if (e.Is(approval::ErrSelfApproval)) return Redirect("/ui/devices?done=own-device");
  if (e.Is(approval::ErrOwnedByOther)) return Redirect("/ui/devices?done=confirmed-owner");
  if (e.Is(approval::ErrNotInGroup)) return Redirect("/ui/devices?done=device-group");
  if (e.Is(approval::ErrNotApprover)) return Redirect("/ui/devices?done=not-approver");
  if (e.Is(approval::ErrSecondFactorRequired)) return Redirect("/ui/devices?done=second-factor");
  // Errors not told apart above go to the log in full, while the visitor gets the general message
  // that points there.
  log::Printf("web: approve device: %s", e.Text().c_str());
  return Redirect("/ui/devices?done=error");
}

constexpr Route kRoutes[] = {
    {"GET", "/ui/devices", Access::kSignedIn, DevicesPage},
    {"HEAD", "/ui/devices", Access::kSignedIn, DevicesPage},
    {"POST", "/ui/devices/approve", Access::kSignedIn, ApproveDevice},
};

}  // namespace

// The span points at the constexpr array above, which lives as long as the program.
std::span<const Route> DeviceRoutes() { return kRoutes; }

}  // namespace zel::server::web
