// Passkeys in the pages: the approver's list (register, remove), signing
// in with one, and the challenge an approval under a rule that wants one
// answers. The browser's side is assets/passkeys.js; options go to it as
// JSON with bytes in base64url, and what it made comes back as form fields
// in base64url, under the session's (or the log-in form's) token.

#include "base/base64url.h"
#include "base/log.h"
#include "json/writer.h"
#include "server/accounts/totp.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

http::Response Json(int status, json::Object body) {
  http::Response r;
  r.status = status;
  r.body = *json::Write(json::Value(std::move(body)));
  return r;
}

// The descriptor list WebAuthn expects, used both for keys that must not be registered again and
// for keys that may answer an approval.
json::Array Credentials(const std::vector<Bytes>& ids) {
  json::Array out;
  for (const Bytes& id : ids) out.emplace_back(json::Object{{"type", "public-key"}, {"id", Base64URLEncode(id)}});
  return out;
}

// WebAuthn gives timeouts in milliseconds, so 60 s becomes 60000; a double because the JSON
// numbers here are doubles.
double Millis(std::chrono::seconds s) { return static_cast<double>(s.count()) * 1000; }

// The form's base64url field, or nullopt when it is not one.
std::optional<Bytes> Field(std::map<std::string, std::string>& form, const char* name) {
  // Indexing the map makes a missing field read as an empty string, which is why callers that need
  // content also test for empty.
  auto b = Base64URLDecode(form[name]);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// Every refusal to the page's script has this one shape, an "error" text beside the HTTP status,
// so the text should be fit to show to a person.
http::Response Refused(int status, std::string_view why) { return Json(status, {{"error", std::string(why)}}); }

// Lists the visitor's own keys, each with a small form to remove it, and below them the form to
// add one. Without a host name for passkeys it stops after the explanation, since neither form
// could be of use.
http::Response PasskeysPage(Site& site, const http::Request& req, const Visitor& v) {
  auto keys = site.accounts.Passkeys(v.name);
  if (!keys) {
    log::Printf("web: passkeys of %s: %s", v.name.c_str(), keys.error().Text().c_str());
    return Html(503, site.frame.Page("Unavailable", &v, "passkeys", "<h1>Unavailable</h1><p>Try again later.</p>"));
  }
  std::string body = "<h1>Passkeys</h1>\n" + Notice(req.Query("done"));
  if (!site.push_key.empty()) body += "<p><a href=\"/ui/notifications\">Notifications on this device</a></p>\n";
  if (!site.accounts.PasskeysEnabled()) {
    body +=
        "<p>This Gateway has no host name for passkeys: an administrator sets <code>[web] passkey_rp_id</code>.</p>";
    return Html(200, site.frame.Page("Passkeys", &v, "passkeys", body));
  }
  body += "<p>A passkey signs you in, and approves requests whose rule asks for one.</p>\n";
  // The paragraph is always in the page and merely hidden when there are keys, so the element
  // exists in both cases.
  body += std::string("<p class=\"empty\"") + (keys->empty() ? "" : " hidden") + ">You have no passkey yet.</p>\n";
  body +=
      "<table class=\"passkeys\"><thead><tr><th>Name</th><th>Added</th><th>Last used</th><th></th></tr></thead><tbody>";
  for (const store::Passkey& k : *keys) {
    // Each row is a form of its own with the session's token and the key's ID in base64url, which
    // Remove decodes again. The name was chosen by a person and is escaped.
    body += "<tr class=\"passkey\"><td class=\"name\">" + Escape(k.name) + "</td><td>" + When(k.created_at) +
            "</td><td class=\"used\">" + When(k.last_used) +
            "</td><td><form method=\"post\" action=\"/ui/passkeys/remove\">" + Hidden("csrf", v.csrf) +
            Hidden("id", Base64URLEncode(k.credential_id)) +
            "<button type=\"submit\" class=\"remove\">Remove</button></form></td></tr>";
  }
  body += "</tbody></table>\n";
  // Fresh while the session's creation plus the allowed span is not yet past; the exact moment
  // still counts. This only decides whether the hint is shown: the accounts make their own check
  // when options are asked for and when the key is registered.
  const bool fresh = !v.session.created_at.Add(accounts::kFreshSignIn).Before(site.clock().ToUTC());
  body += "<form id=\"passkey-register\" class=\"login\">" + Hidden("csrf", v.csrf) +
          "<label>Name <input name=\"name\" maxlength=\"64\" placeholder=\"e.g. work laptop\"></label>"
          "<button type=\"submit\">Add a passkey</button>"
          "<p class=\"passkey-status\" role=\"status\"></p></form>\n";
  if (!fresh) {
    body += "<p class=\"notice\">Adding a passkey needs a recent sign-in: log out and sign in again first.</p>";
  }
  return Html(200, site.frame.Page("Passkeys", &v, "passkeys", body));
}

// First of two steps: the challenge made here is what the browser's answer, posted to Register,
// has to respond to. Expected refusals get a status and a sentence of their own; anything else is
// logged and answered with 503.
http::Response RegistrationOptions(Site& site, const http::Request&, const Visitor& v) {
  auto c = site.accounts.BeginPasskeyRegistration(v.session);
  if (!c) {
    if (c.error().Is(accounts::ErrSignInAgain)) return Refused(403, "Sign in again to add a passkey.");
    if (c.error().Is(accounts::ErrPasskeyRefused)) return Refused(404, "This Gateway has no passkeys.");
    log::Printf("web: passkey options: %s", c.error().Text().c_str());
    return Refused(503, "The Gateway could not start that; its log says why.");
  }
  json::Array algorithms;
  // The order is a preference in WebAuthn: EdDSA is asked for first, ES256 is there for
  // authenticators without it.
  for (std::int64_t alg : {webauthn::kEdDSA, webauthn::kES256}) {
    algorithms.emplace_back(json::Object{{"type", "public-key"}, {"alg", static_cast<double>(alg)}});
  }
  // A resident key is required because signing in sends no list of credentials: the authenticator
  // must find the key by itself. The older requireResidentKey says the same to browsers that do
  // not know residentKey. Excluding the known credentials keeps one authenticator from being
  // registered twice.
  json::Object key{
      {"challenge", Base64URLEncode(c->challenge)},
      {"rp", json::Object{{"id", c->rp_id}, {"name", "zel"}}},
      {"user",
       json::Object{{"id", Base64URLEncode(c->user_id)}, {"name", c->user_name}, {"displayName", c->user_name}}},
      {"pubKeyCredParams", std::move(algorithms)},
      {"excludeCredentials", Credentials(c->exclude)},
      {"authenticatorSelection",
       json::Object{{"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "required"}}},
      {"attestation", "none"},
      {"timeout", Millis(c->timeout)},
  };
  return Json(200, {{"publicKey", std::move(key)}});
}

// Second step of adding a key. A body that cannot be parsed becomes an empty form and so ends in
// the same 400 as one with missing fields.
http::Response Register(Site& site, const http::Request& req, const Visitor& v) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  auto client_data = Field(form, "client_data");
  auto attestation = Field(form, "attestation");
  if (!client_data || !attestation || client_data->empty() || attestation->empty()) {
    return Refused(400, "That was not a passkey.");
  }
  // The session goes along and not just the name, as the accounts may still answer that the
  // sign-in is too old, even though the options were given out.
  auto key = site.accounts.RegisterPasskey(v.session, {std::move(*client_data), std::move(*attestation)}, form["name"],
                                           Acting(v, req));
  if (!key) {
    if (key.error().Is(accounts::ErrSignInAgain)) return Refused(403, "Sign in again to add a passkey.");
    if (key.error().Is(accounts::ErrPasskeyRefused)) {
      // The log gets the precise reason, the browser only a general sentence.
      log::Printf("web: passkey of %s: %s", v.name.c_str(), key.error().Text().c_str());
      return Refused(400, "The passkey was refused; try again.");
    }
    log::Printf("web: passkey of %s: %s", v.name.c_str(), key.error().Text().c_str());
    return Refused(503, "The Gateway could not store it; its log says why.");
  }
  return Json(200, {{"name", key->name}});
}

// Answers with a redirect, unlike its neighbours, because a plain form posts it; the outcome
// travels as a key that PasskeysPage turns into a notice.
http::Response Remove(Site& site, const http::Request& req, const Visitor& v) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  auto id = Field(form, "id");
  // The visitor's name is passed with the ID, so the removal is asked for in that account. An ID
  // that does not decode is treated like one that is not there.
  auto ok = id ? site.accounts.RemovePasskey(v.name, *id, Acting(v, req))
               : Fail(Error::New("bad passkey ID").Matching(accounts::ErrNoSuchPasskey));
  // A key already gone, perhaps removed in another tab, is an ordinary outcome with its own
  // notice; only other errors are logged.
  if (!ok && !ok.error().Is(accounts::ErrNoSuchPasskey)) {
    log::Printf("web: remove passkey: %s", ok.error().Text().c_str());
    return Redirect("/ui/passkeys?done=error");
  }
  return Redirect(std::string("/ui/passkeys?done=") + (ok ? "passkey-removed" : "passkey-gone"));
}

// A passkey sign-in is posted with the log-in form's token, which must
// match its cookie, as the password form is.
bool LoginFormToken(Site& site, const http::Request& req, std::map<std::string, std::string>& form) {
  const std::string expected = Cookie(req, site.frame.CookieName(kLoginCookie));
  // Without the length test, a request with neither cookie nor field would compare empty with
  // empty and match.
  return expected.size() == 64 && accounts::ConstantTimeEqual(form["csrf"], expected);
}

// Nobody has given a name yet, so the options hold no list of credentials; who it is becomes known
// only when PasskeyLogIn has the answer checked.
http::Response LoginOptions(Site& site, const http::Request& req, const Visitor&) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  if (!LoginFormToken(site, req, form)) return Refused(403, "The log-in form was out of date. Reload it.");
  auto c = site.accounts.BeginPasskeyLogin();
  if (!c) {
    if (c.error().Is(accounts::ErrPasskeyRefused)) return Refused(404, "This Gateway has no passkeys.");
    if (c.error().Is(accounts::ErrTooManySignIns)) {
      http::Response r = Refused(503, "Too many sign-ins are under way. Try again in a minute.");
      // The header gives the script the same minute that the sentence gives the person.
      r.headers.emplace_back("Retry-After", "60");
      return r;
    }
    log::Printf("web: passkey sign-in options: %s", c.error().Text().c_str());
    return Refused(503, "The Gateway could not start that; its log says why.");
  }
  return Json(200, {{"publicKey", json::Object{{"challenge", Base64URLEncode(c->challenge)},
                                               {"rpId", c->rp_id},
                                               {"userVerification", "required"},
                                               {"timeout", Millis(c->timeout)}}}});
}

// Shared by signing in and by approvals. All five fields must decode, but only the credential ID
// and the client data must also hold something; whether the rest suffices is left to the check of
// the assertion.
std::optional<webauthn::Assertion> AssertionOf(std::map<std::string, std::string>& form) {
  auto id = Field(form, "credential_id");
  auto client_data = Field(form, "client_data");
  auto auth = Field(form, "authenticator_data");
  auto sig = Field(form, "signature");
  auto handle = Field(form, "user_handle");
  if (!id || !client_data || !auth || !sig || !handle || id->empty() || client_data->empty()) return std::nullopt;
  return webauthn::Assertion{std::move(*id), std::move(*client_data), std::move(*auth), std::move(*sig),
                             std::move(*handle)};
}

// The passkey's counterpart of the password log-in: the form token first, then the assertion, then
// a session. Refusals are JSON for the script, not a page drawn again.
http::Response PasskeyLogIn(Site& site, const http::Request& req, const Visitor&) {
  auto form = ParseForm(req.body).value_or(std::map<std::string, std::string>());
  if (!LoginFormToken(site, req, form)) return Refused(403, "The log-in form was out of date. Reload it.");
  auto assertion = AssertionOf(form);
  if (!assertion) return Refused(400, "That was not a passkey.");
  auto who = site.accounts.PasskeyLogin(*assertion, req.peer);
  if (!who) {
    if (who.error().Is(accounts::ErrPasskeyRefused)) return Refused(401, "The passkey was refused.");
    log::Printf("web: passkey sign-in: %s", who.error().Text().c_str());
    return Refused(503, "The Gateway could not check the passkey; its log says why.");
  }
  // "passkey" is recorded as the way of signing in, here and in the audit record below; the two
  // should stay the same.
  auto token = site.sessions.Create(who->name, req.peer, {"", "passkey", Time()});
  if (!token) {
    log::Printf("web: new session: %s", token.error().Text().c_str());
    return Refused(503, "The Gateway could not start a session; its log says why.");
  }
  // The session already exists, so a failure to record it is logged and the sign-in goes on.
  if (auto ok =
          site.accounts.Audit(audit::kApproverLogin,
                              audit::Actor::Approver(who->name, req.peer, {"", "", "", "", "passkey"}), who->name, {});
      !ok) {
    log::Printf("web: audit: %s", ok.error().Text().c_str());
  }
  // The address to go to is in the body for the script to follow, and it is always the start page.
  // The cookies are the same two as after a password: the session's is set and the form's is
  // dropped.
  http::Response r = Json(200, {{"next", "/ui/"}});
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kSessionCookie, *token, site.session_life));
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kLoginCookie, "", std::chrono::seconds(0)));
  return r;
}

// The challenge is asked for with this request, approver and session. PasskeyProofOf later hands
// over the session ID too, so the approval should come from the session that fetched the options.
http::Response ApprovalOptions(Site& site, const http::Request& req, const Visitor& v) {
  auto c = site.service.PasskeyOptions(req.Param("id"), v.name, v.session.id);
  if (!c) {
    if (c.error().Is(approval::ErrNotFound)) return Refused(404, "There is no such request.");
    // A conflict rather than a refusal: the approver can mend it by adding a key, and the sentence
    // says where.
    if (c.error().Is(approval::ErrPasskeyRequired)) {
      return Refused(409, "You have no passkey: add one on the Passkeys page first.");
    }
    if (c.error().Is(approval::ErrNotApprover)) return Refused(403, "Your account may no longer decide.");
    log::Printf("web: approval passkey options: %s", c.error().Text().c_str());
    return Refused(503, "The Gateway could not start that; its log says why.");
  }
  // Here the approver is known, so the browser is told which credentials may answer, unlike at
  // sign-in.
  return Json(200, {{"publicKey", json::Object{{"challenge", Base64URLEncode(c->challenge)},
                                               {"rpId", c->rp_id},
                                               {"allowCredentials", Credentials(c->credentials)},
                                               {"userVerification", "required"},
                                               {"timeout", Millis(c->timeout)}}}});
}

// The two log-in routes are open to anyone because no session exists yet; their handlers check the
// log-in form's token instead.
constexpr Route kRoutes[] = {
    {"GET", "/ui/passkeys", Access::kSignedIn, PasskeysPage},
    {"POST", "/ui/passkeys", Access::kSignedIn, Register},
    {"POST", "/ui/passkeys/options", Access::kSignedIn, RegistrationOptions},
    {"POST", "/ui/passkeys/remove", Access::kSignedIn, Remove},
    {"POST", "/ui/login/passkey/options", Access::kAnyone, LoginOptions},
    {"POST", "/ui/login/passkey", Access::kAnyone, PasskeyLogIn},
    {"POST", "/ui/requests/{id}/passkey-options", Access::kSignedIn, ApprovalOptions},
};

}  // namespace

// Nullopt means that the form came without a passkey at all, which is for the caller to accept or
// not. Once client_data holds anything, a proof is returned, if only an empty one.
std::optional<approval::PasskeyProof> PasskeyProofOf(std::map<std::string, std::string>& form, const Visitor& v) {
  if (form["client_data"].empty()) return std::nullopt;
  auto a = AssertionOf(form);
  // A malformed assertion is still a try: the service refuses it and says so.
  if (!a) a = webauthn::Assertion{};
  // The session ID is taken from the visitor, never from the form, so a page cannot name another
  // session.
  return approval::PasskeyProof{std::move(*a), v.session.id};
}

// The token must be the one that LoginPage also sets as its cookie, or LoginFormToken refuses what
// the form sends. Without passkeys the result is empty and the log-in page simply lacks the
// button.
std::string PasskeyLoginForm(Site& site, std::string_view token) {
  if (!site.accounts.PasskeysEnabled()) return {};
  return "<form id=\"passkey-login\" class=\"login\">" + Hidden("csrf", token) +
         "<button type=\"submit\">Sign in with a passkey</button>"
         "<p class=\"passkey-status\" role=\"status\"></p></form>";
}

std::span<const Route> PasskeyRoutes() { return kRoutes; }

}  // namespace zel::server::web
