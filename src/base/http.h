#pragma once
// The one HTTP client of the program, a thin layer over libcurl. Every call
// is one exchange on its own handle, so Do may be called from any thread.
//
// Addresses are used as written: only http:// and https:// addresses are
// accepted (no scheme is guessed), and the path is sent as it is (no
// dot-segment removal). Redirects go to http or https only, and never from
// an https address to an http one.
//
// Proxies come from the usual environment variables: http_proxy (lower
// case only, as in curl), https_proxy or HTTPS_PROXY, all_proxy or
// ALL_PROXY; no_proxy or NO_PROXY names hosts reached directly, and the
// loopback addresses (localhost, 127.0.0.0/8, ::1) never go through a proxy.
// TLS servers are checked against the system's trusted roots; SSL_CERT_FILE
// and SSL_CERT_DIR replace the root file and add root directories when set.
// No header is added but the ones the caller sets (no User-Agent).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::http {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // The whole exchange: connecting, sending, redirects and the whole body.
  // Zero or less means no limit.
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = true;  // at most 10 hops
  // Called with the status and headers of every answer, redirect answers
  // included (not with 1xx interim answers), in the order they arrive.
  std::function<void(int status, const std::vector<Header>&)> on_headers;
  // Called after on_headers for the final answer only, before any of its
  // body is read; returning false ends the exchange there with an empty body
  // (not an error), so a failure status is known without waiting for a body.
  std::function<bool(int status, const std::vector<Header>&)> want_body;
  // Streaming sink for the final answer's body; return false to stop reading
  // (not an error). When set, Response::body stays empty.
  std::function<bool(std::string_view chunk)> on_body;
  // When on_body is null: keep at most this many bytes of the body and stop
  // reading after them (not an error).
  std::size_t max_body = SIZE_MAX;
  // Connect only to loopback addresses (net::IsLoopbackAddress), judged on
  // the address each connection is about to be made to, after name
  // resolution and on every redirect hop, and never through a proxy. A
  // refused connection fails with ErrNotLoopbackPeer before anything is sent.
  bool require_loopback_peer = false;
  // Names pinned to addresses instead of resolving them, in curl's
  // "HOST:PORT:ADDRESS" form (tests, and callers that resolved already).
  std::vector<std::string> resolve;
};

// Matched by the failure of a request with require_loopback_peer whose
// connection would have gone elsewhere.
inline constexpr Code ErrNotLoopbackPeer{"peer is not a loopback address"};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer
  std::string body;
};

// A failed exchange. `status` is non-zero when the final answer's headers had
// arrived and the failure came while reading its body (its status code).
struct TransportError {
  enum class Kind { kTimeout, kConnect, kDns, kTls, kOther };
  Kind kind = Kind::kOther;
  std::string text;
  int status = 0;
  // kTls because the server's certificate did not verify against the
  // trusted roots (a private CA not configured here, say).
  bool untrusted_certificate = false;

  std::string Text() const { return text; }
  bool Timeout() const { return kind == Kind::kTimeout; }
};

// Sends the request and reads the answer. Any HTTP status is a success here;
// failures to exchange are errors of type TransportError, whose text names
// the method and address ("GET \"http://...\": ...").
Result<Response> Do(const Request& request);

// The standard reason phrase ("Not Found"); "" for codes without one.
std::string ReasonPhrase(int status);

// The first value of the named header (names compare case-insensitively), or
// null when absent.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace zel::http
