#pragma once
// Devices and certificate requests, and every decision about them. Each
// operation is one store transaction: the row is read and changed inside it,
// so two deciders (threads, processes, Gateways) cannot both decide.
//
// THE LIFE OF A REQUEST
//
// A request is stored in one of five states (store::RequestStatus): pending,
// approved, denied, expired, withdrawn. A pending one is "open" and reads on the wire
// (WireStatus) as pending, signing (an approval recorded, more needed) or
// escalated (its escalation group may now decide too):
//
//   (new)     --CreateRequest----------------------------> pending
//   (new)     --CreateRequest, auto-approving rule-------> approved
//   (new)     --CreateRequest, inside a reuse window-----> approved
//   pending   --Approve, more needed---------------------> signing
//   signing   --Approve, more needed---------------------> signing
//   pending   --Sweep or GetRequest, escalate_at due-----> escalated
//   signing   --Sweep or GetRequest, escalate_at due-----> escalated
//   escalated --Approve, more needed---------------------> escalated
//   open      --Approve, the last one needed-------------> approved
//   open      --Deny; RevokeDevice of its device---------> denied
//   open      --Sweep or GetRequest, expires_at passed---> expired
//   open      --WithdrawRequest, by its own device--------> withdrawn
//
// Every decision (Approve, Deny) first moves the request on as Sweep would,
// in the same transaction; expiry is checked before escalation, so a request
// due for both expires. Approve counts distinct people only, and at each
// approval only those who may still approve: approvers who still exist,
// are in a group the rule wants, and neither own the device nor approved it.
// Under a rule with approve_with = "passkey" an approval also needs the
// approver's passkey assertion for a challenge made for that request and
// session (PasskeyOptions; passkeys.cpp), so a session alone approves
// nothing there.
//
// REUSE WINDOWS
//
// An approval (by people, not a policy) under a rule with reuse_seconds
// opens a window (store::Grant) for its device, login and canonical host:
// until it ends, and while fewer than reuse_max requests used it (the
// approved one counts), a further request from that device for that login
// on that host under the same rule is approved in the transaction that
// creates it, each with its own certificate, audited as request.covered
// naming the first request; requests of the burst that came while the
// first was waiting are covered when it is approved. A window is ended early by EndGrant, and by a
// lock on its device, owner or host; a revoked device or a login no longer
// granted stops it as it stops any request, because those checks come
// first.
//
// Invariants: approved, denied, expired and withdrawn are final; a decided request
// never changes again (a decision on it is ErrDecided or ErrExpired). A
// certificate is issued exactly once, inside the transaction of the
// approval that decides, and never for a request that is not approved.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "protocol/cancel.h"
#include "protocol/messages.h"
#include "protocol/ssh_cert.h"
#include "server/approval/errors.h"
#include "server/approval/lock.h"
#include "server/approval/settings.h"
#include "server/audit/audit.h"
#include "server/config/config.h"
#include "server/store/store.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::approval {

// What a certificate says; the issuer encodes and signs it.
using protocol::CertSpec;

// Makes OpenSSH user certificates (the OpenSSH wire encoding).
class CertIssuer {
 public:
  virtual ~CertIssuer() = default;
  virtual Result<Bytes> Issue(const CertSpec& spec) = 0;
  // The CA's public key (SSH wire encoding) the revocation list names;
  // empty when the issuer has none to give.
  virtual Bytes CAPublicKey() const { return {}; }
};

// The status word a poll answers for a request (protocol::Status*): an
// undecided one is "escalated" once escalated, "signing" once someone
// approved it, else "pending"; a decided one its decision.
std::string_view WireStatus(const store::Request& r);

// The host an approved request's certificate names in its principal
// ("login@HOST"), canonical; empty when it names the bare login (a Gateway
// that does not bind certificates to hosts).
std::string CertifiedHost(const store::Request& r);

// What logs and chat texts show of a request ID ("req_" and 8 digits):
// enough to tell requests apart, never enough to poll one, since whoever
// holds a whole ID can read its answer, certificate included.
std::string RequestIDPrefix(std::string_view id);

// The approval among `approvals` that `approver` (any spelling of the
// name) gave; null when they gave none.
const store::Approval* ApprovalBy(std::span<const store::Approval> approvals, std::string_view approver);

// A request's reason is kept up to this many bytes.
inline constexpr std::size_t kMaxReason = 500;

// Who acts, for the audit trail.
using audit::Actor;

// A device's registration as it arrives.
struct Enrollment {
  std::string device_id;
  Bytes public_key;
  std::string key_type, key_source, fallback_reason;
  std::string name, hostname, os_type, os_version;
  // The body the members above were read from, as received: its
  // "signature", when present, proves the sender holds the device key
  // (protocol::VerifyEnrollSignature). Null or unsigned: no proof.
  json::Value body;
};

struct EnrollResult {
  store::Device device;  // as stored after the enrolment
  bool approved = false;
  std::string code;  // while pending
  Time code_expires;
  // An unsigned enrolment of a known device: nothing was changed, no code is
  // given, and `note` says why.
  bool unchanged = false;
  std::string note;
  // The secret of the device's sign-in link, while pending on a Gateway
  // that offers one (Settings::sign_in); only its digest is stored.
  std::string signin_token;
};

using Clock = std::function<Time()>;

// What an approval under a rule that wants a passkey carries: the
// assertion the approver's browser made for the challenge of
// Service::PasskeyOptions, and the web session it was asked in.
struct PasskeyProof {
  webauthn::Assertion assertion;
  std::string session;  // the web session's ID (store::WebSession::id)
};

// What a browser needs to ask for such an assertion.
struct PasskeyChallenge {
  Bytes challenge;
  std::string rp_id;
  std::vector<Bytes> credentials;  // the approver's own passkeys' IDs
  std::chrono::seconds timeout{};
};
// How long a challenge for an approval may be answered.
inline constexpr std::chrono::seconds kApprovalChallengeLife{120};
// With sign_in "approve" a confirmation approves the device, so it comes
// from a session signed in this recently: a copied session cookie that is
// older confirms nothing.
inline constexpr std::chrono::seconds kFreshConfirm{600};

// Which decisions a history lists (newest first). A decision is approved,
// denied, expired or withdrawn (of a request) or device (a device approved,
// confirmed by its owner, revoked or a wrong code typed for it).
struct HistoryQuery {
  Time since;              // events at or after
  std::string user, host;  // the request's target, exact; empty: any
  std::string approver;    // the whole actor ("approver:bob") or its name; empty: any
  std::string decision;    // empty: any
  std::size_t limit = 200;
};
struct HistoryRow {
  store::AuditEvent event;
  std::string decision;            // as in HistoryQuery
  std::string user, host, device;  // what it was about, when known
};

// Something others are told about (webhooks), once it is committed.
struct Notice {
  // kNotice* below.
  std::string_view event;
  store::Request request;  // the request, as it stands after the event
  store::Device device;    // the device enrolling, or the requesting device
};
inline constexpr std::string_view kNoticeRequestCreated = "request.created";
// Approved, denied, expired or withdrawn.
inline constexpr std::string_view kNoticeRequestDecided = "request.decided";
inline constexpr std::string_view kNoticeRequestEscalated = "request.escalated";
inline constexpr std::string_view kNoticeDevicePending = "device.pending";

// Told about every notice; called on the deciding thread after the commit,
// so it must not block (queue the work).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Notify(const Notice& n) = 0;
};

class Service {
 public:
  // The store and the issuer outlive the service.
  Service(store::Store& store, CertIssuer& issuer, Settings settings, Clock clock = Time::Now);

  // Whether the database answers now (an empty read, bounded by the store).
  Result<void> CheckDatabase() { return store_.Ping(); }

  // Registers a device (or registers it again). A signed enrolment must
  // verify, and an unsigned one is refused when the settings require proof
  // (both ErrUnproven, audited, nothing else written). A new device, or a
  // pending one enrolling with proof, gets a fresh verification code; an
  // unsigned enrolment of a known device changes nothing (unchanged); a
  // revoked device is refused. A device that would start waiting while
  // Settings::max_pending devices wait, or max_pending_per_network from the
  // network of `address`, is refused with ErrTooManyWaiting, and nothing is
  // written (not even to the audit trail: a flood leaves nothing behind).
  // Refused and unchanging enrolments are audited up to max_pending of each
  // within code_ttl (noteStranger).
  // Only a device that starts waiting is told to the listener.
  Result<EnrollResult> Enroll(const Enrollment& e, const std::string& address);
  // Approves a pending device named by its verification code (while the
  // code is valid), its ID, or an unambiguous ID prefix of 8 or more digits.
  // `owner`, the person the device belongs to, is a person the Gateway
  // knows (ErrUnknownOwner) and not the actor (ErrSelfApproval). An
  // approver acts with their account, in a group of
  // Settings::device_approver_groups when it names any (ErrNotInGroup); an
  // admin needs an account only then.
  Result<store::Device> ApproveDevice(std::string_view code_or_id, const Actor& actor, std::string_view owner);
  // Approves pending device `device_id` when `code` is its verification
  // code (compared in constant time) and still valid. Refused with
  // ErrNotFound when the device is not waiting with a code, ErrExpired,
  // ErrWrongCode (a device.code_refused event is written), or as
  // ApproveDevice is.
  Result<store::Device> ApproveDeviceByCode(std::string_view device_id, std::string_view code, const Actor& actor,
                                            std::string_view owner);
  // The pending device whose sign-in link carries `token`, while its code
  // is valid. ErrNotFound for any other token (unknown, already used, voided
  // by a re-enrolment or a decision), ErrExpired once the code ran out.
  Result<store::Device> SigninDevice(std::string_view token);
  // Confirms that device as the own of `who`, a person signed in to the
  // pages: they become its owner (ErrOwnedByOther when someone else already
  // is), and with sign_in "approve" it is approved at once by them; with
  // "wait" it still waits for an approver of devices, who may not be its
  // owner. The token is used up either way; audited as device.confirmed,
  // with how they signed in. Refused as SigninDevice is, or with
  // ErrUnknownOwner when `who` is no person the Gateway knows, or, with
  // "approve", ErrSignInAgain when their session signed in (at
  // `signed_in_at`) more than kFreshConfirm ago; such refusals use nothing up.
  Result<store::Device> ConfirmDevice(std::string_view token, const Actor& who, const Time& signed_in_at);
  // Names the owner of an approved device (one approved before owners were
  // required, or one that changes hands); refused as ApproveDevice is.
  Result<store::Device> SetDeviceOwner(std::string_view id, std::string_view owner, const Actor& actor);
  // Revokes a device; its pending requests are denied with it.
  Result<store::Device> RevokeDevice(std::string_view id, const Actor& actor);
  Result<std::vector<store::Device>> Devices();
  // The devices waiting for approval with a valid code: the newest `limit`
  // of them, or the one holding verification code `code` when it is not
  // empty; and how many wait in all.
  struct Waiting {
    std::vector<store::Device> devices;
    std::int64_t total = 0;
  };
  Result<Waiting> WaitingDevices(std::size_t limit, std::string_view code = {});

  // Checks a certificate request as it arrives, finds its rule and records
  // it as pending (or issues it at once under an auto-approving rule). The
  // host asked for is resolved to its server's canonical name (any case, a
  // trailing dot, an alias), which the request keeps and the rules match;
  // a host that is no server is refused with ErrUnlistedHost on a Gateway
  // that binds, unless unlisted hosts are allowed (they take the rule the
  // configuration names for them). A login the rule does not grant the
  // device's owner is ErrLoginNotGranted.
  // `admit`, when given, is asked once the device and its signature have
  // passed (a rate limit that strangers cannot spend for a device); its
  // refusal is returned as it is. ErrReasonRequired when the rule wants a
  // reason and there is none.
  Result<store::Request> CreateRequest(const protocol::CertRequestMsg& msg, const std::string& address,
                                       const std::function<Result<void>(const store::Device&)>& admit = nullptr);
  // The request as it stands now; an undecided request past its time is
  // expired (or escalated) on the way.
  Result<store::Request> GetRequest(std::string_view id);
  Result<std::vector<store::Request>> Requests(bool pending_only);
  // The pending requests with the devices they name (only those) and how
  // many devices wait for approval, in one view.
  struct PendingView {
    std::vector<store::Request> requests;
    std::vector<store::Device> devices;  // by ID
    std::int64_t devices_waiting = 0;
  };
  Result<PendingView> Pending();
  // The approvers who may decide request `r` as it stands: accounts that
  // decide (with the second factor the settings want), in its groups (or
  // the escalation group once escalated), neither the requesting device's
  // owner nor who approved the device, and not already approved it. Empty
  // for a request no longer pending.
  Result<std::vector<std::string>> Deciders(const store::Request& r);
  // Decisions: final, each taken at most once, by `approver`, the name of
  // an approver account (in any case), in that account's groups as they
  // are now. An approval counts towards the rule's number of distinct
  // approvers; the one that completes it issues the certificate. Refused
  // with ErrDecided for a decided request, ErrExpired for one that ran out
  // of time, ErrNotApprover without an account, ErrSecondFactorRequired,
  // ErrSelfApproval when the approver owns the requesting device or
  // approved it, ErrNotInGroup when the rule names groups and the approver
  // is in none of them (the escalation group counts once the request is
  // escalated), ErrAlreadyApproved for a second approval by the same
  // person. A denial by anyone the rule lets decide is final.
  //
  // Under a rule with approve_with = "passkey" an approval also needs
  // `proof`: an assertion, user verified, by a passkey of the approver's own,
  // for a challenge PasskeyOptions made for this request, approver and
  // session, unused and within kApprovalChallengeLife; anything less is
  // ErrPasskeyRequired and a passkey.refused event (so the command line,
  // which has no passkey, cannot approve such a request). The passkey's
  // counter moves on, and the approval's audit details say "factor":
  // "passkey".
  Result<store::Request> Approve(std::string_view id, std::string_view approver, const Actor& actor,
                                 const PasskeyProof* proof = nullptr);
  // Whether approving `r` needs a passkey (its rule as it stood when `r`
  // was made).
  bool NeedsPasskey(const store::Request& r) const;
  // A one-use challenge for approving request `id` as `approver` in web
  // session `session`, with the approver's passkeys. ErrNotFound for no
  // such request, ErrPasskeyRequired when the approver has no passkey or
  // the Gateway none (no relying party).
  Result<PasskeyChallenge> PasskeyOptions(std::string_view id, std::string_view approver, std::string_view session);
  // The passkeys' relying party, once the pages' address is known; until
  // then no passkey is accepted. Safe beside running decisions.
  void SetRelyingParty(webauthn::RelyingParty rp);
  Result<store::Request> Deny(std::string_view id, std::string_view message, std::string_view approver,
                              const Actor& actor);
  // The requesting device takes back its undecided request: `cancel` must
  // be signed by the key of the device that made it, at a time within the
  // request's life (give or take the clock skew). Refused with ErrNotFound,
  // ErrBadSignature (another device, a stranger, a bad signature: the same
  // whatever the request's state), ErrInvalid (the time), ErrDecided or
  // ErrExpired. Nobody can decide it afterwards, and nobody is asked to.
  Result<store::Request> WithdrawRequest(const protocol::CertCancel& cancel, const std::string& address);
  // Takes back the approvals `approver` gave requests still undecided (the
  // approver was removed); each request's count is recomputed and the
  // change audited. Returns the requests changed.
  Result<std::vector<std::string>> VoidApprovalsOf(std::string_view approver, const Actor& actor);
  // A request's approvals so far.
  Result<std::vector<store::Approval>> Approvals(std::string_view id);

  // Escalates every undecided request whose escalation is due, and expires
  // every one past its time. Deletes the pending devices no request names
  // whose code ran out Settings::expired_kept ago or more (counted to the
  // minute, so a flood's trail is one audit event a minute at most).
  struct Swept {
    std::vector<std::string> escalated, expired;
    std::int64_t devices_cleared = 0;
  };
  Result<Swept> Sweep();

  // The servers a device may reach (every server, for an approved device).
  Result<std::vector<store::Server>> ServersFor(std::string_view device_id);
  Result<std::vector<store::Server>> Servers();
  // Adds a server under its canonical name, or replaces its ports and
  // aliases; the name and aliases are taken in any spelling. ErrInvalid for
  // a bad name or port, ErrConflict for an alias that is another server's
  // name or alias, or a name that is another server's alias. Returns the
  // server as stored.
  Result<store::Server> AddServer(const store::Server& s, const Actor& actor);
  // ErrNotFound when no server has this name (an alias names none).
  Result<void> RemoveServer(std::string_view name, const Actor& actor);
  // The server `name` (any spelling, or an alias) is; ErrUnlistedHost when
  // it is none, unless unlisted hosts are allowed (then a server of that
  // canonical name and no ports).
  Result<store::Server> ServerFor(std::string_view name);

  Result<std::vector<store::AuditEvent>> Audit(const Time& since, std::size_t limit);
  // The decisions that match `q`, newest first, at most q.limit.
  Result<std::vector<HistoryRow>> History(const HistoryQuery& q);
  // Writes an event of the Gateway's own (a webhook delivery given up).
  Result<void> Note(std::string_view action, const Actor& actor, std::string subject, json::Object details);

  // ---- reuse windows ----

  // The windows in force, newest first.
  Result<std::vector<store::Grant>> Grants();
  // Ends the window opened by request `id` now (ErrNotFound when there is
  // none in force).
  Result<store::Grant> EndGrant(std::string_view id, const Actor& actor);

  // ---- locks and revocation ----

  // Locks a person, device (ID or an unambiguous prefix of 8 or more
  // digits) or host, for `duration` (zero: until lifted), and revokes its
  // live certificates. ErrInvalid for a bad name or no reason, ErrNotFound
  // for an unknown device.
  struct Locked {
    store::Lock lock;
    std::vector<std::int64_t> revoked;  // serials
  };
  Result<Locked> AddLock(LockKind kind, std::string_view name, std::chrono::seconds duration, std::string_view reason,
                         const Actor& actor);
  // Ends the locks in force on it; returns how many (ErrNotFound: none).
  Result<std::int64_t> LiftLock(LockKind kind, std::string_view name, const Actor& actor);
  // The locks in force, oldest first.
  Result<std::vector<store::Lock>> Locks();
  // The revocation list: every revoked certificate still valid, under the
  // issuer's CA key, as of now.
  Result<KrlSnapshot> RevocationList();
  Result<std::int64_t> KrlVersion();
  // A host fetched the list of this version from `address`.
  Result<void> RecordKrlFetch(std::string_view host, std::string_view address, std::int64_t version);
  Result<std::vector<store::KrlFetch>> KrlFetches();

  const Settings& settings() const { return settings_; }
  // Set before the service is used by more than one thread; outlives it.
  void SetListener(Listener* l) { listener_ = l; }

 private:
  store::AuditEvent Event(std::string_view action, const Actor& actor, std::string subject, json::Object details) const;
  // Inside a write transaction: expires `r` when its time is up, else
  // escalates it when that is due. True when it expired.
  Result<bool> advance(store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices);
  // Writes a change of request `r` and its audit event (the rule is added
  // to the details).
  Result<void> record(store::Tx& tx, store::Request& r, std::string_view action, const Actor& actor,
                      json::Object details);
  // Loads request `id` for a decision, advances it, refuses it when it is
  // no longer open, else lets `step` change it and records that.
  using Step = std::function<Result<void>(store::Tx&, store::Request&, const Time& now, std::vector<Notice>&)>;
  Result<store::Request> decide(std::string_view id, const Step& step);
  // Issues the certificate of `r` and records the approval (by `who`)
  // under `action`; an approval by people under a rule with a reuse window
  // opens one.
  Result<void> issue(store::Tx& tx, store::Request& r, const Time& now, const Actor& actor, std::string who,
                     json::Object details, std::string_view action = audit::kRequestApproved);
  // Approves new request `r` under the window `g` covering it (grants.cpp).
  Result<void> cover(store::Tx& tx, store::Request& r, store::Grant g, const Time& now);
  // When approving `first` opened a window: the requests of its burst
  // still pending (same device, login, host and rule) are covered by it, in
  // the order they came, up to its cap.
  Result<void> coverPending(store::Tx& tx, const store::Request& first, const Time& now, std::vector<Notice>& notices);
  // Ends the windows in force that a new lock on `target` touches, so that
  // lifting the lock does not bring them back (grants.cpp).
  Result<void> endGrantsUnder(store::Tx& tx, const LockTarget& target, const Actor& actor, const Time& now);
  // Inside Approve's transaction: `proof` passes for approving `r` as
  // `account`, its challenge `taken` (already removed from the store).
  Result<void> checkPasskey(store::Tx& tx, const store::Request& r, const store::Approver& account,
                            const PasskeyProof* proof, const std::optional<store::WebAuthnChallenge>& taken,
                            std::span<const std::uint8_t> challenge, const Time& now, json::Object& details);
  webauthn::RelyingParty relyingParty() const;
  // The configured rule of that name; null for the default rule or one no
  // longer configured.
  const config::Rule* ruleNamed(std::string_view name) const;
  // A notice about request `r` (its device read in `tx`).
  Result<Notice> noticeOf(store::Tx& tx, std::string_view event, const store::Request& r);
  void tell(const std::vector<Notice>& notices);
  Result<store::Device> findDevice(store::Tx& tx, std::string_view code_or_id, const Time& now);
  // The owner's stored name, when `actor` may approve a device for them.
  Result<std::string> checkDeviceApproval(store::Tx& tx, const Actor& actor, std::string_view owner);
  // What request host `asked` resolves to, in `tx`: the server's canonical
  // name and whether it is a server at all.
  struct Resolved {
    std::string name;
    bool listed = false;
  };
  Result<Resolved> resolveHost(store::Tx& tx, std::string_view asked);
  // The rule a resolved host and login take; ErrUnlistedHost when none may.
  Result<config::Rule> ruleFor(const Resolved& host, std::string_view user, std::string_view asked) const;
  // The one principal a certificate for `r` names.
  Result<std::string> principalFor(const store::Request& r) const;
  // Writes `ev`, an event of an enrolment that changed nothing (anyone may
  // send those), unless Settings::max_pending of its action were written
  // within the last code_ttl: a flood of them is seen by its first ones and
  // leaves no more behind.
  Result<void> noteStranger(store::Tx& tx, const store::AuditEvent& ev);
  // Writes the audit event of an enrolment refused with `why`, and returns it.
  Result<EnrollResult> refuseEnrollment(const Enrollment& e, const Actor& actor, const Error& why);
  // Approves pending device `d` (written, and audited).
  Result<void> approvePending(store::Tx& tx, store::Device& d, const Actor& actor, const std::string& owner,
                              bool by_code, const Time& now);

  store::Store& store_;
  CertIssuer& issuer_;
  Settings settings_;
  Clock clock_;
  Listener* listener_ = nullptr;
  mutable std::mutex rp_mu_;
  webauthn::RelyingParty rp_;
};

// Checks used at the edge too.
bool ValidUserName(std::string_view u);
bool ValidHostName(std::string_view h);
// Control characters and invisible format characters (bidi overrides,
// zero-width spaces: IsFormatRune) dropped, cut at `max` bytes (on a
// character boundary): texts from devices are shown to approvers, who must
// read what is there.
std::string CleanText(std::string_view s, std::size_t max = 255);

}  // namespace zel::server::approval
