#pragma once
// Records on the certificate path between the client and the Gateway.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"

namespace zel::protocol {

// Names the kind of a message. The client writes "cert_request"; the
// Gateway's answers about a request carry "cert_status" (the client does not
// look at the type of an answer).
using MessageType = std::string;
inline constexpr std::string_view MessageTypeCertRequest = "cert_request";
inline constexpr std::string_view MessageTypeCertStatus = "cert_status";

// The status words of a poll answer. Pending, signing and escalated leave the
// request open; approved comes with the certificate; denied may carry a
// message; expired ends a request nobody decided in time; withdrawn ends one
// its device took back while waiting (protocol/cancel.h). The client shows
// any other word and keeps polling.
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusSigning = "signing";
inline constexpr std::string_view StatusEscalated = "escalated";
inline constexpr std::string_view StatusApproved = "approved";
inline constexpr std::string_view StatusDenied = "denied";
inline constexpr std::string_view StatusExpired = "expired";
inline constexpr std::string_view StatusWithdrawn = "withdrawn";

// How long zel waits for a decision on its request before it gives up: a
// request still open after it has nobody waiting for its certificate.
inline constexpr std::chrono::minutes kClientApprovalWait{5};

// The request for a short-lived certificate (body of POST /v1/cert/request).
struct CertRequestMsg {
  MessageType Type{MessageTypeCertRequest};
  Bytes PublicKey;  // raw 32-byte Ed25519 key of the ephemeral pair
  std::string TargetHost;
  std::string TargetUser;
  std::string DeviceKeyID;
  Bytes HWKeyAttest;  // left out of the JSON when empty
  Bytes Signature;    // device key's signature over PublicKey
  Time Timestamp;
  std::string Reason;  // why the user connects; left out of the JSON when empty
};

// Writes the request: fields in table order, no whitespace. Fails only for a
// timestamp outside years 0..9999.
Result<std::string> EncodeCertRequest(const CertRequestMsg& msg);
// Reads a request (the development Gateway's side).
Result<CertRequestMsg> DecodeCertRequest(std::string_view body);

// The Gateway's signature block inside a poll answer.
struct GatewaySignature {
  std::string SignerID;
  Bytes Signature;
  Time SignedAt;
  std::string KeyType;  // informational
  std::string Source;   // informational

  // True when SignerID and Signature are empty and SignedAt is the zero
  // time; KeyType and Source take no part.
  bool IsZero() const;
};

// "reuse" of an approved answer: the approval covers further requests from
// the same device for the same login on the same host until `Until`, at most
// `Remaining` more of them. `FirstRequest` names the request whose approval
// opened the window (this one, when it opened it).
struct ReuseWindow {
  Time Until;
  std::int64_t Remaining = 0;
  std::string FirstRequest;

  bool IsZero() const { return Until.IsZero() && Remaining == 0 && FirstRequest.empty(); }
};

// The Gateway's answer about a certificate request.
struct CertPollResponse {
  MessageType Type;
  std::string RequestID;
  std::string Status;  // one of the status words above
  Bytes Certificate;   // OpenSSH wire encoding of the certificate
  Time ExpiresAt;
  std::string Message;
  // "host": on approval, the canonical name of the host the certificate is
  // for (inside the signed text). Older Gateways leave it out; the client
  // then takes the canonical form of the host it asked for.
  std::string Host;
  // "rule": on a decision, the name of the rule that decided it. Older
  // Gateways leave it out.
  std::string Rule;
  // "reuse": set when the approval opened or was covered by a reuse window.
  ReuseWindow Reuse;
  GatewaySignature GatewaySig;
};

// Reads a poll answer from a whole body (one JSON value, only whitespace
// after it). Fails with the reader's error or a json::TypeError / base64 /
// time error.
Result<CertPollResponse> DecodeCertPollResponse(std::string_view body);
Result<CertPollResponse> CertPollResponseFrom(const json::Value& v);
// Writes a poll answer (the Gateway's side). Empty optional fields
// ("certificate", "expires_at", "message", "host", "rule", and "reuse" and
// "gateway_sig" when IsZero) are left out.
Result<std::string> EncodeCertPollResponse(const CertPollResponse& r);

// The Gateway's SSH host certificate authority (GET /v1/gateway/host-ca),
// signed like a poll answer so a client can pin it beside the signing key.
inline constexpr std::string_view MessageTypeHostCA = "host_ca";
struct HostCAAnswer {
  MessageType Type{MessageTypeHostCA};
  std::string PublicKey;  // one OpenSSH public key line ("ssh-ed25519 AAAA...")
  GatewaySignature GatewaySig;
};
Result<HostCAAnswer> DecodeHostCAAnswer(std::string_view body);
Result<std::string> EncodeHostCAAnswer(const HostCAAnswer& a);

}  // namespace zel::protocol
