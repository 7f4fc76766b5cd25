#pragma once
// Runs the development Gateway (zel-devgw) for a test: started on a free
// loopback port with the given flags, stopped when the object goes away.
//
//   zel::testing::DevGateway gw({"--enroll", "pending", "--manual"});
//   ASSERT_TRUE(gw.Running()) << gw.StartError();
//   auto client = gateway::NewClient(gw.URL());
//   ...
//   auto ids = gw.PendingRequests();          // request IDs waiting for a decision
//   ASSERT_TRUE(gw.Approve(ids->front()));
//   ASSERT_TRUE(gw.AddFault("upgrade,min_version=0.6.0,path=/v1/health,times=1"));
//   gw.Stop();                                 // unreachable from now on
//
// Flags and fault rules are those of zel-devgw (tools/devgw/README.md).
// CAPublicKeyFile() names the file with the Gateway's SSH CA key, for
// an sshd's TrustedUserCAKeys.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "support/daemon.h"

namespace zel::testing {

class DevGateway {
 public:
  explicit DevGateway(const std::vector<std::string>& flags = {});
  ~DevGateway();
  DevGateway(const DevGateway&) = delete;
  DevGateway& operator=(const DevGateway&) = delete;

  bool Running() const;
  // Why it did not start (with its standard error).
  const std::string& StartError() const { return start_error_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string URL() const;
  const std::string& CAPublicKeyFile() const { return ca_pub_; }
  // The Gateway's standard error so far (its diagnostics).
  std::string Log() const;

  // Ends the process now (SIGTERM, then SIGKILL); the port stops answering.
  void Stop();

  // One admin call: the answer body, or an error for a failed exchange or a
  // status other than 2xx.
  Result<std::string> Admin(const std::string& method, const std::string& path, const std::string& body = {}) const;

  // Certificate requests.
  Result<std::vector<std::string>> PendingRequests() const;
  Result<void> Approve(const std::string& request_id) const;
  Result<void> Deny(const std::string& request_id, const std::string& message = {}) const;
  Result<void> Expire(const std::string& request_id) const;
  // Reports this status word on polls until the request is decided.
  Result<void> SetStatus(const std::string& request_id, const std::string& status) const;

  // Devices (enrolled with --enroll pending).
  Result<void> ApproveDevice(const std::string& device_id) const;

  // Fault rules ("kind[,key=value]...") and settings ("approve_after=manual,...").
  Result<void> AddFault(const std::string& spec) const;
  Result<void> ClearFaults() const;
  Result<void> Configure(const std::string& settings) const;

  // The API requests it received, oldest first.
  struct LoggedRequest {
    std::string method, path, body;
    std::vector<std::string> x_zel_client;  // every X-ZEL-Client value sent
    std::string x_device_key_id;
  };
  Result<std::vector<LoggedRequest>> RequestLog() const;
  Result<void> ClearLog() const;

 private:
  std::optional<TempDir> dir_;
  std::unique_ptr<Daemon> proc_;
  int port_ = 0;
  std::string ca_pub_, log_file_, start_error_;
};

}  // namespace zel::testing
