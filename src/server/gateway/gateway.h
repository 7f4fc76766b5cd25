#pragma once
// One running Gateway: the store, approval service and accounts of an opened
// state, the client API, the approvers' pages, the webhook notifier, the
// figures, and the route table serving them on the HTTP listeners. The
// serve command keeps only the signals and the loop that calls Tick.
//
// Adding a subsystem: give Parts what it is built from (or read its settings
// from `config`), build it in Open after what it uses, add its routes in
// addRoutes with the wrappers they need (the figures wrap every route on
// their own), its periodic work in Tick, its gauges in metricsAnswer, and
// test it through HTTP in tests/server/gateway.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/accounts/accounts.h"
#include "server/api/api.h"
#include "server/approval/approval.h"
#include "server/config/config.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/keys/answer_signer.h"
#include "server/metrics/metrics.h"
#include "server/notify/notify.h"
#include "server/notify/push_notices.h"
#include "server/push/vapid.h"
#include "server/store/store.h"
#include "server/web/app.h"

namespace zel::server::gateway {

// What a Gateway is made of, from an opened state directory.
struct Parts {
  config::Config config;
  std::string config_path;  // named in errors about the configuration
  std::unique_ptr<store::Store> store;
  std::unique_ptr<approval::CertIssuer> issuer;
  std::unique_ptr<approval::Service> service;  // on the store and the issuer
  std::unique_ptr<accounts::Accounts> accounts;
  keys::AnswerSigner signer;
  // The host CA's public key line the API publishes; empty: none.
  std::string host_ca_line{};
  // The VAPID key push notices are sent with ([push] enabled); none: no
  // push notices.
  std::optional<push::VapidKey> vapid{};
};

struct Options {
  bool tls = false;  // the main listener speaks TLS (and so do the pages')
  // The main listener's address. The pages' cookies are Secure (and HSTS
  // is sent) over TLS, with [web] public_url, and on any listener off
  // loopback: there a plain-HTTP listener stands behind a TLS proxy.
  std::string host = "127.0.0.1";
  // Plain HTTP may serve the pages' own listener off loopback.
  bool allow_plain_http = false;
};

// A listener's options from the configuration's [server] section: every
// limit and the TLS priorities (the address, port and TLS files are the
// caller's).
http::Options ListenerOptions(const config::Config& cfg);

class Gateway {
 public:
  // Fails for a webhook or identity provider whose secret cannot be read
  // ("CONFIG:LINE: webhook secret: ...").
  static Result<std::unique_ptr<Gateway>> Open(Parts parts, Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves the figures on their address when one is configured (loopback
  // only), the pages on theirs when [web] listen names one (with `main`'s
  // TLS and limits, and their own threads), then the other routes on
  // `main`. Fails for plain HTTP off loopback that is not allowed. The
  // identity providers are made once the pages' address is known: their
  // redirect URI is [web] public_url, else that address, followed by
  // /ui/oidc/callback (a sign-in begun before is refused as unavailable).
  Result<void> Listen(const http::Options& main);
  int port() const { return server_ ? server_->port() : 0; }
  // The pages' own listener's port; 0 when they share the main one.
  int pages_port() const { return pages_server_ ? pages_server_->port() : 0; }
  int metrics_port() const { return metrics_server_ ? metrics_server_->port() : 0; }
  bool tls() const { return server_ && server_->tls(); }

  // Called about once a second: sends the notices admin commands left, and
  // every few seconds escalates and expires requests, deletes pending
  // devices whose codes ran out long ago (approval::Service::Sweep) and
  // ends stale sessions.
  void Tick(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Stops the listeners (requests in progress get `grace`) and the
  // notifier, which sends what is due soon. Safe to call twice.
  void Stop(std::chrono::milliseconds grace);

  const http::Router& router() const { return router_; }
  approval::Service& service() { return *parts_.service; }
  store::Store& store() { return *parts_.store; }
  const keys::AnswerSigner& signer() const { return parts_.signer; }

 private:
  struct SignInSlot;
  Gateway(Parts parts, Options options, std::vector<std::unique_ptr<SignInSlot>> providers);
  Result<void> addRoutes();
  // Makes each identity provider's client, with the pages at `base`.
  void startProviders(const std::string& base);
  // Gives the service and the accounts the passkeys' relying party, once
  // the pages' port is known.
  void usePasskeys();
  http::Response metricsAnswer(const http::Request& req);

  Parts parts_;
  Options options_;
  std::vector<std::unique_ptr<SignInSlot>> providers_;  // before the pages, which call them
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::PushNotifier> pusher_;
  // Told of every change the service makes: the API's kept answer goes,
  // then the webhooks hear of it.
  std::unique_ptr<approval::Listener> changes_;
  api::Api api_;
  std::unique_ptr<web::App> pages_;
  metrics::Registry registry_;
  http::Router router_, metrics_router_, pages_router_;
  std::chrono::steady_clock::time_point next_sweep_{};
  bool stopped_ = false;
  // Last: they stop before anything they call goes.
  std::unique_ptr<http::Server> metrics_server_;
  std::unique_ptr<http::Server> pages_server_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace zel::server::gateway
