#pragma once
// The Gateway's HTTP server, on GNU libmicrohttpd: epoll with a pool of
// worker threads, a memory limit per connection, a share of the connections
// per client address, limits for idle clients and for slow requests, and TLS
// through GnuTLS. Each request is matched against a
// route table (router.h) as soon as its head has arrived, so the route's
// own body limit holds and a route may take its body as a stream; the
// request then goes to the route's handler (a write's on a pool of its own,
// see Options) and produces one logfmt line, unless a sampled success.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/http/body.h"

namespace zel::server::http {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // the client's address, without port
  // The query's arguments, decoded, in order.
  std::vector<std::pair<std::string, std::string>> query;

  // Set by the router: the path's parameters ("{id}" of the pattern) and
  // the matched route's label ("other" when none matched).
  std::vector<std::pair<std::string, std::string>> params{};
  std::string route{};
  // A streamed route's sink, which has taken the whole body (body is empty).
  BodySink* sink = nullptr;
  // What a wrapper hands on to the handler (a signed-in approver, say).
  std::any local{};

  // The first value of a header (names compare without case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The first value of a query argument, or empty.
  std::string Query(std::string_view name) const;
  // A path parameter, or empty.
  std::string_view Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Set: the body comes from here as the client takes it (`body` unused),
  // `stream_size` bytes long, or sent chunked when that is unset.
  BodySource stream{};
  std::optional<std::uint64_t> stream_size{};
  // Added to the request's log line (a device ID prefix); never a secret.
  std::string log_note;
};

// {"error": text} with this status.
Response ErrorResponse(int status, std::string_view text);

using Handler = std::function<Response(const Request&)>;
class Router;

// A small loopback server's by default; the Gateway's listeners take every
// value from its configuration.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  int threads = 1;
  std::chrono::seconds connection_timeout{30};  // without a byte either way
  int max_connections = 64;
  // Connections one client (an IPv4 address, an IPv6 /64) may hold at once
  // (0: no share), so that no single host can take every slot.
  int max_connections_per_address = 0;
  // A request's head and body must have arrived within request_timeout of
  // its start (the connection's opening, or the answer before it on the
  // connection); a new connection's first head within first_request_timeout.
  // A connection that misses either is closed. 0: no such limit. A route's
  // own body_deadline replaces request_timeout for its body.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds first_request_timeout{0};
  std::size_t max_body = 64 * 1024;
  // Requests other than GET and HEAD run on this many threads of their own
  // (0: on the workers, as reads do), with at most write_queue waiting
  // beyond them; a write past that is answered 503 with Retry-After at once.
  int write_threads = 0;
  std::size_t write_queue = 0;
  // One in this many successful answers gets a log line (0: none);
  // refusals and errors always get one.
  int log_successes = 1;
  // PEM texts; TLS when both are set.
  std::string tls_cert_pem, tls_key_pem;
  // The GnuTLS priority string: the protocol versions and suites offered
  // (empty: the library's default).
  std::string tls_priorities;
};

class Server {
 public:
  // Binds, listens and starts serving the router's routes; the router is
  // not changed while the server runs and outlives it. Fails with
  // "listen HOST:PORT: ..." or the library's refusal.
  static Result<std::unique_ptr<Server>> Start(const Options& options, const Router& router);
  // Every request, whatever its method and path, to one handler.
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
