#include "support/gateway_server.h"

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
  daemon_ = std::make_unique<Daemon>(argv, dir_->Path() + "/serve.log");
  const std::string prefix = "listening ";
  if (!daemon_->Running() || !daemon_->FirstLine().starts_with(prefix)) {
    error_ = "zel-gateway serve did not start: " + daemon_->FirstLine() + "\n" + daemon_->Log();
    daemon_->Stop();
    return false;
  }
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
  o.env = std::move(env);
  return RunProgram(args, o);
}

}  // namespace zel::testing
