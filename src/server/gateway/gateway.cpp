#include "server/gateway/gateway.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/metrics/timing.h"
#include "server/oidc/oidc.h"
#include "server/store/audit_chain.h"

namespace zel::server::gateway {
namespace {

// How often undecided requests are escalated and expired when due (polls do
// it on their own; this keeps the audit trail, listings and notices
// current).
constexpr std::chrono::seconds kSweepEvery{5};
// A log-in waits this long at most for its password check; a full queue
// drains in well under a second.
constexpr std::chrono::seconds kPasswordCheckDeadline{5};

// Whether the pages act as served over TLS (see Options::host).
bool PagesSecure(const config::Config& cfg, const Options& o) {
  if (o.tls || !cfg.web.public_url.empty()) return true;
  std::string host = o.host;
  if (!cfg.web.listen.empty()) {
    if (auto hp = config::ParseHostPort(cfg.web.listen)) host = hp->host;
  }
  return !http::IsLoopback(host);
}

// The pages' settings from the configuration's [web] section.
web::Options PageOptions(const config::Config& cfg, bool tls) {
  web::Options wo;
  wo.tls = tls;
  wo.sessions = {cfg.web.session_idle, cfg.web.max_session};
  wo.login = {cfg.web.login_failures_per_account, cfg.web.login_failures_per_address, cfg.web.login_window};
  wo.hashing = {cfg.web.hash_workers, cfg.web.hash_queue, kPasswordCheckDeadline};
  wo.refresh = cfg.web.refresh;
  wo.break_glass = !cfg.web.local_login_group.empty();
  return wo;
}

// A secret of the configuration's (a webhook's, an identity provider's),
// from its file (owner-only) or the server's environment. Errors name the
// configuration line, never the secret.
Result<std::string> ConfiguredSecret(const std::string& file, const std::string& env, int line, const char* what,
                                     const std::string& config_path) {
  auto where = [&](const std::string& why) {
    return Fail(Errorf("%s:%d: %s: %s", config_path.c_str(), line, what, why.c_str()));
  };
  std::string secret;
  if (!file.empty()) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return where(SysError("read", file, errno).Text());
    if ((st.st_mode & 077) != 0) {
      return where(Sprintf("%s is open to other users (mode %04o); chmod 600 it", file.c_str(),
                           static_cast<unsigned>(st.st_mode & 07777)));
    }
    auto text = ReadSecretFile(file, 4096);
    if (!text) return where(text.error().Text());
    secret = std::move(*text);
  } else {
    const char* v = std::getenv(env.c_str());
    if (v == nullptr) return where("environment variable " + env + " is not set");
    secret = v;
  }
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
  if (secret.empty()) return where("it is empty");
  return secret;
}

// Each connection takes a descriptor: below the connection limits, the
// lowest limit on open files would refuse connections first, and with
// nothing in the log to say why.
void RaiseFileLimit(int connections) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t want = static_cast<rlim_t>(connections) + 64;  // the database, logs, key files
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    log::Warnf("open files are limited to %llu, too few for %d connections: raise LimitNOFILE (or ulimit -n)",
               static_cast<unsigned long long>(rl.rlim_cur), connections);
  }
}

}  // namespace

http::Options ListenerOptions(const config::Config& cfg) {
  http::Options o;
  o.threads = cfg.server.threads;
  o.connection_timeout = cfg.server.connection_timeout;
  o.max_connections = cfg.server.max_connections;
  o.max_connections_per_address = cfg.server.max_connections_per_address;
  o.request_timeout = cfg.server.request_timeout;
  o.first_request_timeout = cfg.server.first_request_timeout;
  o.tls_priorities = cfg.server.tls_priorities;
  o.write_threads = cfg.server.write_threads;
  o.write_queue = static_cast<std::size_t>(cfg.server.write_queue);
  o.log_successes = cfg.server.log_successes;
  return o;
}

namespace {

// Chat lines link to the pages only where approvers open them.
notify::Options NotifyOptions(const config::Config& cfg) {
  notify::Options o;
  if (cfg.web.enabled) o.pages = cfg.web.public_url;
  return o;
}

api::Options ApiOptions(const Parts& p) {
  api::Options o = api::OptionsFrom(p.config);
  o.host_ca_line = p.host_ca_line;
  return o;
}

}  // namespace

// One identity provider: its settings and secret until the pages' address
// is known, then its client, which the pages reach through `ready`.
struct Gateway::SignInSlot {
  SignInSlot(config::IdentityProvider c, std::string s) : config(std::move(c)), secret(std::move(s)) {}
  config::IdentityProvider config;
  std::string secret;
  std::unique_ptr<oidc::Provider> provider;
  std::atomic<oidc::Provider*> ready{nullptr};
};

namespace {

// What the pages offer of each provider; its calls wait for its client.
web::SignInProvider PagesProvider(const config::IdentityProvider& p, std::atomic<oidc::Provider*>& ready) {
  web::SignInProvider out;
  out.name = p.name;
  out.display_name = p.display_name;
  out.issuer = p.issuer;
  out.session = p.session;
  out.policy = {p.name, p.username_claim, p.allowed_domains, p.groups};
  auto unready = [] { return Error::New("the identity provider is not ready yet").Matching(oidc::ErrProvider); };
  out.begin = [&ready, unready]() -> Result<oidc::Start> {
    oidc::Provider* client = ready.load();
    if (client == nullptr) return Fail(unready());
    return client->Begin();
  };
  out.finish = [&ready, unready](std::string_view code, std::string_view verifier,
                                 std::string_view nonce) -> Result<oidc::Claims> {
    oidc::Provider* client = ready.load();
    if (client == nullptr) return Fail(unready());
    return client->Finish(code, verifier, nonce);
  };
  return out;
}

}  // namespace

Gateway::Gateway(Parts parts, Options options, std::vector<std::unique_ptr<SignInSlot>> providers)
    : parts_(std::move(parts)),
      options_(std::move(options)),
      providers_(std::move(providers)),
      api_(*parts_.service, parts_.signer, ApiOptions(parts_)) {
  // Decisions taken elsewhere (another instance, an admin command) reach
  // the kept answers as the store hears of them.
  api_.FollowChanges(*parts_.store);
  const config::Config& cfg = parts_.config;
  if (cfg.web.enabled) {
    web::Options wo = PageOptions(cfg, PagesSecure(cfg, options_));
    for (auto& slot : providers_) wo.providers.push_back(PagesProvider(slot->config, slot->ready));
    if (parts_.vapid && cfg.push.enabled) wo.push_key = parts_.vapid->ApplicationServerKey();
    pages_ = std::make_unique<web::App>(*parts_.service, *parts_.accounts, *parts_.store, std::move(wo));
    if (!cfg.web.public_url.empty()) api_.SetPagesURL(cfg.web.public_url);
  }
}

void Gateway::startProviders(const std::string& base) {
  for (auto& slot : providers_) {
    const config::IdentityProvider& p = slot->config;
    oidc::ProviderSettings s;
    s.issuer = p.issuer;
    s.client_id = p.client_id;
    s.client_secret = std::move(slot->secret);
    s.scopes = p.scopes;
    s.redirect_uri = base + "/ui/oidc/callback";
    s.groups_claim = p.groups_claim;
    slot->provider = std::make_unique<oidc::Provider>(std::move(s));
    slot->ready.store(slot->provider.get());
    log::Printf("identity provider %s: %s, redirect URI %s/ui/oidc/callback", p.name.c_str(), p.issuer.c_str(),
                base.c_str());
  }
}

Result<std::unique_ptr<Gateway>> Gateway::Open(Parts parts, Options options) {
  // Webhooks: told by the service after each change, delivered from their
  // own thread; a delivery given up goes to the log and the audit trail.
  std::vector<notify::Target> targets;
  for (const config::Webhook& w : parts.config.webhooks) {
    ZEL_TRY_ASSIGN(auto&& secret,
                   ConfiguredSecret(w.secret_file, w.secret_env, w.line, "webhook secret", parts.config_path));
    targets.push_back({w.url, std::move(secret), w.events, w.attempts, w.timeout});
  }
  std::vector<std::unique_ptr<SignInSlot>> providers;
  for (const config::IdentityProvider& p : parts.config.identity_providers) {
    ZEL_TRY_ASSIGN(auto&& secret, ConfiguredSecret(p.client_secret_file, p.client_secret_env, p.line,
                                                   "identity provider client secret", parts.config_path));
    providers.push_back(std::make_unique<SignInSlot>(p, std::move(secret)));
  }
  std::unique_ptr<Gateway> gw(new Gateway(std::move(parts), std::move(options), std::move(providers)));
  if (!targets.empty()) {
    approval::Service& service = *gw->parts_.service;
    gw->notifier_ = std::make_unique<notify::Notifier>(
        std::move(targets), NotifyOptions(gw->parts_.config), [&service](const notify::Failure& f) {
          log::Printf("webhook: %s for %s to %s given up after %d tries: %s", f.event.c_str(),
                      approval::RequestIDPrefix(f.subject).c_str(), f.receiver.c_str(), f.attempts, f.why.c_str());
          json::Object details{{"event", f.event},
                               {"receiver", f.receiver},
                               {"attempts", static_cast<double>(f.attempts)},
                               {"error", f.why}};
          if (auto ok = service.Note(audit::kWebhookFailed, audit::Actor::Gateway(), f.subject, std::move(details));
              !ok) {
            log::Printf("webhook: audit: %s", ok.error().Text().c_str());
          }
        });
  }
  if (gw->parts_.vapid && gw->parts_.config.push.enabled) {
    const config::Config& cfg = gw->parts_.config;
    ZEL_TRY_ASSIGN_WRAP(auto&& sender, push::Sender::New(std::move(*gw->parts_.vapid), {.subject = cfg.push.contact}),
                        "push");
    notify::PushOptions po;
    if (cfg.web.enabled) po.pages = cfg.web.public_url;
    po.ttl = cfg.push.ttl;
    gw->pusher_ = std::make_unique<notify::PushNotifier>(*gw->parts_.service, *gw->parts_.store, std::move(sender),
                                                         std::move(po));
  }
  struct Changes : approval::Listener {
    api::Api& api;
    approval::Listener* next;
    approval::Listener* push;
    Changes(api::Api& a, approval::Listener* n, approval::Listener* p) : api(a), next(n), push(p) {}
    void Notify(const approval::Notice& n) override {
      if (!n.request.id.empty()) api.Forget(n.request.id);
      if (next != nullptr) next->Notify(n);
      if (push != nullptr) push->Notify(n);
    }
  };
  gw->changes_ = std::make_unique<Changes>(gw->api_, gw->notifier_.get(), gw->pusher_.get());
  gw->parts_.service->SetListener(gw->changes_.get());
  ZEL_TRY(gw->addRoutes());
  return gw;
}

Result<void> Gateway::addRoutes() {
  // The figures are outermost, so they time and count every answer, 404
  // and 405 included.
  router_.Use("", metrics::Timed(registry_));
  ZEL_TRY(api_.Register(router_));
  if (pages_ && !parts_.config.web.listen.empty()) {
    pages_router_.Use("", metrics::Timed(registry_));
    ZEL_TRY(pages_->Register(pages_router_));
  } else if (pages_) {
    ZEL_TRY(pages_->Register(router_));
  }
  return metrics_router_.Add({"GET", "/metrics", [this](const http::Request& req) { return metricsAnswer(req); }});
}

Gateway::~Gateway() { Stop(std::chrono::milliseconds(0)); }

Result<void> Gateway::Listen(const http::Options& main) {
  const config::Config& cfg = parts_.config;
  if (!cfg.metrics.listen.empty()) {
    ZEL_TRY_ASSIGN(auto mw, config::ParseHostPort(cfg.metrics.listen));
    // The figures name nothing secret but are nobody else's business.
    if (!http::IsLoopback(mw.host)) {
      return Fail(Errorf("refusing metrics on %s, which is not a loopback address", mw.host.c_str()));
    }
    http::Options mo;
    mo.host = mw.host;
    mo.port = mw.port;
    mo.threads = 1;
    mo.connection_timeout = cfg.server.connection_timeout;
    mo.max_connections = 16;
    ZEL_TRY_ASSIGN_WRAP(metrics_server_, http::Server::Start(mo, metrics_router_), "metrics");
    log::Printf("metrics on http://%s:%d/metrics", mo.host.c_str(), metrics_server_->port());
  }
  int connections = main.max_connections;
  if (pages_ && !cfg.web.listen.empty()) {
    ZEL_TRY_ASSIGN(auto pw, config::ParseHostPort(cfg.web.listen));
    http::Options po = main;
    po.host = pw.host;
    po.port = pw.port;
    po.threads = cfg.web.threads;
    if (po.tls_cert_pem.empty() && !http::IsLoopback(po.host) && !options_.allow_plain_http) {
      return Fail(
          Errorf("refusing plain HTTP for the pages on %s, which is not a loopback address: give the "
                 "server a TLS certificate, or allow plain HTTP behind a TLS-terminating proxy",
                 po.host.c_str()));
    }
    ZEL_TRY_ASSIGN_WRAP(pages_server_, http::Server::Start(po, pages_router_), "pages");
    const std::string host = po.host.find(':') != std::string::npos ? "[" + po.host + "]" : po.host;
    log::Printf("pages on %s://%s:%d/ui/", pages_server_->tls() ? "https" : "http", host.c_str(),
                pages_server_->port());
    connections += po.max_connections;
  }
  ZEL_TRY_ASSIGN(server_, http::Server::Start(main, router_));
  RaiseFileLimit(connections);
  if (!pages_) return {};
  // Where people open the pages: identity providers send them back there,
  // and enrolments' sign-in links lead there.
  std::string base = cfg.web.public_url;
  bool reachable = true;
  if (base.empty()) {
    const http::Server& s = pages_server_ ? *pages_server_ : *server_;
    std::string host = pages_server_ ? config::ParseHostPort(cfg.web.listen)->host : main.host;
    reachable = !(host.empty() || host == "0.0.0.0" || host == "::");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    base = std::string(s.tls() ? "https" : "http") + "://" + host + ":" + std::to_string(s.port());
  }
  if (!providers_.empty()) {
    if (!reachable) {
      log::Warnf(
          "the pages listen on every address: set [web] public_url so that identity providers send "
          "people back to an address they can reach");
    }
    startProviders(base);
  }
  usePasskeys();
  if (parts_.service->settings().sign_in != config::kSignInOff) {
    if (reachable) {
      api_.SetPagesURL(base);
    } else {
      log::Warnf("the pages listen on every address: set [web] public_url, or enrolments show no sign-in link");
    }
  }
  return {};
}

// A passkey is bound to the pages' host name, and its assertion to the
// origin the browser had open: public_url's, else the listener's with that
// name, at the port it really got.
void Gateway::usePasskeys() {
  const config::Config& cfg = parts_.config;
  webauthn::RelyingParty rp{config::PasskeyRelyingPartyID(cfg), {}};
  if (!pages_ || rp.id.empty()) return;
  if (!cfg.web.public_url.empty()) {
    const std::string_view url = cfg.web.public_url;
    const std::size_t end = url.find('/', std::string_view("https://").size());
    std::string origin(url.substr(0, end));
    for (char& c : origin) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rp.origins.push_back(std::move(origin));
  } else {
    const http::Server& pages = pages_server_ ? *pages_server_ : *server_;
    const bool https = pages.tls();
    const int port = pages.port();
    std::string origin = (https ? "https://" : "http://") + rp.id;
    if (port != (https ? 443 : 80)) origin += ":" + std::to_string(port);
    rp.origins.push_back(std::move(origin));
  }
  log::Printf("passkeys for %s at %s", rp.id.c_str(), rp.origins.front().c_str());
  parts_.service->SetRelyingParty(rp);
  parts_.accounts->SetRelyingParty(std::move(rp));
}

void Gateway::Tick(std::chrono::steady_clock::time_point now) {
  if (notifier_) {
    if (auto sent = notify::SendOutgoing(*parts_.store, *notifier_); !sent) {
      log::Printf("webhook: notices left by admin commands: %s", sent.error().Text().c_str());
    }
  }
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepEvery;
  if (auto swept = parts_.service->Sweep(); !swept) {
    log::Printf("escalate and expire requests: %s", swept.error().Text().c_str());
  }
  if (pages_) pages_->Sweep();
  // The audit trail is chained here, after the fact, so that the writers of
  // events never queue behind one another.
  const keys::AnswerSigner& key = parts_.signer;
  const store::ChainSigner signer{key.SignerID(), [&key](std::string_view text) { return key.Key().Sign(text); }};
  const store::SealOptions seal{.checkpoint_every = parts_.config.audit.checkpoint_every,
                                .checkpoint_interval = parts_.config.audit.checkpoint_interval,
                                .signer = &signer};
  if (auto sealed = store::SealAudit(*parts_.store, seal); !sealed) {
    log::Printf("audit trail: %s", sealed.error().Text().c_str());
  }
}

void Gateway::Stop(std::chrono::milliseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->Stop(grace);
  if (pages_server_) pages_server_->Stop(grace);
  if (metrics_server_) metrics_server_->Stop(std::min<std::chrono::milliseconds>(grace, std::chrono::seconds(1)));
  if (notifier_) {
    // What is due soon still goes out; the rest is recorded as given up.
    notifier_->Stop(std::chrono::seconds(5));
  }
  if (pusher_) pusher_->Stop(std::chrono::seconds(1));
  parts_.service->SetListener(nullptr);
}

// GET /metrics: the request figures, and the requests in the database by
// status (the whole cluster's when several instances share it).
http::Response Gateway::metricsAnswer(const http::Request&) {
  metrics::Sample pending{"zel_gateway_requests_pending", "Certificate requests awaiting a decision.", "gauge", {}};
  metrics::Sample by_status{"zel_gateway_requests", "Certificate requests by status.", "gauge", {}};
  double pending_count = 0;
  auto read = parts_.store->Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto counts, tx.CountRequests());
    for (const auto& [status, n] : counts) {
      if (status == store::RequestStatus::kPending) pending_count = static_cast<double>(n);
      by_status.values.emplace_back("status=\"" + metrics::EscapeLabel(store::StatusWord(status)) + "\"",
                                    static_cast<double>(n));
    }
    return {};
  });
  if (!read) log::Printf("metrics: read requests: %s", read.error().Text().c_str());
  pending.values.emplace_back("", pending_count);
  http::Response r;
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  r.body = registry_.Render({
      pending,
      by_status,
      {"zel_gateway_webhook_failures_total",
       "Webhook deliveries given up.",
       "counter",
       {{"", notifier_ ? static_cast<double>(notifier_->Failures()) : 0}}},
      {"zel_gateway_database_up", "Whether this scrape could read the database.", "gauge", {{"", read ? 1 : 0}}},
  });
  return r;
}

}  // namespace zel::server::gateway
