/*
 * Runs the real zel-gateway program for tests against a state directory of its own. The
 * constructor runs "init" once to fill that directory, Start launches "serve" on it as a daemon,
 * and Admin runs single commands against the same state. SetUpHost builds on Admin: it registers a
 * server, makes a host key, has the Gateway write a setup script and runs that script under a
 * private root directory. Failures of init and serve end up in error_, while SetUpHost returns its
 * own.
 */
#include "support/gateway_server.h"

#include <filesystem>

#include "base/strings.h"

namespace zel::testing {

std::string GatewayBinary() { return ZEL_GATEWAY_BINARY; }

GatewayServer::GatewayServer(const std::vector<std::string>& init_flags) {
  auto dir = TempDir::Create("zel-gateway-test-");
  if (!dir) {
    error_ = dir.error().Text();
    return;
  }
  dir_.emplace(std::move(*dir));
  state_ = dir_->Path() + "/state";
  std::vector<std::string> argv = {GatewayBinary(), "init", "--state", state_};
  argv.insert(argv.end(), init_flags.begin(), init_flags.end());
  RunResult r = RunProgram(argv);
  init_out_ = r.out;
  if (r.exit_code != 0) error_ = "init failed: " + r.out + r.err;
}

bool GatewayServer::Start(int port, const std::vector<std::string>& serve_flags) {
  if (!dir_) return false;
  std::vector<std::string> argv = {GatewayBinary(), "serve",    "--state",
                                   state_,          "--listen", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), serve_flags.begin(), serve_flags.end());
  // The new daemon is started before the old one is released, so a restart on the same fixed port
  // needs Stop first.
  daemon_ = std::make_unique<Daemon>(argv, dir_->Path() + "/serve.log");
  const std::string prefix = "listening ";
  if (!daemon_->Running() || !daemon_->FirstLine().starts_with(prefix)) {
    error_ = "zel-gateway serve did not start: " + daemon_->FirstLine() + "\n" + daemon_->Log();
    daemon_->Stop();
    return false;
  }
  // What follows the prefix is the URL: the 10 characters of "listening " are cut off and the rest
  // is kept as printed.
  url_ = daemon_->FirstLine().substr(prefix.size());
  error_.clear();
  return true;
}

int GatewayServer::Stop(int sig) { return daemon_ ? daemon_->Stop(sig) : -1; }

std::string GatewayServer::CAPublicKeyLine() const {
  auto text = ReadFile(CAPublicKeyFile());
  if (!text) return {};
  std::string line = *text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string GatewayServer::Log() const {
  auto text = dir_ ? ReadFile(dir_->Path() + "/serve.log") : Result<std::string>(std::string());
  return text ? *text : std::string();
}

RunResult GatewayServer::Admin(std::vector<std::string> args, const std::string& stdin_text,
                               std::map<std::string, std::optional<std::string>> env) const {
  args.insert(args.begin(), GatewayBinary());
  args.push_back("--state");
  args.push_back(state_);
  RunOptions o;
  o.stdin_text = stdin_text;
  // The person an admin command acts as is the user running it; a test run
  // through sudo would otherwise act as whoever ran sudo.
  env.try_emplace("SUDO_USER", std::nullopt);
  // A SUDO_USER entry given by the caller is still in force here, because try_emplace adds its own
  // only when the key is absent.
  o.env = std::move(env);
  return RunProgram(args, o);
}

Result<HostKeyFiles> SetUpHost(const GatewayServer& gw, const std::string& name, const std::string& dir, int port,
                               const std::vector<std::string>& aliases) {
  std::vector<std::string> add = {"server", "add", name, "--port", std::to_string(port)};
  for (const std::string& a : aliases) add.insert(add.end(), {"--alias", a});
  RunResult added = gw.Admin(add);
  if (added.exit_code != 0) return Fail(Errorf("server add: %s", added.err.c_str()));
  const std::string root = dir + "/root";
  const std::string key = root + "/etc/ssh/ssh_host_ed25519_key";
  std::error_code ec;
  std::filesystem::create_directories(root + "/etc/ssh", ec);
  // The error code is tested because create_directories also returns false when the directories
  // already exist, which is fine here.
  if (ec) return Fail(Errorf("mkdir %s: %s", root.c_str(), ec.message().c_str()));
  // The key pair has to exist before "host setup", which is given its .pub file. ssh-keygen asks
  // before it overwrites a key, so `dir` should not hold one from an earlier call.
  if (!RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key})) {
    return Fail(Errorf("ssh-keygen failed"));
  }
  std::vector<std::string> args = {"host", "setup", name, "--host-key", key + ".pub"};
  if (!gw.URL().empty()) args.insert(args.end(), {"--gateway-url", gw.URL()});
  RunResult script = gw.Admin(args);
  if (script.exit_code != 0) return Fail(Errorf("host setup: %s", script.err.c_str()));
  // Mode 0600 is enough, since the script is passed to /bin/sh and not executed directly.
  if (!WriteFile(dir + "/setup.sh", script.out, 0600)) return Fail(Errorf("write setup.sh failed"));
  RunResult ran = RunProgram({"/bin/sh", dir + "/setup.sh", "--root", root});
  if (ran.exit_code != 0) return Fail(Errorf("setup.sh: %s%s", ran.out.c_str(), ran.err.c_str()));
  HostKeyFiles host{key, root + "/etc/ssh/zel/ssh_host_ed25519_key-cert.pub", port};
  // An exit status of 0 is not taken as proof: the certificate must really be at the path returned
  // to the caller.
  if (!std::filesystem::exists(host.certificate)) return Fail(Errorf("setup.sh installed no certificate"));
  return host;
}

}  // namespace zel::testing
