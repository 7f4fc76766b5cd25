// zel-gateway host setup: the script that sets a host up for zel, printed
// for the admin to run there.

#include <sys/stat.h>
#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/config/config.h"
#include "server/hosts/host_cert.h"
#include "server/hosts/setup_script.h"

namespace zel::server::cmd {
namespace {

constexpr std::size_t kMaxCaLine = 16 << 10;
constexpr std::size_t kMaxCaBundle = 1 << 20;
constexpr std::size_t kMaxHostKey = 16 << 10;

// Where hosts reach this Gateway when --gateway-url is not given: the
// configured listener, when it is an address a host can use.
Result<std::string> defaultGatewayUrl(const StatePaths& paths) {
  ZEL_TRY_ASSIGN(auto cfg, LoadStateConfig(paths));
  ZEL_TRY_ASSIGN(auto where, config::ParseHostPort(cfg.server.listen));
  const std::string& h = where.host;
  bool tls = !cfg.server.tls_cert.empty();
  bool loopback = h == "localhost" || h == "::1" || h.starts_with("127.");
  bool wildcard = h.empty() || h == "0.0.0.0" || h == "::";
  if (wildcard || (!tls && !loopback)) {
    return Fail(Errorf("the server listens on %s, which is not an address hosts can fetch from: give --gateway-url",
                       cfg.server.listen.c_str()));
  }
  std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(where.port);
}

}  // namespace

Result<void> runHostSetup(const std::string& state, const std::string& name, const HostSetupFlags& flags,
                          std::FILE* out) {
  // The host as the Gateway knows it: its canonical name, whatever name or
  // alias was typed, and only a server (or any host, where unlisted hosts
  // are allowed).
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto server, st->service->ServerFor(name), "host setup");
  const StatePaths& paths = st->paths;
  hosts::SetupInput in;
  in.host = server.name;
  in.aliases = server.aliases;
  ZEL_TRY_ASSIGN(auto interval, hosts::ParseInterval(flags.interval));
  in.interval = interval;
  ZEL_TRY_ASSIGN_WRAP(auto ca_line, ReadSecretFile(paths.ca_pub, kMaxCaLine),
                      "the CA key (has zel-gateway init made this state?)");
  in.ca_line = ca_line;
  if (flags.gateway_url.empty()) {
    ZEL_TRY_ASSIGN(auto url, defaultGatewayUrl(paths));
    in.gateway_url = url;
  } else {
    in.gateway_url = flags.gateway_url;
  }
  if (!flags.ca_bundle.empty()) {
    ZEL_TRY_ASSIGN_WRAP(auto pem, ReadSecretFile(flags.ca_bundle, kMaxCaBundle), "CA bundle");
    in.ca_bundle = pem;
  }
  ZEL_TRY_ASSIGN(in.krl, currentRevocationList(state));
  if (flags.host_keys.empty() && st->ca->HostCA() != nullptr) {
    // The script still works, so this is no error; but clients pin the host
    // CA and check host keys strictly, and would refuse this host.
    std::fprintf(stderr,
                 "warning: no --host-key given, so the script certifies no host key: zel clients will refuse %s "
                 "(its host key is not certified by this Gateway's host CA). Copy the host's "
                 "/etc/ssh/ssh_host_ed25519_key.pub here and run 'zel-gateway host setup %s --host-key FILE' "
                 "instead.\n",
                 server.name.c_str(), server.name.c_str());
  }
  if (!flags.host_keys.empty()) {
    // The host's own keys, as the admin brought them from the host: the
    // certificate vouches for exactly these under the server's names.
    hosts::HostCertInput hc{server.name, server.aliases, {}, st->config.hosts.certificate_validity, Time::Now()};
    for (const std::string& file : flags.host_keys) {
      ZEL_TRY_ASSIGN_WRAP(auto line, ReadSecretFile(file, kMaxHostKey), "host key");
      hc.key_lines.push_back(std::move(line));
    }
    auto certs = hosts::CertifyHostKeys(*st->ca, hc);
    if (!certs && certs.error().Is(ca::ErrNoHostCA)) {
      return Fail(
          Errorf("this state has no host CA: make one with 'zel-gateway host-ca init --state %s'", state.c_str()));
    }
    if (!certs) return Fail(std::move(certs.error()).Wrap("host setup"));
    for (const hosts::HostCert& c : *certs) {
      in.host_certs.push_back(c.cert.Line());
      json::Array principals;
      for (const std::string& p : c.principals) principals.emplace_back(p);
      ZEL_TRY(st->service->Note(audit::kHostCertificateIssued, AdminActor(), server.name,
                                {{"serial", std::to_string(c.serial)},
                                 {"key_type", c.key_type},
                                 {"principals", std::move(principals)},
                                 {"valid_before", FormatRFC3339(c.validity.before)}}));
    }
  }
  ZEL_TRY_ASSIGN(auto script, hosts::SetupScript(in));
  std::fputs(script.c_str(), out);
  return {};
}

}  // namespace zel::server::cmd
