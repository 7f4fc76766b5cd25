#include "server/web/app.h"

#include "base/log.h"
#include "server/accounts/totp.h"
#include "server/web/html.h"

namespace zel::server::web {

App::App(approval::Service& service, accounts::Accounts& accounts, store::Store& store, Options options,
         approval::Clock clock, LoginLimiter::Clock steady)
    : clock_(std::move(clock)),
      sessions_(store, options.sessions, clock_),
      limiter_(options.login, std::move(steady)),
      frame_(options.tls, options.refresh),
      site_{
          service, accounts, sessions_, limiter_, frame_, clock_, std::move(options.random), options.sessions.max_age} {
  for (auto routes : {AssetRoutes(), LoginRoutes(), RequestRoutes(), DeviceRoutes(), HistoryRoutes()}) {
    routes_.insert(routes_.end(), routes.begin(), routes.end());
  }
}

bool App::Serves(std::string_view path) { return path == "/" || path == "/ui" || path.starts_with("/ui/"); }

void App::Sweep() {
  if (auto n = sessions_.Sweep(); !n) log::Printf("web: end stale sessions: %s", n.error().Text().c_str());
}

http::Response App::Handle(const http::Request& req) {
  http::Response r = route(req);
  frame_.Secure(r);
  return r;
}

http::Response App::route(const http::Request& req) {
  const std::string& p = req.path;
  bool known = false;
  for (const Route& r : routes_) {
    if (r.access != Access::kAnyone || r.path != p) continue;
    if (r.method.empty() || r.method == req.method) return r.handler(site_, req, Visitor{});
    known = true;
  }
  if (known) return Html(405, "");

  Visitor v;
  v.token = Cookie(req, frame_.CookieName(kSessionCookie));
  if (!v.token.empty()) {
    auto found = sessions_.Find(v.token);
    if (!found) {
      log::Printf("web: read session: %s", found.error().Text().c_str());
      return Html(503, frame_.Page("Unavailable", nullptr, "",
                                   "<h1>Unavailable</h1><p>The Gateway cannot read its "
                                   "database just now. Try again in a moment.</p>"));
    }
    v.state = found->state;
    v.name = found->session.approver;
  }
  if (v.state != Sessions::State::kActive) {
    if (p.starts_with("/ui/api/")) return http::ErrorResponse(401, "not signed in");
    return Redirect(v.state == Sessions::State::kExpired ? "/ui/login?expired=1" : "/ui/login");
  }
  v.csrf = Sessions::CsrfToken(v.token);

  if (req.method == "POST") {
    auto form = ParseForm(req.body);
    const std::string sent = form ? (*form)["csrf"] : std::string();
    if (!accounts::ConstantTimeEqual(sent, v.csrf)) {
      log::Printf("web: %s: form without a valid CSRF token for %s", p.c_str(), v.name.c_str());
      return Html(403, frame_.Page("Refused", &v, "",
                                   "<h1>Refused</h1><p>This form did not come from these pages, or it is out of "
                                   "date. Go back, reload the page and try again.</p>"));
    }
  }
  for (const Route& r : routes_) {
    if (r.access == Access::kSignedIn && r.path == p && r.method == req.method) return r.handler(site_, req, v);
  }
  if (req.method == "POST") return Html(404, frame_.Page("Not found", &v, "", "<h1>Not found</h1>"));
  if (req.method != "GET" && req.method != "HEAD") return Html(405, "");
  return Html(404, frame_.Page("Not found", &v, "", "<h1>Not found</h1><p><a href=\"/ui/\">Pending requests</a></p>"));
}

}  // namespace zel::server::web
