#pragma once
// The per-command record of the connect session: the Gateway client for the
// configured address and the log-server address. What one connection learns
// (signer, port, keys, request ID, certificate) lives only inside Run.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "client/gateway/client.h"
#include "client/session/launch.h"
#include "client/session/poll.h"
#include "client/session/port.h"
#include "client/session/proxy.h"
#include "json/value.h"

namespace zel::session {

// The approval wait of the connect flow (the Gateway shows it to approvers).
inline constexpr std::chrono::minutes kApprovalTimeout = protocol::kClientApprovalWait;
// How long a withdrawal may take once the user has given up waiting.
inline constexpr std::chrono::seconds kWithdrawTimeout{2};

class Session {
 public:
  // The connect flow: identity, device key, port, probe, request, approval,
  // probe, ssh. A port of 0 or below means none was given. Progress lines go
  // to standard output; errors are returned.
  // The extras (forwarding options, a remote command) go to ssh as they are.
  Result<void> Run(const std::string& user, const std::string& host, std::int64_t port, const SshExtras& extras = {});

  // The same approval road, then the system's scp copying `files` (scp's
  // source and destination words, the remote ones naming user@host; options
  // such as "-r" before them) with the
  // ephemeral key and certificate; nothing is recorded.
  Result<void> Copy(const std::string& user, const std::string& host, std::int64_t port,
                    const std::vector<std::string>& options, const std::vector<std::string>& files);

  // The same approval road for a ProxyCommand: ssh gave user, host and
  // port (see ProxyOptions), and is connected through this program's
  // standard input and output once approved. Nothing but the connection's
  // bytes goes to standard output.
  Result<void> Proxy(const std::string& user, const std::string& host, std::int64_t port, const ProxyOptions& options);

  // The Gateway's health object or error, exactly as the client's Health
  // gives them.
  Result<json::Object> CheckHealth();

  // Waits for the decision on a request (see pollLoop); the approving answer,
  // with its certificate, on approval.
  Result<protocol::CertPollResponse> pollForCert(const std::string& request_id, std::chrono::nanoseconds limit,
                                                 const PollInterrupt* interrupt = nullptr);

  // The port registered at the Gateway for host, asked with the device key
  // ID. A failing server list is logged and gives port 0.
  PortChoice lookupPort(const std::string& host, const std::string& device_key_id);

  // The Gateway's signing identity and host CA, as the connect road takes
  // them (pinned on first use, refused when changed), without connecting.
  Result<void> TrustGateway();
  // zel's known-hosts file when the Gateway's host CA is pinned (after
  // TrustGateway or a connect), else empty: ssh then checks host keys as it
  // does by itself.
  const std::string& knownHosts() const { return knownHosts_; }

  gateway::Client& gatewayClient() { return gatewayClient_; }
  const std::string& logServer() const { return logServer_; }

  // Where progress lines go (standard output unless a test says otherwise).
  void SetOutput(std::FILE* out) { out_ = out; }
  // Where notices beside the progress go (standard error unless a test
  // says otherwise).
  void SetNotices(std::FILE* out) { notices_ = out; }
  // The clock and sleeper of the approval wait.
  void SetPollClock(PollClock clock) { clock_ = std::move(clock); }
  // Why the user connects, sent with the certificate request when not empty.
  void SetReason(std::string reason) { reason_ = std::move(reason); }

 private:
  friend Session NewSession(std::string gateway_url, std::string log_server);
  Session(gateway::Client client, std::string log_server)
      : gatewayClient_(std::move(client)), logServer_(std::move(log_server)) {}

  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // What an approved request leaves for the launch.
  struct Approval {
    std::int64_t port = 0;  // 0 when none is known
    std::string key_id;     // the device key's
    std::string request_id;
    crypto::Ed25519KeyPair key;  // the ephemeral key; wiped when it goes
    Bytes certificate;
    std::string rule;  // the rule that decided, as the approving answer names it
    std::string host;  // the host's canonical name, as the approving answer names it ("" when none)
  };
  // Keeps a reuse window the answer opened or used (see grants.h).
  void rememberWindow(const std::string& user, const std::string& host, const protocol::CertPollResponse& answer);
  // The connect road up to the certificate: greeting, identity, device key,
  // port, probe, request, approval, second probe.
  Result<Approval> approve(const std::string& user, const std::string& host, std::int64_t port);
  // The wait for approval, announced at once, or, when quiet_, only once the
  // Gateway has not decided at the first answer. A terminating signal
  // (Ctrl-C) withdraws the request with `cancel`, already signed, and then
  // ends the program as that signal would.
  Result<protocol::CertPollResponse> awaitDecision(const std::string& request_id, const protocol::CertCancel& cancel);
  // Fetches the Gateway's identity and installs its verifier. A Gateway met
  // for the first time is pinned (~/.zel/known_gateways), or, when its
  // identity cannot be had, used unverified with a warning; for a pinned
  // Gateway a failed fetch or another key is an error.
  Result<void> trustGatewayIdentity();
  // With a verifier installed: fetches the Gateway's host CA, pins it on
  // first sight (~/.zel/known_gateways) and writes ~/.zel/known_hosts; a
  // host CA other than the pinned one is an error. A Gateway without one
  // (404), or a failed fetch with nothing pinned, leaves knownHosts_ empty.
  Result<void> trustHostCA();

  gateway::Client gatewayClient_;
  std::string logServer_;  // carried only; nothing is sent there
  std::FILE* out_ = stdout;
  std::FILE* notices_ = stderr;
  PollClock clock_ = PollClock::Real();
  std::string reason_;
  std::string knownHosts_;
  Bytes hostCA_;  // the pinned host CA's key, with knownHosts_
  // Progress lines are held back: another run of this device has just
  // waited for the same login and host, so this one is likely decided at once.
  bool quiet_ = false;
};

// Never fails; the address is not checked until the first request.
Session NewSession(std::string gateway_url, std::string log_server);

}  // namespace zel::session
