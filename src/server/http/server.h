#pragma once
// The Gateway's HTTP server, on GNU libmicrohttpd: epoll with a pool of
// worker threads, a memory limit per connection, a time limit for idle and
// slow clients, and TLS through GnuTLS. Request bodies are read under a
// size limit; every request is handed whole to one handler and produces one
// log line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zel::server::http {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // the client's address, without port
  // The query's arguments, decoded, in order.
  std::vector<std::pair<std::string, std::string>> query;

  // The first value of a header (names compare without case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The first value of a query argument, or empty.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Added to the request's log line (a device ID prefix); never a secret.
  std::string log_note;
};

// {"error": text} with this status.
Response ErrorResponse(int status, std::string_view text);

using Handler = std::function<Response(const Request&)>;

// A small loopback server's by default; the Gateway's listeners take every
// value from its configuration.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int threads = 1;
  std::chrono::seconds connection_timeout{30};
  int max_connections = 64;
  std::size_t max_body = 64 * 1024;
  // PEM texts; TLS when both are set.
  std::string tls_cert_pem, tls_key_pem;
};

class Server {
 public:
  // Binds, listens and starts serving. Fails with "listen HOST:PORT: ..."
  // or the library's refusal.
  static Result<std::unique_ptr<Server>> Start(const Options& options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the real one when 0 was asked for).
  int port() const { return port_; }
  bool tls() const { return tls_; }

  // Stops accepting, lets requests in progress finish (for at most
  // `grace`), then closes every connection. Safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  struct State;

 private:
  Server() = default;
  std::unique_ptr<State> state_;
  int port_ = 0;
  bool tls_ = false;
};

// True for addresses on this machine only: net::IsLoopbackHost.
bool IsLoopback(std::string_view host);

}  // namespace zel::server::http
