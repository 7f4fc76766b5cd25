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

// The approval wait of the connect flow.
inline constexpr std::chrono::minutes kApprovalTimeout{5};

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
  Result<protocol::CertPollResponse> pollForCert(const std::string& request_id, std::chrono::nanoseconds limit);

  // The port registered at the Gateway for host, asked with the device key
  // ID. A failing server list is logged and gives port 0.
  PortChoice lookupPort(const std::string& host, const std::string& device_key_id);

  gateway::Client& gatewayClient() { return gatewayClient_; }
  const std::string& logServer() const { return logServer_; }

  // Where progress lines go (standard output unless a test says otherwise).
  void SetOutput(std::FILE* out) { out_ = out; }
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
  };
  // The approval wait of approve: announced at once, or, when quiet_, only
  // once the Gateway has not decided at the first answer.
  Result<protocol::CertPollResponse> awaitDecision(const std::string& request_id);
  // Keeps a reuse window the answer opened or used (see grants.h).
  void rememberWindow(const std::string& user, const std::string& host, const protocol::CertPollResponse& answer);
  // The connect road up to the certificate: greeting, identity, device key,
  // port, probe, request, approval, second probe.
  Result<Approval> approve(const std::string& user, const std::string& host, std::int64_t port);
  // Fetches the Gateway's identity and installs its verifier. A Gateway met
  // for the first time is pinned (~/.zel/known_gateways), or, when its
  // identity cannot be had, used unverified with a warning; for a pinned
  // Gateway a failed fetch or another key is an error.
  Result<void> trustGatewayIdentity();

  gateway::Client gatewayClient_;
  std::string logServer_;  // carried only; nothing is sent there
  std::FILE* out_ = stdout;
  PollClock clock_ = PollClock::Real();
  std::string reason_;
  // Progress lines are held back: another run of this device has just
  // waited for the same login and host, so this one is likely decided at once.
  bool quiet_ = false;
};

// Never fails; the address is not checked until the first request.
Session NewSession(std::string gateway_url, std::string log_server);

}  // namespace zel::session
