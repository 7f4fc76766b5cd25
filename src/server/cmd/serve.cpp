#include <signal.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/gateway/gateway.h"
#include "server/http/server.h"
#include "server/keys/key_file.h"

namespace zel::server::cmd {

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

  ZEL_TRY_ASSIGN(auto st, OpenState(state_dir));
  const config::Config& cfg = st->config;
  for (const std::string& w : cfg.warnings) log::Warnf("%s", w.c_str());
  ZEL_TRY_ASSIGN(auto&& key, LoadSigningKey(st->paths));
  std::optional<push::VapidKey> vapid;
  if (cfg.push.enabled) {
    ZEL_TRY_ASSIGN(auto&& v, LoadVapidKey(st->paths, cfg));
    vapid.emplace(std::move(v));
    if (cfg.web.public_url.empty()) log::Warnf("[push] is on without [web] public_url: notices link to a path only");
  }

  ZEL_TRY_ASSIGN(auto where, config::ParseHostPort(flags.listen.empty() ? cfg.server.listen : flags.listen));
  std::string cert = flags.tls_cert.empty() ? cfg.server.tls_cert : flags.tls_cert;
  std::string tls_key = flags.tls_key.empty() ? cfg.server.tls_key : flags.tls_key;
  if (cert.empty() != tls_key.empty()) return Fail(Error::New("--tls-cert and --tls-key go together"));

  const bool allow_plain = cfg.server.allow_plain_http;
  http::Options o = gateway::ListenerOptions(cfg);
  o.host = where.host;
  o.port = where.port;
  if (!cert.empty()) {
    ZEL_TRY_ASSIGN_WRAP(auto c, ReadFile(cert), "read TLS certificate");
    ZEL_TRY_ASSIGN_WRAP(auto&& k, keys::ReadKeyFile(tls_key), "read TLS key");
    o.tls_cert_pem = std::move(c);
    o.tls_key_pem = std::move(k);
  } else if (!http::IsLoopback(o.host) && !flags.allow_plain_http && !allow_plain) {
    return Fail(
        Errorf("refusing plain HTTP on %s, which is not a loopback address: give --tls-cert and --tls-key, "
               "or --allow-plain-http behind a TLS-terminating proxy",
               o.host.c_str()));
  }

  const std::string signer_id = key.SignerID();
  const bool bound = cfg.hosts.bind;
  State& state = *st;
  std::string host_ca_line = state.ca->HostCA() != nullptr ? state.ca->HostCA()->PublicKeyLine(kHostCAComment) : "";
  ZEL_TRY_ASSIGN(
      auto gw,
      gateway::Gateway::Open(
          {std::move(state.config), state.paths.config, std::move(state.store), std::move(state.issuer),
           std::move(state.service), std::move(state.accounts), std::move(key), std::move(host_ca_line),
           std::move(vapid)},
          {.tls = !o.tls_cert_pem.empty(), .host = o.host, .allow_plain_http = flags.allow_plain_http || allow_plain}));
  ZEL_TRY(gw->Listen(o));
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::fprintf(out, "listening %s://%s:%d\n", gw->tls() ? "https" : "http", host.c_str(), gw->port());
  std::fflush(out);
  log::Printf("zel-gateway %s: state %s, signer %s", ZEL_VERSION, state_dir.c_str(), signer_id.substr(0, 16).c_str());
  if (!bound) {
    // At every start until it is done (the log is standard error): a
    // certificate that names the bare login opens every host that trusts
    // the CA.
    static constexpr const char* kUnbound =
        "certificates are not bound to hosts; set up every host with 'zel-gateway host setup NAME', then set "
        "[hosts] bind = true";
    log::Warnf("%s", kUnbound);
  }

  // Each second the Gateway's own work (notices left by admin commands,
  // and now and then the sweep), until a signal stops it.
  const timespec tick{1, 0};
  for (;;) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig > 0) {
      log::Printf("signal %d: stopping", sig);
      break;
    }
    if (sig < 0 && errno != EAGAIN && errno != EINTR) break;
    gw->Tick();
  }
  gw->Stop(std::chrono::seconds(10));
  log::Printf("stopped");
  return {};
}

}  // namespace zel::server::cmd
