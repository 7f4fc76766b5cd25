// Signing in through an identity provider: the start, which keeps the
// sign-in's secrets (under the SHA-256 of its state, for ten minutes, once)
// and sends the browser to the provider, and the callback, which takes
// them back, has the provider's token checked, finds or makes the person
// and starts a session that ends when the provider's setting says.

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/accounts/totp.h"
#include "server/web/html.h"
#include "server/web/routes.h"

namespace zel::server::web {
namespace {

constexpr std::chrono::seconds kSignInLife{600};
// What of the provider's own error text is shown.
constexpr std::size_t kMaxProviderText = 200;

const SignInProvider* Find(const Site& site, std::string_view name) {
  auto it = std::find_if(site.providers.begin(), site.providers.end(),
                         [&](const SignInProvider& p) { return p.name == name; });
  return it == site.providers.end() ? nullptr : &*it;
}

http::Response Problem(Site& site, int status, std::string_view title, const std::string& text) {
  return Html(status, site.frame.Page(title, nullptr, "",
                                      "<h1>" + Escape(title) + "</h1><p>" + Escape(text) +
                                          "</p><p><a href=\"/ui/login\">Back to the log-in page</a></p>"));
}

void Refused(Site& site, const std::string& peer, const std::string& provider, const std::string& why) {
  auto ok = site.accounts.Audit(audit::kIdentityRefused, audit::Actor::Web(peer), "(unknown)",
                                {{"provider", provider}, {"why", why}});
  if (!ok) log::Printf("web: audit: %s", ok.error().Text().c_str());
}

// Callbacks with a state of no sign-in under way (anyone can make those up)
// count as failed log-ins under this name in the log-in limiter, so a
// flood of them is held back, and so are the starts from its address.
// The other refusals each needed a real round trip through the provider.
constexpr std::string_view kLimiterName = "(identity provider)";

http::Response TooMany(Site& site, std::chrono::seconds wait) {
  http::Response r =
      Problem(site, 429, "Too many sign-ins", "Too many sign-ins from this address failed. Try again in a while.");
  r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
  return r;
}

http::Response Start(Site& site, const http::Request& req, const Visitor&) {
  const SignInProvider* p = Find(site, req.Param("name"));
  if (p == nullptr) return Problem(site, 404, "Not found", "This Gateway has no such identity provider.");
  // Starts are free while the address has not failed too often.
  auto attempt = site.limiter.Begin(kLimiterName, req.peer);
  if (!attempt) return TooMany(site, attempt.error());
  attempt->Uncounted();
  auto start = p->begin();
  if (!start) {
    log::Printf("web: sign-in with %s: %s", p->name.c_str(), start.error().Text().c_str());
    return Problem(site, 502, "Identity provider unavailable",
                   "The Gateway could not reach " + p->display_name + ". Try again in a moment.");
  }
  const Time now = site.clock().ToUTC();
  store::OidcLogin row{crypto::Sha256Hex(AsBytes(start->state)),
                       p->name,
                       start->nonce,
                       start->code_verifier,
                       SafeNext(req.Query("next")),
                       now,
                       now.Add(kSignInLife)};
  if (auto ok = site.sessions.Begun(row); !ok) {
    log::Printf("web: keep sign-in: %s", ok.error().Text().c_str());
    return Problem(site, 503, "Unavailable", "The Gateway could not start a sign-in; its log says why.");
  }
  http::Response r = Redirect(start->authorization_url);
  // Lax: the provider's redirect back is a navigation from its site.
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kProviderCookie, start->state, kSignInLife, true));
  return r;
}

http::Response Callback(Site& site, const http::Request& req, const Visitor&) {
  const std::string state = req.Query("state");
  const std::string& peer = req.peer;
  // Reserved first, so that a flood of made-up callbacks is held back
  // before it reads or writes anything; a failure unless told otherwise.
  auto attempt = site.limiter.Begin(kLimiterName, peer);
  if (!attempt) return TooMany(site, attempt.error());
  // Taken (deleted) whatever follows: a state is good once.
  auto taken = state.empty() || state.size() > 512 ? Result<std::optional<store::OidcLogin>>()
                                                   : site.sessions.Take(crypto::Sha256Hex(AsBytes(state)));
  if (!taken) {
    attempt->Uncounted();
    log::Printf("web: take sign-in: %s", taken.error().Text().c_str());
    return Problem(site, 503, "Unavailable", "The Gateway could not finish the sign-in; its log says why.");
  }
  const std::string cookie = Cookie(req, site.frame.CookieName(kProviderCookie));
  const Time now = site.clock().ToUTC();
  const std::optional<store::OidcLogin>& login = *taken;
  const SignInProvider* p = login ? Find(site, login->provider) : nullptr;
  if (!login || !now.Before(login->expires_at) || p == nullptr || !accounts::ConstantTimeEqual(cookie, state)) {
    Refused(site, peer, login ? login->provider : std::string(), "unknown, used, expired or foreign state");
    return Problem(site, 400, "Sign-in refused",
                   "This sign-in is unknown, was used already, is out of date or was begun in another browser. "
                   "Start again from the log-in page.");
  }
  attempt->Uncounted();
  // A provider that names itself in its answer (RFC 9207) must be the one
  // this sign-in began with: a code from another provider is never sent to
  // this one's token endpoint (mix-up).
  const auto iss = std::find_if(req.query.begin(), req.query.end(), [](const auto& q) { return q.first == "iss"; });
  if (iss != req.query.end() && iss->second != p->issuer) {
    Refused(site, peer, p->name, "the answer names another issuer");
    return Problem(site, 400, "Sign-in refused",
                   "The answer came from another identity provider than the one this sign-in began with. Start "
                   "again from the log-in page.");
  }
  if (std::string error = req.Query("error"); !error.empty()) {
    std::string text = req.Query("error_description");
    if (text.size() > kMaxProviderText) text.resize(kMaxProviderText);
    if (error.size() > kMaxProviderText) error.resize(kMaxProviderText);
    Refused(site, peer, p->name, "the provider answered " + error);
    return Problem(site, 403, "Sign-in refused",
                   p->display_name + " did not sign you in: " + error + (text.empty() ? "" : " (" + text + ")"));
  }
  auto claims = p->finish(req.Query("code"), login->code_verifier, login->nonce);
  if (!claims) {
    if (claims.error().Is(oidc::ErrTokenRefused)) {
      Refused(site, peer, p->name, claims.error().Text());
      return Problem(site, 403, "Sign-in refused",
                     "The sign-in did not pass the Gateway's checks of the provider's token. Start again; if it "
                     "happens again, tell an administrator.");
    }
    log::Printf("web: sign-in with %s: %s", p->name.c_str(), claims.error().Text().c_str());
    return Problem(site, 502, "Identity provider unavailable",
                   "The Gateway could not finish the sign-in with " + p->display_name + ". Try again in a moment.");
  }
  auto who = site.accounts.SignInWith(p->policy, *claims, peer);
  if (!who) {
    if (who.error().Is(accounts::ErrNameTaken)) {
      return Problem(site, 403, "Sign-in refused",
                     "The name your identity gives is already another account's on this Gateway. An administrator "
                     "must resolve it before you can sign in.");
    }
    if (who.error().Is(accounts::ErrIdentityRefused)) {
      return Problem(site, 403, "Sign-in refused",
                     "This Gateway does not accept the sign-in: " + who.error().Text() + ".");
    }
    log::Printf("web: sign-in with %s: %s", p->name.c_str(), who.error().Text().c_str());
    return Problem(site, 503, "Unavailable", "The Gateway could not finish the sign-in; its log says why.");
  }
  const std::chrono::seconds life = std::min(p->session, site.session_life);
  auto token = site.sessions.Create(who->person.name, peer, {p->name, "oidc", now.Add(life)});
  if (!token) {
    log::Printf("web: new session: %s", token.error().Text().c_str());
    return Problem(site, 503, "Unavailable", "The Gateway could not start a session; its log says why.");
  }
  const audit::SignIn as{p->name, claims->issuer, claims->subject, claims->name, "oidc"};
  if (auto ok = site.accounts.Audit(audit::kApproverLogin, audit::Actor::Approver(who->person.name, peer, as),
                                    who->person.name, {});
      !ok) {
    log::Printf("web: audit: %s", ok.error().Text().c_str());
  }
  // A page of ours moves on, not a redirect: the browser then counts the
  // next request as one from this site, and sends the new session's
  // cookie (SameSite=Strict) with it.
  const std::string next = SafeNext(login->next);
  http::Response r =
      Html(200, site.frame.Page("Signed in", nullptr, "",
                                "<meta http-equiv=\"refresh\" content=\"0;url=" + Escape(next) +
                                    "\"><h1>Signed in</h1><p><a href=\"" + Escape(next) + "\">Continue</a></p>"));
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kSessionCookie, *token, life));
  r.headers.emplace_back("Set-Cookie", site.frame.Cookie(kProviderCookie, "", std::chrono::seconds(0), true));
  return r;
}

constexpr Route kRoutes[] = {
    {"GET", "/ui/login/oidc/{name}", Access::kAnyone, Start},
    {"GET", "/ui/oidc/callback", Access::kAnyone, Callback},
};

}  // namespace

bool MayDecide(Site& site, const Visitor& v) {
  auto a = site.accounts.Get(v.name);
  if (!a) {
    log::Printf("web: read account: %s", a.error().Text().c_str());
    return true;
  }
  return *a && (*a)->approves;
}

std::string NothingToDecide(const Visitor& v) {
  std::string why = v.sign_in.provider.empty()
                        ? "Your account is not an approver's."
                        : "The groups your identity provider gives you map to no approvers' group on this Gateway.";
  return "<p class=\"notice\" id=\"not-approver\">You are signed in as " + Escape(v.name) +
         ", but there is nothing for you to decide: " + Escape(why) +
         " Ask an administrator if you should approve.</p>";
}

std::span<const Route> ProviderRoutes() { return kRoutes; }

}  // namespace zel::server::web
