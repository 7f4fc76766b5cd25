#pragma once
// zel-gateway for a test: a fresh state made with `init`, `serve` on a free
// loopback port, and the admin commands run against the same state.
//
//   zel::testing::GatewayServer gw;
//   ASSERT_TRUE(gw.Start()) << gw.Error();
//   auto out = gw.Admin({"device", "approve", code});
//   gw.Stop();   // SIGTERM; returns its exit status
//   gw.Start();  // again, on the same state (and a new port)

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {

class GatewayServer {
 public:
  // Makes the state (init with these flags).
  explicit GatewayServer(const std::vector<std::string>& init_flags = {});

  // Starts serving on 127.0.0.1:port (0: a free port), with extra serve
  // flags; false on failure, with Error() saying why.
  bool Start(int port = 0, const std::vector<std::string>& serve_flags = {});
  int Stop(int sig = 15);
  bool Running() const { return daemon_ && daemon_->Running(); }
  pid_t Pid() const { return daemon_ ? daemon_->pid() : -1; }

  const std::string& Error() const { return error_; }
  const std::string& StateDir() const { return state_; }
  std::string CAPublicKeyFile() const { return state_ + "/ca.pub"; }
  std::string CAPublicKeyLine() const;
  // "http://127.0.0.1:PORT".
  std::string URL() const { return url_; }
  std::string Log() const;
  // The output of init.
  const std::string& InitOutput() const { return init_out_; }

  // Runs `zel-gateway ARGS --state DIR` with this standard input, as the
  // user running the test (SUDO_USER removed) unless `env` says otherwise.
  RunResult Admin(std::vector<std::string> args, const std::string& stdin_text = "",
                  std::map<std::string, std::optional<std::string>> env = {}) const;

 private:
  std::optional<TempDir> dir_;
  std::string state_, url_, error_, init_out_;
  std::unique_ptr<Daemon> daemon_;
};

// Sets host NAME up as docs/deployment.md says, for a test's sshd on `port`:
// `server add NAME --port PORT` (then `aliases`), a fresh host key under
// `dir`, `host setup NAME --host-key` for it, and the script that prints run
// with --root under `dir`. Returns that key and the certificate the Gateway
// issued for it, as the script installed them.
Result<HostKeyFiles> SetUpHost(const GatewayServer& gw, const std::string& name, const std::string& dir, int port,
                               const std::vector<std::string>& aliases = {});

// The built zel-gateway executable.
std::string GatewayBinary();

}  // namespace zel::testing
