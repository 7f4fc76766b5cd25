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
#include "client/gateway/host_ca.h"
#include "client/gateway/verifier.h"
#include "json/reader.h"
#include "json/value.h"
#include "protocol/cancel.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace zel::gateway {

// The most bytes of any Gateway answer read: 1 MiB.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;
// An answer body that goes on past kMaxAnswerBytes.
inline constexpr Code ErrAnswerTooLarge{"answer larger than 1 MiB (1048576 bytes)"};
// The identity answer is one short object (a key and its fingerprint), so it
// is read under a limit of its own, far below kMaxAnswerBytes.
inline constexpr std::size_t kMaxIdentityBytes = 16 << 10;
inline constexpr Code ErrIdentityTooLarge{"identity answer larger than 16 KiB (16384 bytes)"};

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
  Bytes PublicKey;       // the key bytes as received
};

class Client {
 public:
  // The base address exactly as configured.
  const std::string& BaseURL() const { return baseURL_; }
  // Installs the verifier for every later certificate answer.
  void SetGatewayVerifier(VerifierPubKey v) { verifier_ = std::move(v); }
  // Limit for each whole exchange (30 seconds from NewClient).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // The "Date" header of the last final answer, when it had one.
  const std::optional<std::string>& LastDate() const { return lastDate_; }
  // Replaces the sending transport (the header transport stays around it).
  void SetBaseTransport(clientHeaderTransport::Sender s) { transport_.base = std::move(s); }

  // GET /v1/health, reading at most kMaxAnswerBytes of the body. Transport
  // errors come back unwrapped; a 426 answer is an error matching
  // ErrUpdateRequired; any other answer gives its body's JSON object (empty
  // when the body is not one, or is cut off by the limit), whatever the status.
  Result<json::Object> Health();
  // GET /v1/servers with "X-Device-Key-ID". Errors: "list servers: %w",
  // "read server list: %w" (also ErrAnswerTooLarge), "decode server list:
  // %w", "list servers (<reason>): <message>".
  Result<std::vector<protocol::Server>> ListServers(std::string_view device_key_id);
  // GET /v1/gateway/identity; at most kMaxIdentityBytes are read, of a 200
  // answer up to the end of its first JSON value. Errors: "fetch identity:
  // %w", "decode identity: %w" (also ErrIdentityTooLarge), NewVerifier's errors, "gateway identity mismatch:
  // fp(public_key)=%s != signer_id=%s", "identity endpoint: %s". Does not
  // install the verifier.
  Result<GatewayKey> FetchGatewayIdentity();
  // GET /v1/gateway/host-ca: the host CA in an answer of type "host_ca" that
  // must carry a valid signature of the installed verifier's key. nullopt
  // for 404 (the Gateway has no host CA). Errors: "host CA: no verifier
  // installed", "fetch host CA: %w", "host CA endpoint: %s", "decode host CA:
  // %w" (also ErrAnswerTooLarge), "host CA: %w" around a failed check.
  Result<std::optional<HostCA>> FetchHostCA();
  bool HasVerifier() const { return verifier_.has_value(); }

  // POST /v1/cert/request. Only 202 is accepted; any other status is a
  // RequestError. Errors: "cert request: %w", "read response: %w" (also
  // ErrAnswerTooLarge), "decode response: %w", "cert request: %w" around a
  // failed answer check, and with a verifier "cert request: answer is about
  // no request" for an answer without a request ID.
  Result<protocol::CertPollResponse> RequestCert(const protocol::CertRequestMsg& msg);
  // GET /v1/cert/poll/<id>. Errors: "poll cert: %w", "read response: %w"
  // (also ErrAnswerTooLarge), "poll cert: %s" (426, text only), "decode poll
  // response: %w", "poll: %w" around a failed answer check, "poll: answer is
  // about request %s, not %s", and with a verifier "poll: answer is about no
  // request, not %s". Other statuses are read like 200.
  Result<protocol::CertPollResponse> PollCert(std::string_view request_id);

  // POST /v1/cert/cancel/<id>: withdraws the request `cancel` names, within
  // `timeout` for the whole exchange. The answer is checked like a poll's
  // and must say "withdrawn". Errors: "withdraw: %w" (transport, and around
  // a failed answer check), "withdraw refused (<reason>): <message>",
  // "withdraw: the request is %s" for another status.
  Result<protocol::CertPollResponse> CancelCert(const protocol::CertCancel& cancel, std::chrono::milliseconds timeout);

  // The answer check of the certificate operations: with a verifier, the
  // answer must carry a valid signature; without one, a signed answer is
  // accepted and logged about once per client.
  Result<void> verifyPollResponseRaw(const protocol::CertPollResponse& r, std::string_view body);

 private:
  friend Client NewClient(std::string base_url);
  explicit Client(std::string base_url) : baseURL_(std::move(base_url)) {}

  // One answer: status, headers and the body read so far. read_error is set
  // when the body could not be read to its end (the body holds what came),
  // too_large when it went on past kMaxAnswerBytes (the body holds that many).
  struct Answer {
    int status = 0;
    std::vector<http::Header> headers;
    std::string body;
    std::optional<Error> read_error;
    bool too_large = false;       // past the exchange's limit
    bool value_complete = false;  // the body's first JSON value is all there
  };
  enum class Read {
    kWhole,       // the body to its end
    kFirstValue,  // a 200 answer's body up to the end of its first JSON value
  };
  // Fails only when no final answer arrived. Never more than `limit` bytes
  // of the body are kept, whatever the server sends.
  Result<Answer> exchange(http::Request req, Read read = Read::kWhole, std::size_t limit = kMaxAnswerBytes) const;

  std::string baseURL_;
  std::chrono::milliseconds timeout_{30000};
  clientHeaderTransport transport_;
  std::optional<VerifierPubKey> verifier_;
  bool warnedNoVerifier_ = false;
  mutable std::optional<std::string> lastDate_;
};

// Never fails; the address is not checked here.
Client NewClient(std::string base_url);

// A short text for a failure answer: the update-required text for 426, else
// the trimmed "error" member, else "status %d: <short one-line body>", else
// "status %d" (always for a body over 64 KiB, which no error needs).
std::string ErrorMessage(std::string_view body, int status);

}  // namespace zel::gateway
