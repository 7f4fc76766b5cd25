#pragma once
// The small records of the Gateway API besides the certificate path: the
// identity of the Gateway's signing key, the server list, the health answer,
// the device enrollment request and answer, and the bodies of failure answers.
// Each has its decoder (the client's rules) and its encoder (the Gateway's
// side; fields in table order unless said otherwise).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"

namespace zel::protocol {

// ---- GET /v1/gateway/identity ----

struct GatewayIdentity {
  std::string SignerID;
  Bytes PublicKey;
  std::string KeyType;  // "ed25519" or "p256"
  std::string Source;   // read, not used
};

// Reads the first JSON value of the body and ignores what follows it.
Result<GatewayIdentity> DecodeGatewayIdentity(std::string_view body);
Result<GatewayIdentity> GatewayIdentityFrom(const json::Value& v);
std::string EncodeGatewayIdentity(const GatewayIdentity& r);

// ---- GET /v1/servers ----

// One entry of the server list.
struct Server {
  std::string Hostname;
  std::int64_t Port = 0;
  std::vector<std::int64_t> Ports;  // when not empty, the first entry wins over Port
};

struct ServerList {
  std::vector<Server> Servers;
};

Result<ServerList> DecodeServerList(std::string_view body);
Result<ServerList> ServerListFrom(const json::Value& v);
// "ports" is left out of an entry when empty.
std::string EncodeServerList(const ServerList& r);

// ---- GET /v1/health ----

struct HealthAnswer {
  std::string Status;  // "ok"
  std::string Service;
  Time Now;             // "time"; left out when zero
  std::string Version;  // the server's version; left out when empty
};

Result<HealthAnswer> DecodeHealthAnswer(std::string_view body);
// Members in name order ("service", "status", "time", "version"). Fails only
// for a time outside years 0..9999.
Result<std::string> EncodeHealthAnswer(const HealthAnswer& r);

// ---- POST /v1/devices/enroll ----

// The device's description (the request body).
struct EnrollRequest {
  std::string OSType;  // "linux"
  std::string DeviceID;
  std::string Name;
  std::string Hostname;
  std::string OSVersion;
  Bytes PublicKey;
  std::string KeyType;         // "ed25519" or "p256"
  std::string KeySource;       // "software", ...
  std::string FallbackReason;  // left out of the JSON when empty
  // Proof that the device holds the key it registers, both left out of the
  // JSON when empty: "signed_at" (RFC 3339, UTC, whole seconds) and
  // "signature", the device key's signature over the body's canonical JSON
  // text without "signature" (so every other member is signed, members a
  // reader does not know included).
  Time SignedAt;
  Bytes Signature;
};

// Every member a string, in table order.
std::string EncodeEnrollRequest(const EnrollRequest& r);
// Reads a request (the Gateway's side). Fails with the reader's error or a
// json::TypeError / base64 error; with several bad members, the first of
// device ID, key, key type, key source, fallback reason, name, host name,
// OS type and OS version is named.
Result<EnrollRequest> DecodeEnrollRequest(std::string_view body);
// The same from a parsed body: an object, or null for an empty request.
Result<EnrollRequest> EnrollRequestFrom(const json::Value& body);

// How far "signed_at" may lie from the Gateway's clock either way.
inline constexpr std::int64_t kEnrollSignatureWindowSeconds = 300;
// The proof of possession does not check out (matched by identity; the text
// says why).
inline constexpr Code ErrEnrollSignature{"enrollment signature invalid"};

// Sets SignedAt to `now` and Signature to `sign` over the request's signing
// text. Fails with sign's error, or for a time outside years 0..9999.
Result<void> SignEnrollRequest(EnrollRequest& r, const Time& now,
                               const std::function<Result<Bytes>(std::span<const std::uint8_t>)>& sign);
// True when the body carries a "signature" member (of any type): a body
// without one comes from a client that does not sign.
bool EnrollRequestSigned(const json::Value& body);
// Checks a signed body as received: "signature" must be an Ed25519 signature
// by its "public_key" ("key_type" "ed25519") over the canonical text of the
// body without "signature", and "signed_at" within the window around `now`.
// Every failure matches ErrEnrollSignature.
Result<void> VerifyEnrollSignature(const json::Value& body, const Time& now);

// The value of "code" in the answer of a Gateway that refuses every request.
inline constexpr std::string_view EnrollCodeSystemFrozen = "system_frozen";

// The answer: on 200 the device's state, on a refusal the failure members.
struct EnrollAnswer {
  std::string DeviceID;
  bool Approved = false;
  std::string VerificationCode;
  std::optional<Time> ExpiresAt;
  // "message": what the Gateway says about the state, when it has something
  // to say (a pending device given no code); left out when empty.
  std::string Message;
  // Failure members.
  std::string Error;
  std::string Code;   // "system_frozen"
  std::string State;  // the frozen state, when given
  // "signin_url": where the device's owner signs in and confirms it
  // themselves, while it is pending on a Gateway that offers it.
  std::string SigninURL;
};

// The client's reading, which never fails: a body that is no JSON object
// reads as an empty answer; member names match exactly; a member of another
// type counts as absent; "approved" is true only for the JSON true;
// "expires_at" counts only when it is an RFC 3339 time.
EnrollAnswer DecodeEnrollAnswer(std::string_view body);
EnrollAnswer EnrollAnswerFrom(const json::Object& answer);
// Members in name order; empty texts and an absent time are left out, and
// "approved" is written with a device ID (a refusal has neither). Fails only
// for a time outside years 0..9999.
Result<std::string> EncodeEnrollAnswer(const EnrollAnswer& r);

// ---- failure answers ----

// "error" member of any failure answer.
struct ErrorBody {
  std::string Error;
};

// Body of a 426 answer.
struct MinVersionBody {
  std::string MinVersion;
  std::string Error;  // left out when empty; not read by the client
};

Result<ErrorBody> DecodeErrorBody(std::string_view body);
Result<ErrorBody> ErrorBodyFrom(const json::Value& v);
std::string EncodeErrorBody(const ErrorBody& r);

Result<MinVersionBody> DecodeMinVersionBody(std::string_view body);
Result<MinVersionBody> MinVersionBodyFrom(const json::Value& v);
// Members in name order.
std::string EncodeMinVersionBody(const MinVersionBody& r);

}  // namespace zel::protocol
