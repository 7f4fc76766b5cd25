#pragma once
// The Gateway's storage, behind a small interface so that more than one
// engine can hold it (SQLite embedded; a server database for several
// Gateways). Everything the Gateway knows lives here: devices, certificate
// requests and their decisions, issued certificates, servers, the audit
// trail and the ephemeral keys already seen.
//
// All work happens inside a transaction. Write transactions are serialised
// against every other writer (other threads and other processes on the same
// state), so a read inside one followed by a write cannot race: that is what
// makes a decision happen exactly once.
//
// Behind this interface every engine shares one implementation (sql_tx.h):
// each row is described once as a list of columns (schema.h), and the SQL,
// the binding and the reading for SQLite and PostgreSQL are made from it.
//
// Adding a table:
//   1. the record here, and an interface for its operations that Tx inherits;
//   2. its description in schema.h (Col<&Record::member>("column", flags));
//   3. one migration at the end of the list in schema.cpp, with the type
//      words {int}, {blob}, {key}, {id}, {ordered} for what differs by engine;
//   4. the operations in sql_tx.cpp from Select/Insert/Upsert/Update of the
//      description, and their statements in Statements;
//   5. cases in tests/server/store/store_suite_test.cpp (both engines).
// Schema.BothEnginesHoldTheSameTablesAndTheyMatchTheDescriptions then fails
// until the description and the migration agree.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "server/store/notices.h"

namespace zel::server::store {

// A device's state, and a request's. An undecided request is kPending
// however far its approvals have gone; the wire tells more (see
// approval::WireStatus).
enum class DeviceStatus { kPending, kApproved, kRevoked };
enum class RequestStatus { kPending, kApproved, kDenied, kExpired, kWithdrawn };

// The words a status is stored as ("pending", "approved", "revoked",
// "denied", "expired", "withdrawn"): the one mapping between them, both ways. A word that
// is none of them reads as nullopt.
std::string_view StatusWord(DeviceStatus s);
std::string_view StatusWord(RequestStatus s);
std::optional<DeviceStatus> DeviceStatusFromWord(std::string_view word);
std::optional<RequestStatus> RequestStatusFromWord(std::string_view word);

struct Device {
  std::string id;  // lower-case hex SHA-256 of public_key
  Bytes public_key;
  std::string key_type, key_source, fallback_reason;
  std::string name, hostname, os_type, os_version;
  DeviceStatus status = DeviceStatus::kPending;
  std::string code;  // verification code while pending, else empty
  Time code_expires;
  Time enrolled_at;  // last registration
  Time decided_at;   // approval or revocation
  std::string decided_by;
  std::string address;  // where it last registered from
  // The person the device belongs to, a known person's name, set when it
  // is approved (empty only for devices approved before owners were
  // required): nobody approves a request made from their own device.
  std::string owner;
  // The network `address` is in (net::NetworkOf: its /24 or /64), by which
  // devices waiting for approval are counted; empty for devices that last
  // registered before it was kept.
  std::string network;
  // Hex SHA-256 of the secret token of the device's sign-in link, while
  // one may confirm it; empty: none.
  std::string signin_digest;
};

// A certificate request and, once decided, its decision and certificate.
struct Request {
  std::string id;
  std::string device_id;
  std::string target_user, target_host;
  Bytes public_key;  // the ephemeral key to certify
  RequestStatus status = RequestStatus::kPending;
  std::string message;  // shown to the requester (a denial's reason)
  Time created_at;
  Time expires_at;  // an undecided request expires then
  Time decided_at;
  std::string decided_by;
  std::string address;  // the requester's address
  // Bumped by every change; a cached answer about the request is good while
  // the version it was made for is current.
  std::int64_t version = 0;
  // The issued certificate (approved requests only).
  std::int64_t serial = 0;
  Bytes certificate;
  Time valid_after, valid_before;
  // The policy rule that applied when the request came in, as it stood
  // then: a later change of the configuration does not move the goalposts
  // of a request already made.
  std::string rule;
  std::string reason;                 // the requester's reason (may be empty)
  std::int64_t approvals_needed = 1;  // distinct approvers
  std::int64_t approvals = 0;         // approvals so far
  std::vector<std::string> groups;    // an approver is in one of them; empty: anyone
  std::string escalate_to;            // the group that may approve once escalated
  std::string approve_with;           // "passkey": each approval needs one; else the session suffices
  Time escalate_at;                   // zero: no escalation (or done)
  Time escalated_at;                  // zero: not escalated
  std::int64_t validity_seconds = 0;  // of the certificate; 0: the default
  // The host as the requester spelled it (target_host is the server's
  // canonical name), and the principal the certificate names once issued.
  std::string asked_host;
  std::string principal;
  // The reuse window the approval opened or was covered by, as it stood
  // when the request was decided: when it ends, how many more requests it
  // covered then, and the request whose approval opened it. Zero and
  // empty: none.
  Time reuse_until;
  std::int64_t reuse_remaining = 0;
  std::string reuse_first;
};

// One approval of a request by one approver.
struct Approval {
  std::string request_id;
  std::string approver;
  Time at;
};

// One issued certificate, kept apart from its request so that serials stay
// unique and each request has at most one.
struct IssuedCert {
  std::int64_t serial = 0;
  std::string request_id;  // also the certificate's key ID
  std::string principal;
  Time valid_after, valid_before;
  Time issued_at;
};

// A host devices may reach, known by one canonical name (lower case, no
// trailing dot) and any number of aliases: each alias names one server and
// is never another server's name.
struct Server {
  std::string name;
  std::vector<std::int64_t> ports;
  std::vector<std::string> aliases{};  // sorted, no repeats
};

struct AuditEvent {
  std::int64_t id = 0;  // assigned by the store, increasing
  Time at;
  std::string action;   // "device.enrolled", "request.approved", ...
  std::string actor;    // "device:<id prefix>", "admin:<user>", "gateway"
  std::string address;  // peer address, or "local" for admin commands
  std::string subject;  // the device, request or server concerned
  json::Object details;
};

// A person the Gateway knows: one who approves requests through the web
// pages, or (approves false) one who only owns devices. Names are stored in
// lower case, so one person has one name. The password is kept only as its
// Argon2id hash string (empty for a person who does not approve); the TOTP
// secret, when set, only sealed with the state's secret key.
struct Approver {
  std::string name;
  std::string password_hash;
  std::vector<std::string> groups;  // sorted, no repeats
  Bytes totp_sealed;                // empty: no second factor
  // The last time step whose code was accepted: a code is good once.
  std::int64_t totp_last_step = 0;
  Time created_at;
  bool approves = true;  // false: a person who owns devices and decides nothing
};

// A signed-in browser. The cookie holds a random token; only its SHA-256
// (hex) is kept, so a copy of the database signs nobody in.
struct WebSession {
  std::string id;  // hex SHA-256 of the token
  std::string approver;
  std::string address;  // where it signed in from
  Time created_at;
  Time last_seen;
  std::string provider{};  // the identity provider it signed in through; empty: a local account
  std::string factor{};    // "password", "password+totp", "oidc", "passkey"
  Time expires_at{};       // a hard end of its own (zero: none but idle and max age)
};

// A person as an identity provider knows them, linked to the person row
// (approvers) their first sign-in made. One row per (issuer, subject): a
// provider's name or e-mail for someone is never what finds them.
struct Identity {
  std::string issuer, subject;
  std::string provider;  // the configured provider's name
  std::string person;    // -> approvers(name)
  std::string display_name, email;
  std::vector<std::string> groups;  // as the provider gave them at the last sign-in
  Time created_at, last_login;
};

// A sign-in through a provider begun and not yet come back: the secrets
// its callback needs, under the SHA-256 of its state. Taken once.
struct OidcLogin {
  std::string state_digest;  // hex SHA-256 of the state
  std::string provider;
  std::string nonce, code_verifier;
  std::string next;  // the local page to return to
  Time created_at, expires_at;
};

// A notice waiting to be sent by a running server: the admin commands are
// processes of their own and leave what they decide here.
struct Outgoing {
  std::int64_t id = 0;  // set by the store, in order of adding
  std::string event;
  std::string subject;  // the request or device concerned
  std::string body;     // the JSON body as it is to be sent
  Time at;
};

struct RequestFilter {
  bool pending_only = false;
  std::size_t limit = 1000;  // newest first
};

// What a history of events asks for (the approvers' history page).
struct HistoryFilter {
  Time since{};                              // events at or after
  std::vector<std::string> actions{};        // any of these actions; empty: every action
  std::string target_user{}, target_host{};  // exact match when not empty
  std::string actor{};                       // the whole actor ("approver:bob") or its name after the colon
  std::size_t limit = 200;                   // newest first
};

// One event of a history with what it was about.
struct HistoryEntry {
  AuditEvent event;
  // From the event's details (target_user, target_host, device_id) when
  // there, else from the request its subject names; for device actions
  // device_id is the subject.
  std::string target_user, target_host, device_id;
};

// The operations of one transaction, one small interface per group of
// tables, so that a subsystem can take only the part it uses. Reads inside
// a write transaction see the transaction's own writes and are protected
// from other writers until it ends. An operation that fails may spoil the
// transaction for the ones after it (a server database aborts it): return
// its error.

class DeviceTable {
 public:
  virtual ~DeviceTable() = default;
  virtual Result<std::optional<Device>> GetDevice(std::string_view id) = 0;
  // The pending device holding this verification code.
  virtual Result<std::optional<Device>> FindDeviceByCode(std::string_view code) = 0;
  // The pending device whose sign-in link has this digest (never for "").
  virtual Result<std::optional<Device>> FindDeviceBySigninDigest(std::string_view digest) = 0;
  // Devices whose ID starts with `prefix` (at most `limit`).
  virtual Result<std::vector<Device>> FindDevicesByPrefix(std::string_view prefix, std::size_t limit) = 0;
  virtual Result<std::vector<Device>> ListDevices() = 0;
  // Inserts the device, or replaces the one with the same ID.
  virtual Result<void> PutDevice(const Device& d) = 0;
  // The devices of these IDs that exist, by ID (a long list is read in
  // parts).
  virtual Result<std::vector<Device>> GetDevices(std::span<const std::string> ids) = 0;
  // Pending devices whose code is still valid at `now`, newest registration
  // first, at most `limit`.
  virtual Result<std::vector<Device>> ListWaitingDevices(const Time& now, std::size_t limit) = 0;
  // How many pending devices have a code still valid at `now`: all of them,
  // or those of one network (Device::network) when `network` is not empty.
  virtual Result<std::int64_t> CountWaitingDevices(const Time& now, std::string_view network) = 0;
  // Deletes pending devices whose code ran out before `before` and that no
  // request names; returns how many.
  virtual Result<std::int64_t> DeleteExpiredPendingDevices(const Time& before) = 0;
};

class RequestTable {
 public:
  virtual ~RequestTable() = default;
  virtual Result<std::optional<Request>> GetRequest(std::string_view id) = 0;
  virtual Result<void> InsertRequest(const Request& r) = 0;
  // Replaces the request with the same ID and bumps its version (the
  // version in `r` is ignored).
  virtual Result<void> UpdateRequest(const Request& r) = 0;
  virtual Result<std::vector<Request>> ListRequests(const RequestFilter& f) = 0;
  // How many requests there are in each status (statuses with none left
  // out), by status word.
  virtual Result<std::vector<std::pair<RequestStatus, std::int64_t>>> CountRequests() = 0;
  // IDs of pending requests whose expiry or escalation is at or before
  // `now`.
  virtual Result<std::vector<std::string>> DuePendingRequests(const Time& now) = 0;
};

class ApprovalTable {
 public:
  virtual ~ApprovalTable() = default;
  // Records an approval; fails with ErrConflict when this approver has
  // already approved this request.
  virtual Result<void> AddApproval(const Approval& a) = 0;
  // A request's approvals, oldest first.
  virtual Result<std::vector<Approval>> ListApprovals(std::string_view request_id) = 0;
  // Removes every approval by `approver` of a request still pending;
  // returns those requests' IDs.
  virtual Result<std::vector<std::string>> RemoveOpenApprovalsOf(std::string_view approver) = 0;
};

class KeyTable {
 public:
  virtual ~KeyTable() = default;
  // Records that an ephemeral key (its digest) was used; false when it had
  // been recorded before, in which case nothing changes.
  virtual Result<bool> RememberKey(std::span<const std::uint8_t> digest, const Time& at) = 0;
};

class CertificateTable {
 public:
  virtual ~CertificateTable() = default;
  // A serial no certificate here has, drawn at random (store/serial.h):
  // unlike a counter, it does not start over when an old backup is
  // restored.
  virtual Result<std::int64_t> NextSerial() = 0;
  // Fails when the serial or the request already has a certificate.
  virtual Result<void> InsertCertificate(const IssuedCert& c) = 0;
  virtual Result<std::optional<IssuedCert>> GetCertificate(std::int64_t serial) = 0;
};

class ServerTable {
 public:
  virtual ~ServerTable() = default;
  virtual Result<std::vector<Server>> ListServers() = 0;
  // The server whose name or one of whose aliases is `name` (compared as
  // stored: callers give the canonical form).
  virtual Result<std::optional<Server>> FindServer(std::string_view name) = 0;
  // Inserts the server, or replaces the one with the same name (aliases
  // included). An alias another server holds fails with ErrConflict and may
  // spoil the transaction: check with FindServer first.
  virtual Result<void> PutServer(const Server& s) = 0;
  // Removes the server with its aliases; false when there was no such server.
  virtual Result<bool> RemoveServer(std::string_view name) = 0;
};

class ApproverTable {
 public:
  virtual ~ApproverTable() = default;
  virtual Result<std::optional<Approver>> GetApprover(std::string_view name) = 0;
  // Every approver, by name.
  virtual Result<std::vector<Approver>> ListApprovers() = 0;
  // Inserts the approver, or replaces the one with the same name (groups
  // included).
  virtual Result<void> PutApprover(const Approver& a) = 0;
  // Removes the person with their groups and web sessions; false when
  // there was no such person.
  virtual Result<bool> RemoveApprover(std::string_view name) = 0;
};

class WebSessionTable {
 public:
  virtual ~WebSessionTable() = default;
  virtual Result<void> InsertWebSession(const WebSession& s) = 0;
  virtual Result<std::optional<WebSession>> GetWebSession(std::string_view id) = 0;
  virtual Result<void> TouchWebSession(std::string_view id, const Time& last_seen) = 0;
  virtual Result<void> DeleteWebSession(std::string_view id) = 0;
  // Ends every session of one approver (a new password signs them out).
  virtual Result<void> DeleteWebSessionsOf(std::string_view approver) = 0;
  // Ends sessions last seen before `idle_since` or made before
  // `created_since`; returns how many.
  virtual Result<std::int64_t> DeleteStaleWebSessions(const Time& idle_since, const Time& created_since) = 0;
  // Ends sessions whose own end is at or before `now`; returns how many.
  virtual Result<std::int64_t> DeleteEndedWebSessions(const Time& now) = 0;
};

class IdentityTable {
 public:
  virtual ~IdentityTable() = default;
  virtual Result<std::optional<Identity>> GetIdentity(std::string_view issuer, std::string_view subject) = 0;
  // The identities linked to one person, by issuer and subject.
  virtual Result<std::vector<Identity>> IdentitiesOf(std::string_view person) = 0;
  // Inserts the identity, or replaces the one with the same issuer and subject.
  virtual Result<void> PutIdentity(const Identity& i) = 0;

  virtual Result<void> InsertOidcLogin(const OidcLogin& l) = 0;
  // Deletes and returns the sign-in under this digest (at most once, however
  // many take it at the same time).
  virtual Result<std::optional<OidcLogin>> TakeOidcLogin(std::string_view state_digest) = 0;
  // Deletes the sign-ins that expired at or before `now`; how many.
  virtual Result<std::int64_t> DeleteExpiredOidcLogins(const Time& now) = 0;
};

class AuditTable {
 public:
  virtual ~AuditTable() = default;
  virtual Result<void> AppendAudit(const AuditEvent& e) = 0;
  // Events at or after `since`, oldest first, at most `limit`.
  virtual Result<std::vector<AuditEvent>> ListAudit(const Time& since, std::size_t limit) = 0;
  // How many events of this action there are at or after `since`.
  virtual Result<std::int64_t> CountAudit(std::string_view action, const Time& since) = 0;
  // The events the filter lets through, newest first, at most its limit
  // (and at most 64 actions in it).
  virtual Result<std::vector<HistoryEntry>> ListHistory(const HistoryFilter& f) = 0;
};

class OutgoingTable {
 public:
  virtual ~OutgoingTable() = default;
  // Notices left for a server to send; TakeOutgoing removes and returns the
  // oldest `limit`, each to exactly one taker however many servers ask.
  virtual Result<void> AddOutgoing(const Outgoing& o) = 0;
  virtual Result<std::vector<Outgoing>> TakeOutgoing(std::size_t limit) = 0;
};

// ---- revocation: revoked certificates, locks, the hosts' fetches ----

// A certificate taken back before its time. Its serial goes on the
// revocation list the hosts' sshd reads until the certificate expires.
struct CertificateRevocation {
  std::int64_t serial = 0;
  Time revoked_at;
  std::string reason;
  std::string by;  // the actor
};

// A certificate still within its validity and not revoked, with what it
// was issued for: the requesting device, its owner, the target.
struct LiveCertificate {
  std::int64_t serial = 0;
  std::string request_id;
  std::string device_id, owner;
  std::string target_user, target_host;  // target_host as requested
  Time valid_before;
};

// A lock on a person (a device's owner), a device or a host: while it is in
// force no request for it is made or approved.
struct Lock {
  std::int64_t id = 0;  // assigned by the store, increasing
  std::string kind;     // "user", "device", "host"
  std::string name;     // lower case (a device's whole ID, a canonical host name)
  std::string reason;
  std::string by;
  Time created_at;
  Time until;  // zero: until lifted
  Time lifted_at;
  std::string lifted_by;
};

// A host's last fetch of the revocation list.
struct KrlFetch {
  std::string host;  // canonical
  Time at;
  std::string address;
  std::int64_t version = 0;
};

class RevocationTable {
 public:
  virtual ~RevocationTable() = default;
  // Issued certificates whose validity ends after `now`, not revoked, by
  // serial.
  virtual Result<std::vector<LiveCertificate>> ListLiveCertificates(const Time& now) = 0;
  // False when the certificate was revoked already (nothing changes).
  virtual Result<bool> RevokeCertificate(const CertificateRevocation& r) = 0;
  // The serials of revoked certificates whose validity ends after `now`,
  // in order.
  virtual Result<std::vector<std::int64_t>> RevokedSerials(const Time& now) = 0;
  // The revocation list's version: bumped by every change, read.
  virtual Result<std::int64_t> BumpKrlVersion() = 0;
  virtual Result<std::int64_t> KrlVersion() = 0;
  // Keeps a host's fetch in place of its last one.
  virtual Result<void> RecordKrlFetch(const KrlFetch& f) = 0;
  // Every host's last fetch, by host.
  virtual Result<std::vector<KrlFetch>> ListKrlFetches() = 0;
};

class LockTable {
 public:
  virtual ~LockTable() = default;
  virtual Result<void> AddLock(const Lock& l) = 0;
  // The locks in force at `now` (not lifted, not past their until), oldest
  // first.
  virtual Result<std::vector<Lock>> ListLocks(const Time& now) = 0;
  // Lifts the locks of this kind and name in force at `now`; returns how
  // many.
  virtual Result<std::int64_t> LiftLocks(std::string_view kind, std::string_view name, const Time& now,
                                         std::string_view by) = 0;
};

// A reuse window: the approval of request `request_id` covers further
// requests from its device for its login on its host until `until`, up to
// `max_uses` requests in all (the approved one included).
struct Grant {
  std::string request_id;                           // the approved request that opened it
  std::string device_id, target_user, target_host;  // target_host canonical
  std::string rule;
  Time opened_at, until;
  std::int64_t max_uses = 0;
  std::int64_t used = 0;  // requests covered so far, the approved one included
  Time ended_at;          // zero: not ended early
  std::string ended_by;
};

class GrantTable {
 public:
  virtual ~GrantTable() = default;
  // Inserts the window, or replaces the one opened by the same request.
  virtual Result<void> PutGrant(const Grant& g) = 0;
  virtual Result<std::optional<Grant>> GetGrant(std::string_view request_id) = 0;
  // The newest window in force at `now` (not ended, before its until, not
  // used up) for this device, login and canonical host.
  virtual Result<std::optional<Grant>> FindLiveGrant(std::string_view device_id, std::string_view target_user,
                                                     std::string_view target_host, const Time& now) = 0;
  // Every window in force at `now`, newest first.
  virtual Result<std::vector<Grant>> ListLiveGrants(const Time& now) = 0;
};

// ---- passkeys ----

// A passkey (WebAuthn credential) an approver registered: its COSE public
// key and the signature counter its last assertion gave.
struct Passkey {
  Bytes credential_id;
  std::string approver;
  Bytes public_key;  // COSE_Key
  std::int64_t algorithm = 0;
  std::int64_t sign_count = 0;
  std::string name;  // the approver's label for it
  Time created_at;
  Time last_used;  // zero: never
};

// A challenge handed to a browser, kept as its digest until it is used
// once or runs out.
struct WebAuthnChallenge {
  std::string digest;    // hex SHA-256 of the challenge
  std::string approver;  // empty for a sign-in, where nobody is known yet
  std::string purpose;   // "register", "login" or "approve:<request id>"
  std::string session;   // the web session it was made for; empty for a sign-in
  Time expires_at;
};

class PasskeyTable {
 public:
  virtual ~PasskeyTable() = default;
  // Fails with ErrConflict when the credential ID is registered already.
  virtual Result<void> AddPasskey(const Passkey& p) = 0;
  virtual Result<std::optional<Passkey>> GetPasskey(std::span<const std::uint8_t> credential_id) = 0;
  // One approver's passkeys, oldest first.
  virtual Result<std::vector<Passkey>> ListPasskeys(std::string_view approver) = 0;
  // The new counter and time of use after an assertion.
  virtual Result<void> TouchPasskey(std::span<const std::uint8_t> credential_id, std::int64_t sign_count,
                                    const Time& used) = 0;
  // False when the approver has no passkey of that ID.
  virtual Result<bool> RemovePasskey(std::string_view approver, std::span<const std::uint8_t> credential_id) = 0;
  virtual Result<void> AddChallenge(const WebAuthnChallenge& c) = 0;
  // Removes and returns the challenge of this digest: each is taken once,
  // expired or not (the caller checks its time).
  virtual Result<std::optional<WebAuthnChallenge>> TakeChallenge(std::string_view digest) = 0;
  // Deletes challenges that ran out before `now`; how many.
  virtual Result<std::int64_t> DeleteExpiredChallenges(const Time& now) = 0;
  // How many challenges of this purpose are still good at `now`.
  virtual Result<std::int64_t> CountChallenges(std::string_view purpose, const Time& now) = 0;
};

// ---- the audit trail's chain (store/audit_chain.h uses these) ----

// An audit event as stored, every column as the engine holds it (details
// as their text), for hashing and export: an edit of any column shows.
struct StoredAudit {
  std::int64_t id = 0;
  std::int64_t at = 0;  // nanoseconds since the epoch
  std::string action, actor, address, subject, details;
  std::string target_user, target_host, device_id;
};

// One sealed id: the event's link, or a gap (an insert that was rolled
// back, so no event will ever hold the id).
struct AuditLink {
  std::int64_t id = 0;
  std::string link;  // lower-case hex SHA-256
  bool gap = false;
};

// The sealer's one row: how far the chain goes, and an id missing below a
// committed one since `waiting_since` (every id below `waiting_below` was
// handed out before then).
struct AuditSeal {
  std::string name = "head";
  std::int64_t sealed_id = 0;
  std::string link;
  std::int64_t waiting_below = 0;
  Time waiting_since;
  std::int64_t checkpoint_id = 0;  // the last checkpoint's sealed id
  Time checkpoint_at;
};

// The chain's head at `sealed_id`, signed.
struct AuditCheckpoint {
  std::int64_t id = 0;  // assigned by the store, increasing
  std::int64_t sealed_id = 0;
  std::string link;
  Time at;
  std::string signer;  // the signing key's ID
  Bytes signature;
};

class AuditChainTable {
 public:
  virtual ~AuditChainTable() = default;
  // The sealer's row; in a write transaction it is locked until commit, so
  // one sealer runs at a time while the writers of events never wait.
  virtual Result<AuditSeal> GetAuditSeal() = 0;
  virtual Result<void> PutAuditSeal(const AuditSeal& s) = 0;
  // Stored events and links with first <= id < end, by id, at most `limit`.
  virtual Result<std::vector<StoredAudit>> ListStoredAudit(std::int64_t first, std::int64_t end, std::size_t limit) = 0;
  virtual Result<std::vector<AuditLink>> ListAuditLinks(std::int64_t first, std::int64_t end) = 0;
  virtual Result<void> AddAuditLink(const AuditLink& l) = 0;
  // The highest id of an event and of a link (0: none).
  virtual Result<std::int64_t> LastAuditID() = 0;
  virtual Result<std::int64_t> LastAuditLinkID() = 0;
  virtual Result<void> AddAuditCheckpoint(const AuditCheckpoint& c) = 0;
  // Every checkpoint, by sealed id.
  virtual Result<std::vector<AuditCheckpoint>> ListAuditCheckpoints() = 0;
};

// ---- push subscriptions ----

// A browser an approver turned notifications on in: where its push service
// takes messages for it (a capability, kept like a secret) and the keys
// messages are encrypted to.
struct PushSubscription {
  std::string id;  // hex SHA-256 of the endpoint
  std::string approver;
  std::string endpoint;
  Bytes p256dh;  // the browser's P-256 point
  Bytes auth;    // its 16-byte auth secret
  Time created_at;
  Time last_ok;            // the last message its push service took; zero: none yet
  std::string user_agent;  // shortened, for the approver to tell devices apart
};

class PushTable {
 public:
  virtual ~PushTable() = default;
  // Adds it, or replaces the row of the same endpoint (a browser that
  // subscribes again, perhaps signed in as someone else).
  virtual Result<void> PutPushSubscription(const PushSubscription& s) = 0;
  // One approver's subscriptions, oldest first.
  virtual Result<std::vector<PushSubscription>> ListPushSubscriptions(std::string_view approver) = 0;
  // The approver's subscription of that ID; false when there is none.
  virtual Result<bool> RemovePushSubscription(std::string_view approver, std::string_view id) = 0;
  // Whoever's it is (its push service said it is gone); false when none.
  virtual Result<bool> DeletePushSubscription(std::string_view id) = 0;
  virtual Result<void> TouchPushSubscription(std::string_view id, const Time& ok) = 0;
};

// Every table in one transaction.
class Tx : public DeviceTable,
           public RequestTable,
           public ApprovalTable,
           public KeyTable,
           public CertificateTable,
           public ServerTable,
           public ApproverTable,
           public WebSessionTable,
           public AuditTable,
           public OutgoingTable,
           public RevocationTable,
           public LockTable,
           public GrantTable,
           public IdentityTable,
           public PasskeyTable,
           public AuditChainTable,
           public PushTable {};

class Store {
 public:
  virtual ~Store() = default;
  using Work = std::function<Result<void>(Tx&)>;
  // Runs `work` in one write transaction: committed when it succeeds, rolled
  // back when it fails (its error is returned as it is). Writers of the same
  // rows wait (up to the engine's busy limit) for each other; a request's
  // decision is taken once.
  virtual Result<void> Write(const Work& work) = 0;
  // Runs `work` in a read-only transaction: one consistent view, writers not
  // blocked.
  virtual Result<void> Read(const Work& work) = 0;
  // Whether the database answers now: an empty read, bounded like any
  // other.
  virtual Result<void> Ping() {
    return Read([](Tx&) -> Result<void> { return {}; });
  }
  // Tells `tell` the ID of every request whose row a committed write
  // changed (UpdateRequest: a decision, an approval, a withdrawal, an
  // expiry, a certificate attached), whichever process wrote it where the
  // engine can hear other processes, only this store's own writes where it
  // cannot (SQLite). A request changed by the transaction that inserted it
  // is not told: nobody can have known of it. Called after the commit, from
  // the writing thread or the engine's own, never inside the caller's
  // transaction. An empty ID: any request may have changed unheard (the
  // engine lost touch with the database for a while), so nothing known
  // about an undecided request still holds. Until the subscription ends.
  virtual Subscription OnRequestChanged(RequestChanged tell) = 0;

  // How long a write transaction can stay open at most, from its first
  // statement to its end: an id handed out longer ago and still missing
  // was rolled back. Zero where writers commit in the order of their ids.
  virtual std::chrono::nanoseconds TransactionBound() const { return {}; }
};

// A storage failure that is the engine's, not the caller's (I/O, a locked
// database past the busy limit, a broken schema).
struct StorageError {
  std::string text;
  std::string Text() const { return text; }
};

// A write that would break a uniqueness rule (a second certificate for one
// request, a serial used twice).
inline constexpr Code ErrConflict{"already exists"};

}  // namespace zel::server::store
