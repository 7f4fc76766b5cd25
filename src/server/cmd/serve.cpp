#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "server/api/api.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/http/server.h"
#include "server/metrics/metrics.h"
#include "server/notify/notify.h"
#include "server/web/app.h"

namespace zel::server::cmd {
namespace {

// How often undecided requests are escalated and expired when due (polls do
// it on their own; this keeps the audit trail, listings and notices
// current).
constexpr std::chrono::seconds kSweepEvery{5};

// The client contract's routes, the endpoints figures are kept by.
const std::vector<std::string> kRoutes = {"/v1/health",         "/v1/servers",      "/v1/gateway/identity",
                                          "/v1/devices/enroll", "/v1/cert/request", "/v1/cert/poll/*"};

// GET /metrics: the request figures, and the requests in the database by
// status (the whole cluster's when several instances share it).
http::Response MetricsAnswer(const http::Request& req, const metrics::Registry& registry, store::Store& db,
                             const notify::Notifier* notifier) {
  if (req.path != "/metrics") return http::ErrorResponse(404, "not found");
  if (req.method != "GET") return http::ErrorResponse(405, "method not allowed");
  metrics::Sample pending{"zel_gateway_requests_pending", "Certificate requests awaiting a decision.", "gauge", {}};
  metrics::Sample by_status{"zel_gateway_requests", "Certificate requests by status.", "gauge", {}};
  double pending_count = 0;
  auto read = db.Read([&](store::Tx& tx) -> Result<void> {
    auto counts = tx.CountRequests();
    if (!counts) return Fail(counts.error());
    for (const auto& [status, n] : *counts) {
      if (status == "pending") pending_count = static_cast<double>(n);
      by_status.values.emplace_back("status=\"" + metrics::EscapeLabel(status) + "\"", static_cast<double>(n));
    }
    return {};
  });
  if (!read) log::Printf("metrics: read requests: %s", read.error().Text().c_str());
  pending.values.emplace_back("", pending_count);
  http::Response r;
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  r.body = registry.Render({
      pending,
      by_status,
      {"zel_gateway_webhook_failures_total",
       "Webhook deliveries given up.",
       "counter",
       {{"", notifier != nullptr ? static_cast<double>(notifier->Failures()) : 0}}},
      {"zel_gateway_database_up", "Whether this scrape could read the database.", "gauge", {{"", read ? 1 : 0}}},
  });
  return r;
}

// A webhook's secret, from its file (owner-only) or the server's
// environment. Errors name the configuration line, never the secret.
Result<std::string> WebhookSecret(const config::Webhook& w, const std::string& config_path) {
  auto where = [&](const std::string& what) {
    return Fail(Errorf("%s:%d: webhook secret: %s", config_path.c_str(), w.line, what.c_str()));
  };
  std::string secret;
  if (!w.secret_file.empty()) {
    struct stat st {};
    if (::stat(w.secret_file.c_str(), &st) != 0) return where(SysError("read", w.secret_file, errno).Text());
    if ((st.st_mode & 077) != 0) {
      return where(Sprintf("%s is open to other users (mode %04o); chmod 600 it", w.secret_file.c_str(),
                           static_cast<unsigned>(st.st_mode & 07777)));
    }
    auto text = ReadSecretFile(w.secret_file, 4096);
    if (!text) return where(text.error().Text());
    secret = std::move(*text);
  } else {
    const char* v = std::getenv(w.secret_env.c_str());
    if (v == nullptr) return where("environment variable " + w.secret_env + " is not set");
    secret = v;
  }
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  if (secret.empty()) return where("it is empty");
  return secret;
}

}  // namespace

Result<void> runServe(const std::string& state_dir, const ServeFlags& flags, std::FILE* out) {
  // The signals that stop the server are taken by this thread alone: block
  // them before any other thread exists, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto st = OpenState(state_dir);
  if (!st) return Fail(st.error());
  const config::Config& cfg = (*st)->config;
  auto key = LoadSigningKey((*st)->paths);
  if (!key) return Fail(key.error());

  auto where = config::ParseHostPort(flags.listen.empty() ? cfg.server.listen : flags.listen);
  if (!where) return Fail(where.error());
  std::string cert = flags.tls_cert.empty() ? cfg.server.tls_cert : flags.tls_cert;
  std::string tls_key = flags.tls_key.empty() ? cfg.server.tls_key : flags.tls_key;
  if (cert.empty() != tls_key.empty()) return Fail(Error::New("--tls-cert and --tls-key go together"));

  http::Options o;
  o.host = where->host;
  o.port = where->port;
  o.threads = cfg.server.threads;
  o.connection_timeout = cfg.server.connection_timeout;
  o.max_connections = cfg.server.max_connections;
  if (!cert.empty()) {
    auto c = ReadFile(cert);
    if (!c) return Fail(c.error().Wrap("read TLS certificate"));
    auto k = ReadFile(tls_key);
    if (!k) return Fail(k.error().Wrap("read TLS key"));
    o.tls_cert_pem = std::move(*c);
    o.tls_key_pem = std::move(*k);
  } else if (!http::IsLoopback(o.host) && !flags.allow_plain_http && !cfg.server.allow_plain_http) {
    return Fail(
        Errorf("refusing plain HTTP on %s, which is not a loopback address: give --tls-cert and --tls-key, "
               "or --allow-plain-http behind a TLS-terminating proxy",
               o.host.c_str()));
  }

  api::Options ao;
  ao.min_version = cfg.clients.min_version;
  ao.announce_version = cfg.clients.announce_version;
  ao.announce_deadline = cfg.clients.announce_deadline;
  ao.rate_per_minute = cfg.requests.rate_per_minute;
  ao.rate_burst = cfg.requests.rate_burst;
  ao.enroll_per_minute = cfg.enrollment.rate_per_minute;
  ao.enroll_burst = cfg.enrollment.rate_burst;
  api::Api api(*(*st)->service, *key, ao);

  // Webhooks: told by the service after each change, delivered from their
  // own thread; a delivery given up goes to the log and the audit trail.
  std::vector<notify::Target> targets;
  for (const config::Webhook& w : cfg.webhooks) {
    auto secret = WebhookSecret(w, (*st)->paths.config);
    if (!secret) return Fail(secret.error());
    targets.push_back({w.url, std::move(*secret), w.events, w.attempts, w.timeout});
  }
  approval::Service& service = *(*st)->service;
  std::unique_ptr<notify::Notifier> notifier;
  if (!targets.empty()) {
    notifier = std::make_unique<notify::Notifier>(
        std::move(targets), notify::Options{}, [&service](const notify::Failure& f) {
          log::Printf("webhook: %s for %s to %s given up after %d tries: %s", f.event.c_str(), f.subject.c_str(),
                      f.receiver.c_str(), f.attempts, f.why.c_str());
          json::Object details{{"event", f.event},
                               {"receiver", f.receiver},
                               {"attempts", static_cast<double>(f.attempts)},
                               {"error", f.why}};
          if (auto ok = service.Note("webhook.failed", {"gateway", "local"}, f.subject, std::move(details)); !ok) {
            log::Printf("webhook: audit: %s", ok.error().Text().c_str());
          }
        });
    service.SetListener(notifier.get());
  }

  metrics::Registry registry(kRoutes);
  std::unique_ptr<http::Server> metrics_server;
  if (!cfg.metrics.listen.empty()) {
    auto mw = config::ParseHostPort(cfg.metrics.listen);
    if (!mw) return Fail(mw.error());
    if (!http::IsLoopback(mw->host)) {
      return Fail(Errorf("refusing metrics on %s, which is not a loopback address", mw->host.c_str()));
    }
    http::Options mo;
    mo.host = mw->host;
    mo.port = mw->port;
    mo.threads = 1;
    mo.connection_timeout = cfg.server.connection_timeout;
    mo.max_connections = 16;
    store::Store& db = *(*st)->store;
    const notify::Notifier* told = notifier.get();
    auto ms = http::Server::Start(
        mo, [&registry, &db, told](const http::Request& req) { return MetricsAnswer(req, registry, db, told); });
    if (!ms) return Fail(ms.error().Wrap("metrics"));
    metrics_server = std::move(*ms);
    log::Printf("metrics on http://%s:%d/metrics", mo.host.c_str(), metrics_server->port());
  }

  std::unique_ptr<web::App> pages;
  if (cfg.web.enabled) {
    web::Options wo;
    wo.tls = !o.tls_cert_pem.empty();
    wo.sessions = {cfg.web.session_idle, cfg.web.max_session};
    wo.login = {cfg.web.login_failures_per_account, cfg.web.login_failures_per_address, cfg.web.login_window};
    wo.refresh = cfg.web.refresh;
    pages = std::make_unique<web::App>(*(*st)->service, *(*st)->accounts, *(*st)->store, wo);
  }

  auto server = http::Server::Start(o, [&api, &registry, &pages](const http::Request& req) {
    const auto start = std::chrono::steady_clock::now();
    http::Response r = pages && web::App::Serves(req.path) ? pages->Handle(req) : api.Handle(req);
    registry.Observe(req.method, req.path, r.status, std::chrono::steady_clock::now() - start);
    return r;
  });
  if (!server) return Fail(server.error());
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::fprintf(out, "listening %s://%s:%d\n", (*server)->tls() ? "https" : "http", host.c_str(), (*server)->port());
  std::fflush(out);
  log::Printf("zel-gateway %s: state %s, signer %s", ZEL_VERSION, state_dir.c_str(),
              key->SignerID().substr(0, 16).c_str());

  // Each second: what admin commands left to send; every kSweepEvery:
  // escalation, expiry and stale web sessions.
  const timespec tick{1, 0};
  auto next_sweep = std::chrono::steady_clock::now();
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig > 0) {
      log::Printf("signal %d: stopping", sig);
      break;
    }
    if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
    if (notifier) {
      if (auto sent = notify::SendOutgoing(*(*st)->store, *notifier); !sent) {
        log::Printf("webhook: notices left by admin commands: %s", sent.error().Text().c_str());
      }
    }
    if (std::chrono::steady_clock::now() < next_sweep) continue;
    next_sweep = std::chrono::steady_clock::now() + kSweepEvery;
    if (auto swept = (*st)->service->Sweep(); !swept) {
      log::Printf("escalate and expire requests: %s", swept.error().Text().c_str());
    }
    if (pages) pages->Sweep();
  }
  (*server)->Stop(std::chrono::seconds(10));
  if (metrics_server) metrics_server->Stop(std::chrono::seconds(1));
  if (notifier) {
    // What is due soon still goes out; the rest is recorded as given up.
    notifier->Stop(std::chrono::seconds(5));
    service.SetListener(nullptr);
  }
  log::Printf("stopped");
  return {};
}

}  // namespace zel::server::cmd
