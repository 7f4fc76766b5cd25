// The page a device's sign-in link opens: the person who enrolled it signs
// in, sees the device and its verification code, and confirms it as their
// own. The token in the address is the link's secret; every answer about
// an unknown, used or expired one is the same.

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "protocol/ssh_wire.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {

// Gives the form OpenSSH prints for a key: SHA-256 over the key's wire blob, in base64 without
// padding. The 32-byte hash encodes to 44 characters ending in one "=", so 43 remain after the
// prefix.
std::string Fingerprint(const Bytes& public_key) {
  // The fixed-size span below needs exactly 32 bytes; another length shows as a dash instead of
  // reading out of bounds.
  if (public_key.size() != 32) return "-";
  std::span<const std::uint8_t, 32> key(public_key.data(), 32);
  std::string b64 = Base64Encode(crypto::Sha256(protocol::Ed25519PublicKeyBlob(key)));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

namespace {

// ShowDevice and ConfirmDevice both answer with this, so a link that expires while its page is
// open ends in the same words as an unknown one.
http::Response Gone(Site& site, const Visitor& v) {
  return Html(404, site.frame.Page("Link no longer valid", &v, "",
                                   "<h1>This link is no longer valid</h1><p>It was used already, its code has "
                                   "expired, or the device enrolled again since. Run <code>zel enroll</code> on "
                                   "the device for a new link.</p>"));
}

// Where a visitor whose sign-in is too old for confirming signs in again,
// coming back to the link.
std::string SignInAgain(std::string_view token) {
  // Two encodings, in this order: QueryEscape makes the path a single query value, then Escape
  // makes the whole address fit for the attribute.
  return "<p class=\"notice\">Confirming approves the device at once, so it needs a recent sign-in: <a href=\"" +
         Escape("/ui/login?next=" + QueryEscape("/ui/enroll/" + std::string(token))) +
         "\">sign in again</a>, then confirm.</p>";
}

bool Fresh(Site& site, const Visitor& v) {
  // A sign-in exactly as old as the limit still counts: were the limit five minutes, one made at
  // 12:00:00 would hold up to and including 12:05:00. This only chooses what the page shows;
  // ConfirmDevice hands the sign-in time to the service, which can refuse it.
  return !v.session.created_at.Add(approval::kFreshConfirm).Before(site.clock().ToUTC());
}

http::Response Unavailable(Site& site, const Visitor& v, const Error& e) {
  log::Printf("web: device sign-in: %s", e.Text().c_str());
  return Html(503, site.frame.Page("Unavailable", &v, "", "<h1>Unavailable</h1><p>Try again in a moment.</p>"));
}

http::Response ShowDevice(Site& site, const http::Request& req, const Visitor& v) {
  const std::string token(req.Param("token"));
  auto d = site.service.SigninDevice(token);
  if (!d) {
    if (d.error().Is(approval::ErrNotFound) || d.error().Is(approval::ErrExpired)) return Gone(site, v);
    return Unavailable(site, v, d.error());
  }
  // Both names pass through PersonName so that they are compared in one form. A device without an
  // owner counts as nobody else's, so whoever is signed in and has the link is offered the form.
  const bool others = !d->owner.empty() && audit::PersonName(d->owner) != audit::PersonName(v.name);
  std::string body = "<h1>Confirm your device</h1>\n";
  body +=
      "<p class=\"notice bad\" role=\"alert\">Confirm only if you ran <code>zel enroll</code> on this device "
      "yourself, just now, and the same verification code is on your own screen right now. If someone sent you "
      "this link, do not confirm: whoever holds the device would act as you.</p>\n";
  body += "<article class=\"device\" data-id=\"" + Escape(d->id) + "\"><h2>" + Escape(d->name) + "</h2><dl>";
  body += "<dt>Verification code</dt><dd><strong class=\"code\">" + Escape(d->code) + "</strong></dd>";
  body += "<dt>Host</dt><dd>" + Escape(d->hostname) + " (" + Escape(d->os_type) + ")</dd>";
  body += "<dt>Key fingerprint</dt><dd><code>" + Escape(Fingerprint(d->public_key)) + "</code></dd>";
  body += "<dt>Device ID</dt><dd><code>" + Escape(d->id.substr(0, 16)) + "</code></dd>";
  body += "<dt>Enrolled</dt><dd>" + When(d->enrolled_at) + " from " + Escape(d->address) + "</dd>";
  body += "<dt>Code valid until</dt><dd>" + When(d->code_expires) + "</dd></dl>";
  // Someone who is not the owner sees the device but gets no form.
  if (others) {
    body += "<p class=\"notice bad\">This device belongs to " + Escape(d->owner) + ": only they may confirm it.</p>";
  } else {
    const bool approve = site.service.settings().sign_in == config::kSignInApprove;
    // The age matters only where confirming also approves. This returns early, so it closes the
    // article itself.
    if (approve && !Fresh(site, v)) {
      body += SignInAgain(token) + "</article>\n";
      return Html(200, site.frame.Page("Confirm your device", &v, "", body));
    }
    body += "<p class=\"hint\">" +
            std::string(approve ? "Confirming approves the device for you at once."
                                : "Confirming makes the device yours; an approver of devices then approves it.") +
            "</p>";
    body += "<form method=\"post\" action=\"/ui/enroll/" + Escape(token) + "\" class=\"confirm\">" +
            Hidden("csrf", v.csrf) +
            "<button type=\"submit\" class=\"approve\">The code matches: confirm this device</button></form>";
  }
  body += "</article>\n";
  return Html(200, site.frame.Page("Confirm your device", &v, "", body));
}

http::Response ConfirmDevice(Site& site, const http::Request& req, const Visitor& v) {
  const std::string token(req.Param("token"));
  // The service decides again, given the sign-in time, as the page may have been open for long or
  // the POST sent without it.
  auto d = site.service.ConfirmDevice(token, Acting(v, req), v.session.created_at);
  if (!d) {
    const Error& e = d.error();
    if (e.Is(approval::ErrNotFound) || e.Is(approval::ErrExpired)) return Gone(site, v);
    if (e.Is(approval::ErrSignInAgain)) {
      return Html(403, site.frame.Page("Sign in again", &v, "", "<h1>Sign in again</h1>" + SignInAgain(token)));
    }
    if (e.Is(approval::ErrOwnedByOther) || e.Is(approval::ErrUnknownOwner)) {
      return Html(403, site.frame.Page("Refused", &v, "",
                                       "<h1>Refused</h1><p>This device belongs to someone else: only they may "
                                       "confirm it.</p>"));
    }
    return Unavailable(site, v, e);
  }
  // The status that comes back picks the wording, not the setting: kApproved says the device may
  // ask for certificates, and anything else that an approver is still needed.
  const bool approved = d->status == store::DeviceStatus::kApproved;
  std::string body = "<h1>Device confirmed</h1>\n<p class=\"notice\" role=\"status\">" + Escape(d->name) +
                     (approved ? " is approved: it may now ask for SSH certificates."
                               : " is yours now. An approver of devices still approves it; until then it cannot "
                                 "connect.") +
                     "</p>";
  return Html(200, site.frame.Page("Device confirmed", &v, "", body));
}

// The name in braces has to match Param("token") in the handlers. The routes need a sign-in but
// the handlers ask for no right to decide, so a person who is not an approver can confirm a device
// too.
constexpr Route kRoutes[] = {
    {"GET", "/ui/enroll/{token}", Access::kSignedIn, ShowDevice},
    {"HEAD", "/ui/enroll/{token}", Access::kSignedIn, ShowDevice},
    {"POST", "/ui/enroll/{token}", Access::kSignedIn, ConfirmDevice},
};

}  // namespace

std::span<const Route> EnrollRoutes() { return kRoutes; }

}  // namespace zel::server::web
