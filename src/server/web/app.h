#pragma once
// The approvers' web pages, served under /ui/ by the Gateway's own HTTP
// server: log-in and log-out, pending requests (approve, or deny with a
// message) kept current by short polling, pending devices approved by the
// verification code their user reads out, and the history of decisions
// from the audit trail. Server-rendered HTML with every peer text escaped;
// the script and style sheet are served from here (no inline script, so
// the Content-Security-Policy allows only our own files).
//
// The pages decide nothing: each form calls one operation of the approval
// service, as the signed-in approver.
//
// Live updates poll a small JSON answer (/ui/api/pending) every few
// seconds rather than holding a server-sent event stream open: the HTTP
// server gives each request a worker from a small pool for as long as it
// lasts, so an open stream per browser tab would take a worker each, while
// a poll is answered from one short read and passes any proxy.

#include <chrono>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "server/accounts/accounts.h"
#include "server/accounts/password.h"
#include "server/accounts/password_pool.h"
#include "server/approval/approval.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/web/frame.h"
#include "server/web/login_limit.h"
#include "server/web/routes.h"
#include "server/web/sessions.h"

namespace zel::server::web {

// The Gateway builds these from its configuration, which holds the defaults.
struct Options {
  bool tls = false;  // served over TLS: Secure cookies, HSTS
  Sessions::Options sessions;
  LoginLimiter::Limits login;
  accounts::PasswordPool::Options hashing;  // where log-ins' passwords are checked
  // How a password is compared with its hash (tests slow it down).
  std::function<bool(const std::string& hash, std::string_view password)> verify = accounts::VerifyPassword;
  std::chrono::seconds refresh{};             // how often open pages ask for news
  RandomSource random = crypto::RandomBytes;  // tests make it fail
  std::vector<SignInProvider> providers;      // offered first on the log-in page
  bool break_glass = false;                   // [web] local_login_group is set
  std::string push_key;                       // [push] enabled: the VAPID applicationServerKey
};

class App {
 public:
  // The service, accounts and store (which keeps the sessions) outlive the app.
  App(approval::Service& service, accounts::Accounts& accounts, store::Store& store, Options options,
      approval::Clock clock = Time::Now, LoginLimiter::Clock steady = std::chrono::steady_clock::now);

  // Adds every page's routes ("/", "/ui" and everything under /ui/) to a
  // router the app outlives, each inside the wrappers of its kind: the
  // security headers on all; for the signed-in ones the session (signed
  // out: to the log-in page, or 401 under /ui/api/) and, for a POST, the
  // session's form token. Other methods and unknown paths under /ui/ get
  // the pages' own 404 and 405 answers.
  Result<void> Register(http::Router& router);

  // Ends sessions past their time (the server calls this now and then).
  void Sweep();

 private:
  // Wrappers: the signed-in visitor goes on to the handler in
  // Request::local; a POST must carry that visitor's form token.
  http::Response signedIn(const http::Request& req, const http::Handler& next);
  http::Response formToken(const http::Request& req, const http::Handler& next);
  http::Handler page(Handler handler);

  approval::Clock clock_;
  Sessions sessions_;
  LoginLimiter limiter_;
  accounts::PasswordPool hashing_;
  Frame frame_;
  std::vector<SignInProvider> providers_;
  Site site_;
  std::vector<Route> routes_;
};

}  // namespace zel::server::web
