/*
 * Gathers the routes of the page sets into one table, registers them on the router and runs the
 * checks that stand before a signed-in page. A request for such a page passes the security
 * headers, then signedIn, which turns the session cookie into a Visitor in Request::local, then
 * formToken, which compares a POST's token with that Visitor's. page() takes the Visitor out again
 * and calls the handler with the shared Site. The order matters: formToken and page() both read
 * what signedIn stored.
 */
#include "server/web/app.h"

#include <algorithm>
#include <any>
#include <memory>

#include "base/log.h"
#include "server/accounts/totp.h"
#include "server/http/request_log.h"
#include "server/web/html.h"

namespace zel::server::web {
namespace {

// Another method on a path anyone may open: refused before any session is
// looked up.
http::Response NotAllowed(Site&, const http::Request&, const Visitor&) { return Html(405, ""); }

// A signed-in visitor's request no page takes.
http::Response Missing(Site& site, const http::Request& req, const Visitor& v) {
  if (req.method == "POST") return Html(404, site.frame.Page("Not found", &v, "", "<h1>Not found</h1>"));
  // HEAD is answered like GET. As the fallback of a signed-in path this gives 404 to GET
  // /ui/devices/approve, which takes only POST, and 405 to a DELETE there.
  if (req.method != "GET" && req.method != "HEAD") return Html(405, "");
  return Html(404,
              site.frame.Page("Not found", &v, "", "<h1>Not found</h1><p><a href=\"/ui/\">Pending requests</a></p>"));
}

// Checks on the pool get their own copy of the password, wiped when the
// check is done with it (its caller may have stopped waiting by then).
accounts::PasswordCheck onPool(accounts::PasswordPool& pool,
                               std::function<bool(const std::string&, std::string_view)> verify) {
  return [&pool, verify = std::move(verify)](const std::string& hash, std::string_view password) {
    std::shared_ptr<std::string> copy(new std::string(password), [](std::string* s) {
      crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s->data()), s->size()));
      delete s;
    });
    // The task owns its copies of the check and the hash and shares the password copy, so it can
    // outlive this call. The wiping deleter runs when the last holder lets go.
    return pool.Run([verify, hash, copy] { return verify(hash, *copy); });
  };
}

}  // namespace

// Members are built in the order app.h declares them, not the order written here. clock_ must stay
// ahead of sessions_, which is given it, and site_ after the members it is built from; the check
// made by onPool keeps a reference to hashing_.
App::App(approval::Service& service, accounts::Accounts& accounts, store::Store& store, Options options,
         approval::Clock clock, LoginLimiter::Clock steady)
    : clock_(std::move(clock)),
      sessions_(store, options.sessions, clock_),
      limiter_(options.login, std::move(steady)),
      hashing_(options.hashing),
      frame_(options.tls, options.refresh, !service.settings().hosts.bind),
      providers_(std::move(options.providers)),
      site_{service,
            accounts,
            sessions_,
            limiter_,
            onPool(hashing_, std::move(options.verify)),
            frame_,
            clock_,
            std::move(options.random),
            options.sessions.max_age,
            providers_,
            options.break_glass,
            std::move(options.push_key)} {
  for (auto routes : {AssetRoutes(), LoginRoutes(), ProviderRoutes(), RequestRoutes(), DeviceRoutes(), HistoryRoutes(),
                      PasskeyRoutes(), EnrollRoutes(), RequestPageRoutes(), PushRoutes()}) {
    routes_.insert(routes_.end(), routes.begin(), routes.end());
  }
}

void App::Sweep() {
  if (auto n = sessions_.Sweep(); !n) log::Printf("web: end stale sessions: %s", n.error().Text().c_str());
}

Result<void> App::Register(http::Router& router) {
  const http::Wrapper secure = frame_.Secure();
  const std::vector<http::Wrapper> anyone = {secure};
  const std::vector<http::Wrapper> signed_in = {
      secure,
      [this](const http::Request& req, const http::Handler& next) { return signedIn(req, next); },
      [this](const http::Request& req, const http::Handler& next) { return formToken(req, next); },
  };
  auto wrappers = [&](Access a) { return a == Access::kAnyone ? anyone : signed_in; };
  std::vector<const Route*> paths;  // the first route of each path
  for (const Route& r : routes_) {
    ZEL_TRY(router.Add({r.method.empty() ? "*" : std::string(r.method), std::string(r.path), page(r.handler), "",
                        wrappers(r.access)}));
    if (std::none_of(paths.begin(), paths.end(), [&](const Route* p) { return p->path == r.path; })) {
      paths.push_back(&r);
    }
  }
  // A path's other methods, counted under its own label.
  for (const Route* p : paths) {
    // A route with an empty method was already added as "*", so a second "*" for its path would
    // duplicate it.
    const bool every_method = std::any_of(routes_.begin(), routes_.end(),
                                          [&](const Route& r) { return r.path == p->path && r.method.empty(); });
    if (every_method) continue;
    // The path's first route decides the access of its fallback, so routes that share a path
    // should share their access too. PUT /ui/app.css ends in NotAllowed, as the first route there
    // is kAnyone.
    ZEL_TRY(router.Add({"*", std::string(p->path), page(p->access == Access::kAnyone ? NotAllowed : Missing), "",
                        wrappers(p->access)}));
  }
  // Unknown paths are behind the sign-in too, so a signed-out visitor gets the log-in redirect
  // here, not a 404.
  return router.Add({"*", "/ui/{rest...}", page(Missing), "", signed_in});
}

http::Handler App::page(Handler handler) {
  return [this, handler](const http::Request& req) {
    // The pointer form of any_cast gives null instead of throwing when local holds no Visitor, as
    // on routes open to anyone; the handler then gets a default one.
    const Visitor* v = std::any_cast<Visitor>(&req.local);
    return handler(site_, req, v != nullptr ? *v : Visitor{});
  };
}

http::Response App::signedIn(const http::Request& req, const http::Handler& next) {
  Visitor v;
  v.token = Cookie(req, frame_.CookieName(kSessionCookie));
  if (!v.token.empty()) {
    auto found = sessions_.Find(v.token);
    // A failed read answers 503 before the state is looked at: sending the visitor to log in would
    // treat a database fault as a signed-out session.
    if (!found) {
      log::Printf("web: read session: %s", found.error().Text().c_str());
      return Html(503, frame_.Page("Unavailable", nullptr, "",
                                   "<h1>Unavailable</h1><p>The Gateway cannot read its "
                                   "database just now. Try again in a moment.</p>"));
    }
    v.state = found->state;
    v.name = found->session.approver;
    v.session = found->session;
    const store::WebSession& s = found->session;
    // Sessions from before factors were recorded were password ones.
    v.sign_in = {s.provider, {}, {}, {}, s.factor.empty() ? "password" : s.factor};
    if (found->identity) {
      v.sign_in.issuer = found->identity->issuer;
      v.sign_in.subject = found->identity->subject;
      v.sign_in.display_name = found->identity->display_name;
    }
  }
  if (v.state != Sessions::State::kActive) {
    if (req.path.starts_with("/ui/api/")) return http::ErrorResponse(401, "not signed in");
    std::string to = v.state == Sessions::State::kExpired ? "/ui/login?expired=1" : "/ui/login";
    // Back to the page asked for once signed in (a path only: the query is
    // dropped, as it may say what to do).
    if (req.method == "GET" && SafeNext(req.path) == req.path && req.path != "/ui/") {
      // The separator depends on what is there already: with an expired session, GET
      // /ui/devices?code=1 goes to /ui/login?expired=1 plus &next= and the escaped /ui/devices;
      // otherwise ?next= follows /ui/login.
      to += (to.find('?') == std::string::npos ? "?next=" : "&next=") + QueryEscape(req.path);
    }
    return Redirect(to);
  }
  // Derived from the session token alone, so the form token needs no storage of its own and
  // changes with the session.
  v.csrf = Sessions::CsrfToken(v.token);
  http::Request as_visitor = req;
  as_visitor.local = std::move(v);
  return next(as_visitor);
}

http::Response App::formToken(const http::Request& req, const http::Handler& next) {
  if (req.method != "POST") return next(req);
  const Visitor* v = std::any_cast<Visitor>(&req.local);
  auto form = ParseForm(req.body);
  // A body that does not parse and a form without the field both count as an empty token.
  const std::string sent = form ? (*form)["csrf"] : std::string();
  if (v == nullptr || !accounts::ConstantTimeEqual(sent, v->csrf)) {
    // As the request log shows the path: a sign-in link's token is a secret.
    log::Printf("web: %s: form without a valid CSRF token for %s", http::LogPath(req.path).c_str(),
                v != nullptr ? v->name.c_str() : "nobody");
    return Html(403, frame_.Page("Refused", v, "",
                                 "<h1>Refused</h1><p>This form did not come from these pages, or it is out of "
                                 "date. Go back, reload the page and try again.</p>"));
  }
  return next(req);
}

}  // namespace zel::server::web
