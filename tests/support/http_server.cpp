#include "support/http_server.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace zel::testing {

LocalServer::LocalServer() : server_(std::make_unique<httplib::Server>()) {}

LocalServer::LocalServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("LocalServer: unusable certificate or key");
}

LocalServer::~LocalServer() {
  if (!thread_.joinable()) return;
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_->stop();
  thread_.join();
}

void LocalServer::Start() {
  // cpp-httplib writes with plain send(): a client that hangs up early must
  // not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LocalServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string LocalServer::URL() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

}  // namespace zel::testing
