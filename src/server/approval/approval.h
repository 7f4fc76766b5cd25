#pragma once
// Devices and certificate requests, and every decision about them. Each
// operation is one store transaction: the row is read and changed inside it,
// so two deciders (threads, processes, Gateways) cannot both decide, and a
// decided request never changes again. An approved request gets its
// certificate in the same transaction, exactly once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/messages.h"
#include "server/store/store.h"

namespace zel::server::approval {

// Request statuses on the wire.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kExpired = "expired";

// Why an operation refused; the API turns each into a status code.
inline constexpr Code ErrUnknownDevice{"device not registered"};
inline constexpr Code ErrDeviceNotApproved{"device not approved"};
inline constexpr Code ErrDeviceRevoked{"device revoked"};
inline constexpr Code ErrBadSignature{"invalid device signature"};
inline constexpr Code ErrInvalid{"invalid request"};
inline constexpr Code ErrReplayed{"request replayed"};
inline constexpr Code ErrNotFound{"not found"};
inline constexpr Code ErrDecided{"already decided"};
inline constexpr Code ErrExpired{"expired"};

// What a certificate says; the issuer encodes and signs it.
struct CertSpec {
  Bytes public_key;  // raw Ed25519 key being certified
  std::uint64_t serial = 0;
  std::string key_id;
  std::vector<std::string> principals;
  Time valid_after, valid_before;
  std::vector<std::string> extensions;
  std::string source_address;  // critical option when not empty
};

// Makes OpenSSH user certificates (the OpenSSH wire encoding).
class CertIssuer {
 public:
  virtual ~CertIssuer() = default;
  virtual Result<Bytes> Issue(const CertSpec& spec) = 0;
};

struct Settings {
  std::chrono::seconds code_ttl{600};
  std::chrono::seconds pending_timeout{300};
  std::chrono::seconds clock_skew{120};
  std::chrono::seconds validity{300};
  std::chrono::seconds backdate{60};
  std::vector<std::string> extensions{"permit-pty"};
  bool pin_source_address = false;
};

// Who acts, for the audit trail: "admin:alice" from "local", or
// "device:<id prefix>" from a peer address.
struct Actor {
  std::string who;
  std::string address;
};
Actor DeviceActor(std::string_view device_id, std::string_view address);

// A device's registration as it arrives.
struct Enrollment {
  std::string device_id;
  Bytes public_key;
  std::string key_type, key_source, fallback_reason;
  std::string name, hostname, os_type, os_version;
};

struct EnrollResult {
  store::Device device;
  bool approved = false;
  std::string code;  // while pending
  Time code_expires;
};

using Clock = std::function<Time()>;

class Service {
 public:
  // The store and the issuer outlive the service.
  Service(store::Store& store, CertIssuer& issuer, Settings settings, Clock clock = Time::Now);

  // Registers a device (or registers it again). A new or still pending
  // device gets a fresh verification code; a revoked one is refused.
  Result<EnrollResult> Enroll(const Enrollment& e, const std::string& address);
  // Approves a pending device named by its verification code (while the
  // code is valid), its ID, or an unambiguous ID prefix of 8 or more digits.
  Result<store::Device> ApproveDevice(std::string_view code_or_id, const Actor& actor);
  // Revokes a device; its pending requests are denied with it.
  Result<store::Device> RevokeDevice(std::string_view id, const Actor& actor);
  Result<std::vector<store::Device>> Devices();

  // Checks a certificate request as it arrives and records it as pending.
  // `admit`, when given, is asked once the device and its signature have
  // passed (a rate limit that strangers cannot spend for a device); its
  // refusal is returned as it is.
  Result<store::Request> CreateRequest(const protocol::CertRequestMsg& msg, const std::string& address,
                                       const std::function<Result<void>(const store::Device&)>& admit = nullptr);
  // The request as it stands now; an undecided request past its time is
  // expired on the way.
  Result<store::Request> GetRequest(std::string_view id);
  Result<std::vector<store::Request>> Requests(bool pending_only);
  // Decisions: final, each taken at most once. Approving issues the
  // certificate. Refused with ErrDecided for a decided request, ErrExpired
  // for one that ran out of time.
  Result<store::Request> Approve(std::string_view id, const Actor& actor);
  Result<store::Request> Deny(std::string_view id, std::string_view reason, const Actor& actor);
  // Expires every undecided request past its time; returns their IDs.
  Result<std::vector<std::string>> ExpireDue();

  // The servers a device may reach (every server, for an approved device).
  Result<std::vector<store::Server>> ServersFor(std::string_view device_id);
  Result<std::vector<store::Server>> Servers();
  Result<void> AddServer(const store::Server& s, const Actor& actor);
  Result<void> RemoveServer(std::string_view name, const Actor& actor);

  Result<std::vector<store::AuditEvent>> Audit(const Time& since, std::size_t limit);

  const Settings& settings() const { return settings_; }

 private:
  store::AuditEvent Event(std::string action, const Actor& actor, std::string subject, json::Object details) const;
  // Expires `r` inside the transaction when it is due; true when it did.
  Result<bool> expireIfDue(store::Tx& tx, store::Request& r, const Time& now, const Actor& actor);
  Result<store::Device> findDevice(store::Tx& tx, std::string_view code_or_id, const Time& now);

  store::Store& store_;
  CertIssuer& issuer_;
  Settings settings_;
  Clock clock_;
};

// Checks used at the edge too.
bool ValidUserName(std::string_view u);
bool ValidHostName(std::string_view h);
// Control characters dropped, cut at `max` bytes (on a character boundary):
// texts from devices are shown on an administrator's terminal.
std::string CleanText(std::string_view s, std::size_t max = 255);

}  // namespace zel::server::approval
