#pragma once
// The Gateway API client: one operation per endpoint, every request sent
// through the client header transport ("X-ZEL-Client" on every request and
// redirect hop; every answer's headers to the version gate).
//
// Endpoint addresses are the base address followed directly by the path: no
// slash is added or removed, so "http://gw/" gives "http://gw//v1/health".

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "client/gateway/verifier.h"
#include "json/value.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace zel::gateway {

// A certificate request the Gateway did not accept (any answer but 202).
// Text: "cert request rejected (<reason phrase>): <Message>".
struct RequestError {
  int StatusCode = 0;
  std::string Message;  // ErrorMessage of the answer body and status

  std::string Text() const;
};

// Sets "X-ZEL-Client" (replacing any value already there) and passes every
// answer's headers to noteUpdateHeader, redirect answers included.
class clientHeaderTransport {
 public:
  using Sender = std::function<Result<http::Response>(const http::Request&)>;
  // The transport that really sends; http::Do when empty.
  Sender base;

  Result<http::Response> RoundTrip(const http::Request& request) const;
};

// The identity endpoint's key, checked against its advertised signer ID.
struct GatewayKey {
  VerifierPubKey Verifier;
  std::string SignerID;  // 64 lower-case hex digits, equal to Verifier.KeyID()
};

class Client {
 public:
  // The base address exactly as configured.
  const std::string& BaseURL() const { return baseURL_; }
  // Installs the verifier for every later certificate answer.
  void SetGatewayVerifier(VerifierPubKey v) { verifier_ = std::move(v); }
  // Limit for each whole exchange (30 seconds from NewClient).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // Replaces the sending transport (the header transport stays around it).
  void SetBaseTransport(clientHeaderTransport::Sender s) { transport_.base = std::move(s); }

  // GET /v1/health. Transport errors come back unwrapped; a 426 answer is an
  // error matching ErrUpdateRequired; any other answer gives its body's JSON
  // object (empty when the body is not one), whatever the status.
  Result<json::Object> Health();
  // GET /v1/servers with "X-Device-Key-ID". Errors: "list servers: %w",
  // "read server list: %w", "decode server list: %w", "list servers (<reason>): <message>".
  Result<std::vector<protocol::Server>> ListServers(std::string_view device_key_id);
  // GET /v1/gateway/identity. Errors: "fetch identity: %w", "decode identity:
  // %w", NewVerifier's errors, "gateway identity mismatch: fp(public_key)=%s !=
  // signer_id=%s", "identity endpoint: %s". Does not install the verifier.
  Result<GatewayKey> FetchGatewayIdentity();

  // POST /v1/cert/request. Only 202 is accepted; any other status is a
  // RequestError. Errors: "cert request: %w", "read response: %w", "decode
  // response: %w", "cert request: %w" around a failed answer check.
  Result<protocol::CertPollResponse> RequestCert(const protocol::CertRequestMsg& msg);
  // GET /v1/cert/poll/<id>. Errors: "poll cert: %w", "read response: %w",
  // "poll cert: %s" (426, text only), "decode poll response: %w", "poll: %w"
  // around a failed answer check. Other statuses are read like 200.
  Result<protocol::CertPollResponse> PollCert(std::string_view request_id);

  // The answer check of both certificate operations: with a verifier, the
  // answer must carry a valid signature; without one, a signed answer is
  // accepted and logged about once per client.
  Result<void> verifyPollResponseRaw(const protocol::CertPollResponse& r, std::string_view body);

 private:
  friend Client NewClient(std::string base_url);
  explicit Client(std::string base_url) : baseURL_(std::move(base_url)) {}

  // One answer: status, headers and the body read so far. read_error is set
  // when the body could not be read to its end (the body holds what came).
  struct Answer {
    int status = 0;
    std::vector<http::Header> headers;
    std::string body;
    std::optional<Error> read_error;
  };
  // Fails only when no final answer arrived.
  Result<Answer> exchange(http::Request req, std::size_t max_body = SIZE_MAX) const;

  std::string baseURL_;
  std::chrono::milliseconds timeout_{30000};
  clientHeaderTransport transport_;
  std::optional<VerifierPubKey> verifier_;
  bool warnedNoVerifier_ = false;
};

// Never fails; the address is not checked here.
Client NewClient(std::string base_url);

// A short text for a failure answer: the update-required text for 426, else
// the trimmed "error" member, else "status %d: <short one-line body>", else
// "status %d".
std::string ErrorMessage(std::string_view body, int status);

}  // namespace zel::gateway
