#pragma once
// The development Gateway's state and its HTTP endpoints: the six /v1
// endpoints the client uses, and the loopback admin endpoints under /admin.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "devgw/faults.h"
#include "devgw/ssh_ca.h"
#include "json/value.h"
#include "protocol/signature.h"

namespace zel::devgw {

struct ServerEntry {
  std::string hostname;
  std::vector<std::int64_t> ports;
};

struct Config {
  bool enroll_approved = true;         // new devices approved at once, or pending
  std::chrono::seconds code_ttl{600};  // verification code lifetime
  // Certificate requests are approved this long after they were made (and
  // after the status sequence has been shown); nullopt: only by an admin.
  std::optional<std::chrono::milliseconds> approve_after{std::chrono::milliseconds(0)};
  std::vector<std::string> statuses;      // poll statuses shown before the decision
  std::chrono::seconds request_ttl{600};  // undecided requests expire after this
  std::string cert_validity = "+5m";      // +N with s, m, h, d or w
  std::vector<ServerEntry> servers;
  // The certificates' extensions (empty: a terminal and port forwarding),
  // and the rule an approved answer names (empty: none).
  std::vector<std::string> cert_extensions;
  std::string rule;
  // The host CA's public key line served at /v1/gateway/host-ca; empty: 404.
  std::string host_ca;
};

// "db1=222,22" -> {db1, {222, 22}}.
Result<ServerEntry> ParseServer(std::string_view spec);
// Applies "key=value[,...]" settings: enroll=approved|pending,
// approve_after=<seconds>|manual, statuses=a;b;c, code_ttl=<s>,
// request_ttl=<s>, cert_validity=<+N[smhdw]>.
Result<void> ApplySettings(Config& c, std::string_view settings);

class Gateway {
 public:
  Gateway(Config config, protocol::SigningKey key, SshCA ca);
  void Register(httplib::Server& server);

  Faults& faults() { return faults_; }

 private:
  struct Device {
    std::string id;
    Bytes public_key;
    std::string name, hostname, key_type, key_source;
    bool approved = false;
    std::string code;
  };
  struct CertRequest {
    std::string id, device_id, user, host;
    std::string canonical_host;  // the certificate's principal is user@canonical_host
    Bytes ephemeral;
    std::chrono::steady_clock::time_point created;
    Time expires;
    std::size_t shown = 0;      // statuses of the sequence shown so far
    std::string decision;       // "", "approved", "denied", "expired"
    std::string message;        // for "denied"
    std::string forced_status;  // reported while undecided (admin "status")
    Bytes certificate;
    Time cert_expires;
  };
  struct LogEntry {
    std::string method, path, body;
    std::vector<std::string> client;  // every X-ZEL-Client value
    std::string device_key_id;
  };
  using Handler = void (Gateway::*)(const httplib::Request&, httplib::Response&, const FaultPlan&);

  // Wraps an API handler: request log, then fault plan, then the handler.
  httplib::Server::Handler Api(Handler h);

  void health(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void servers(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void identity(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void hostCA(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void enroll(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void certRequest(const httplib::Request&, httplib::Response&, const FaultPlan&);
  void certPoll(const httplib::Request&, httplib::Response&, const FaultPlan&);

  // Writes a signed CertPollResponse answer.
  void sendPollResponse(httplib::Response& res, int status, const CertRequest& r, const std::string& shown_status,
                        const FaultPlan& plan);
  void registerAdmin(httplib::Server& server);
  json::Value requestJSON(const CertRequest& r) const;

  Config config_;
  protocol::SigningKey key_;
  protocol::SigningKey other_key_;  // for wrong-key and wrong-signer faults
  SshCA ca_;
  Faults faults_;

  std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, CertRequest> requests_;
  std::vector<LogEntry> log_;
};

}  // namespace zel::devgw
