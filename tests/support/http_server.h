#pragma once
// A cpp-httplib server on 127.0.0.1 and a free port, for tests that talk
// real HTTP. Register handlers on server(), then Start(); the destructor
// stops the server and joins its thread.
//
//   zel::testing::LocalServer s;
//   s.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("{}", "application/json");
//   });
//   s.Start();
//   http::Do({.url = s.URL() + "/v1/health"});

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace zel::testing {

class LocalServer {
 public:
  LocalServer();
  // An HTTPS server with this certificate chain and key (PEM files).
  LocalServer(const std::string& cert_file, const std::string& key_file);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; connections are accepted from then on.
  void Start();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for the TLS server), no trailing slash.
  std::string URL() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zel::testing
