// Certificate requests: how one arrives, how it reads, and how time moves
// an undecided one on (escalation, expiry).

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/principal.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"
#include "server/approval/revocation.h"

namespace zel::server::approval {

// Takes in certificate requests, reads them back and moves undecided ones on as time passes.
// CreateRequest checks the message's form first, then in one write transaction checks device,
// lock, rule and login, stores the request as pending, and may approve it at once through a reuse
// window or the rule's auto_approve. advance holds the only timed steps, escalation and expiry,
// and is run by GetRequest for one request and by Sweep for all that are due. Notices are gathered
// inside the transaction and go to tell only after the write has succeeded.
std::string_view WireStatus(const store::Request& r) {
  switch (r.status) {
    case RequestStatus::kApproved:
      return protocol::StatusApproved;
    case RequestStatus::kDenied:
      return protocol::StatusDenied;
    case RequestStatus::kExpired:
      return protocol::StatusExpired;
    case RequestStatus::kWithdrawn:
      return protocol::StatusWithdrawn;
    case RequestStatus::kPending:
      break;
  }
  // Escalation outranks signing: a request with one of two approvals that has been escalated reads
  // as escalated.
  if (!r.escalated_at.IsZero()) return protocol::StatusEscalated;
  if (r.approvals > 0) return protocol::StatusSigning;
  return protocol::StatusPending;
}

std::string CertifiedHost(const store::Request& r) {
  if (r.status != RequestStatus::kApproved) return {};
  // Issued before requests kept their principal, when every certificate
  // named its host.
  if (r.principal.empty()) return protocol::CanonicalHostName(r.target_host).value_or("");
  // "deploy@web1" gives "web1". A bare login, as principalFor returns when hosts are not bound,
  // names no host and gives an empty string.
  auto at = r.principal.rfind('@');
  return at == std::string::npos ? std::string() : r.principal.substr(at + 1);
}

Result<std::string> Service::principalFor(const store::Request& r) const {
  // The login on this one host: a host set up for zel accepts only
  // principals naming itself. Unbound, the bare login, as hosts set up
  // before binding expect.
  if (!settings_.hosts.bind) return r.target_user;
  return protocol::LoginPrincipal(r.target_user, r.target_host);
}

Result<store::Request> Service::CreateRequest(const protocol::CertRequestMsg& msg, const std::string& address,
                                              const std::function<Result<void>(const store::Device&)>& admit) {
  const Time now = clock_().ToUTC();
  if (msg.DeviceKeyID.size() != 64 || !isLowerHex(msg.DeviceKeyID)) {
    return Fail(refuse(ErrInvalid, "invalid device_key_id"));
  }
  if (msg.PublicKey.size() != 32) return Fail(refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  if (!ValidUserName(msg.TargetUser)) return Fail(refuse(ErrInvalid, "invalid target_user"));
  if (!ValidHostName(msg.TargetHost) || !protocol::CanonicalHostName(msg.TargetHost)) {
    return Fail(refuse(ErrInvalid, "invalid target_host"));
  }
  // The device signs only the ephemeral key, so the time window cannot stop
  // a replay on its own: refusing a key seen before does (below).
  if (msg.Timestamp.IsZero()) return Fail(refuse(ErrInvalid, "missing timestamp"));
  // Positive when the device's clock is ahead. With a clock_skew of 60 seconds, 60 either way
  // passes and 61 does not.
  auto skew = msg.Timestamp.Sub(now);
  // Compared without negating: the difference saturates at the duration's
  // least value for a timestamp ages away, whose negation overflows.
  if (skew > settings_.clock_skew || skew < -settings_.clock_skew) {
    return Fail(refuse(ErrInvalid, "request timestamp is too far from the gateway's clock"));
  }
  // Shown to approvers and on terminals: one line, no control characters.
  const std::string reason(Trim(CleanText(msg.Reason, kMaxReason), " "));
  // Drawn once, outside the transaction, so the request keeps the same ID however often the
  // callback runs.
  ZEL_TRY_ASSIGN(const std::string id, crypto::RandomHex(16));

  store::Request out;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Starts from an empty list, so a repeated run would not announce the request twice.
    notices.clear();
    ZEL_TRY_ASSIGN(auto found, tx.GetDevice(msg.DeviceKeyID));
    if (!found) return Fail(Error::Fixed(ErrUnknownDevice));
    const store::Device& dev = *found;
    // The signature first: a device's state is told only to its holder.
    if (!crypto::Ed25519Verify(dev.public_key, msg.PublicKey, msg.Signature)) {
      return Fail(Error::Fixed(ErrBadSignature));
    }
    if (dev.status == DeviceStatus::kRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    if (dev.status != DeviceStatus::kApproved) return Fail(Error::Fixed(ErrDeviceNotApproved));
    // A lock on a host holds for every name it is known by.
    ZEL_TRY_ASSIGN(const Resolved host, resolveHost(tx, msg.TargetHost));
    ZEL_TRY(checkUnlocked(tx, dev, host.name, now));
    // The caller's own check, if it gave one. It runs once the device has proved its key and is
    // known to be approved and not locked, and its error ends the request.
    if (admit) ZEL_TRY(admit(dev));
    // Told only to a device that may list the servers anyway.
    ZEL_TRY_ASSIGN(const config::Rule rule, ruleFor(host, msg.TargetUser, msg.TargetHost));
    // An owner the Gateway does not know is no error at this point; loginGranted is told and
    // decides.
    ZEL_TRY_ASSIGN(auto owner, findPerson(tx, dev.owner));
    ZEL_TRY(loginGranted(rule, dev, owner.has_value(), msg.TargetUser, host.name, settings_.hosts.bind));
    // A reason made up of spaces and control characters was cleaned to nothing above and counts as
    // missing.
    if (rule.require_reason && reason.empty()) {
      return Fail(refuse(ErrReasonRequired, "a reason is required to connect as " + msg.TargetUser + " to " +
                                                host.name + " (rule " + rule.name + "): give one with --reason"));
    }
    // Comes after the refusals above, so a request turned down for its rule, login or missing
    // reason does not use up its key, and the device can send that key again. From here on a
    // second request with the same key is a replay.
    ZEL_TRY_ASSIGN(bool fresh, tx.RememberKey(crypto::Sha256(msg.PublicKey), now));
    if (!fresh) return Fail(Error::Fixed(ErrReplayed));
    // A window covers the rule it was opened under, as the rule reads now.
    std::optional<store::Grant> window;
    // With reuse switched off in the rule, no window is looked for, even if one opened earlier is
    // still live.
    if (rule.reuse.count() > 0) {
      ZEL_TRY_ASSIGN(window, tx.FindLiveGrant(dev.id, msg.TargetUser, host.name, now));
      if (window && window->rule != rule.name) window.reset();
    }

    store::Request r;
    r.id = "req_" + id;
    r.device_id = dev.id;
    r.target_user = msg.TargetUser;
    r.target_host = host.name;
    // What the device typed, kept beside the resolved name in target_host. The audit event
    // mentions it when the two differ.
    r.asked_host = CleanText(msg.TargetHost, 255);
    r.public_key = msg.PublicKey;
    r.status = RequestStatus::kPending;
    r.created_at = now;
    // The rule's own timeout wins over the general setting: with 5 minutes in the rule and 10 in
    // the settings, the request expires after 5.
    r.expires_at = now.Add(rule.pending_timeout.value_or(settings_.pending_timeout));
    r.address = address;
    r.version = 1;
    // The rule's terms are copied onto the request, so a later change to the settings does not
    // alter what a waiting request needs.
    r.rule = rule.name;
    r.reason = reason;
    r.approvals_needed = rule.approvals;
    r.groups = rule.groups;
    r.escalate_to = rule.escalate_to;
    r.approve_with = rule.approve_with;
    // Left zero when the rule has no escalation; advance takes zero as nothing to do.
    if (rule.escalate_after.count() > 0) r.escalate_at = now.Add(rule.escalate_after);
    r.validity_seconds = rule.validity ? rule.validity->count() : 0;
    // Stored as pending before any approval, so that the audit trail shows the request created
    // first and then covered or approved.
    ZEL_TRY(tx.InsertRequest(r));
    json::Object created{{"device_id", dev.id},
                         {"device_name", dev.name},
                         {"target_user", r.target_user},
                         {"target_host", r.target_host},
                         {"public_key_sha256", crypto::Sha256Hex(r.public_key)},
                         {"rule", r.rule},
                         {"approvals_needed", static_cast<double>(r.approvals_needed)}};
    if (!r.reason.empty()) created["reason"] = r.reason;
    if (r.asked_host != r.target_host) created["asked_host"] = r.asked_host;
    if (!host.listed) created["unlisted"] = true;
    ZEL_TRY(tx.AppendAudit(Event(audit::kRequestCreated, Actor::Device(dev.id, address), r.id, std::move(created))));
    notices.push_back({kNoticeRequestCreated, r, dev});
    // A window goes before auto_approve, so a request that fits both spends one of the window's
    // uses. Either way a second notice follows the one for its creation.
    if (window) {
      ZEL_TRY(cover(tx, r, std::move(*window), now));
      notices.push_back({kNoticeRequestDecided, r, dev});
    } else if (rule.auto_approve) {
      ZEL_TRY(issue(tx, r, now, Actor::Gateway(), "policy:" + rule.name, {{"auto_approve", true}}));
      notices.push_back({kNoticeRequestDecided, r, dev});
    }
    out = std::move(r);
    return {};
  });
  ZEL_TRY(ok);
  tell(notices);
  return out;
}

// Changes `r` in place and returns true only when it expired. An escalation returns false, so a
// caller that needs to know of one must compare escalated_at before and after. A request already
// decided is left as it is.
Result<bool> Service::advance(store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) {
  if (r.status != RequestStatus::kPending) return false;
  const Actor gateway = Actor::Gateway();
  // Expiry is tested first. A request due to escalate at 10:05 and expire at 10:10, first looked
  // at at 10:12, expires without being escalated.
  if (!now.Before(r.expires_at)) {
    r.status = RequestStatus::kExpired;
    r.decided_at = now;
    r.decided_by = gateway.Who();
    r.escalate_at = Time();
    ZEL_TRY(record(tx, r, audit::kRequestExpired, gateway, {{"expires_at", rfc3339(r.expires_at)}}));
    ZEL_TRY_ASSIGN(auto n, noticeOf(tx, kNoticeRequestDecided, r));
    notices.push_back(std::move(n));
    return true;
  }
  if (!r.escalate_at.IsZero() && !now.Before(r.escalate_at)) {
    // Cleared so that the request escalates once; the next call finds no time set.
    r.escalate_at = Time();
    r.escalated_at = now;
    ZEL_TRY(record(tx, r, audit::kRequestEscalated, gateway, {{"escalate_to", r.escalate_to}}));
    ZEL_TRY_ASSIGN(auto n, noticeOf(tx, kNoticeRequestEscalated, r));
    notices.push_back(std::move(n));
  }
  return false;
}

// Reads without the write lock and takes it only when a timed step is due, so polling a waiting
// request stays cheap.
Result<store::Request> Service::GetRequest(std::string_view id) {
  const Time now = clock_().ToUTC();
  std::optional<store::Request> found;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(found, tx.GetRequest(id));
    return {};
  });
  ZEL_TRY(ok);
  if (!found) return Fail(refuse(ErrNotFound, "request not found"));
  // The same tests as in advance. The two must agree, or a due request would be returned with its
  // old status.
  const bool due =
      found->status == RequestStatus::kPending &&
      (!now.Before(found->expires_at) || (!found->escalate_at.IsZero() && !now.Before(found->escalate_at)));
  if (!due) return *found;
  // Due: move it on under the write lock (someone may have decided it since
  // the read).
  std::vector<Notice> notices;
  auto moved = store_.Write([&](store::Tx& tx) -> Result<void> {
    notices.clear();
    ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
    if (!r) return Fail(refuse(ErrNotFound, "request not found"));
    // The result is not needed, since advance updates the request itself. If someone decided it in
    // the meantime, nothing changes and that decision is returned.
    ZEL_TRY_ASSIGN([[maybe_unused]] bool expired, advance(tx, *r, now, notices));
    found = std::move(*r);
    return {};
  });
  ZEL_TRY(moved);
  tell(notices);
  return *found;
}

// Lists what the store holds without running advance, so a request past its expiry may still read
// as pending until a Sweep or a GetRequest reaches it.
Result<std::vector<store::Request>> Service::Requests(bool pending_only) {
  std::vector<store::Request> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListRequests({.pending_only = pending_only}));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<Service::PendingView> Service::Pending() {
  const Time now = clock_().ToUTC();
  PendingView out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    out = {};
    ZEL_TRY_ASSIGN(out.requests, tx.ListRequests({.pending_only = true}));
    std::vector<std::string> ids;
    for (const store::Request& r : out.requests) ids.push_back(r.device_id);
    // unique drops only neighbouring duplicates, so the IDs are sorted first: b, a, b becomes a,
    // b, and a device with several requests is asked for once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ZEL_TRY_ASSIGN(out.devices, tx.GetDevices(ids));
    ZEL_TRY_ASSIGN(out.devices_waiting, tx.CountWaitingDevices(now, ""));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<std::vector<store::Approval>> Service::Approvals(std::string_view id) {
  std::vector<store::Approval> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListApprovals(id));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// Does the timed work for the whole store in one transaction: due requests, stale challenges, then
// devices whose codes ran out long enough ago. An error in one step fails the whole sweep, and no
// notices are sent.
Result<Service::Swept> Service::Sweep() {
  const Time now = clock_().ToUTC();
  Swept out;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    out = {};
    notices.clear();
    ZEL_TRY_ASSIGN(auto due, tx.DuePendingRequests(now));
    for (const std::string& id : due) {
      ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
      if (!r) continue;
      // Remembered because advance does not report an escalation; the request counts as escalated
      // when this was false and the time is now set.
      const bool was_escalated = !r->escalated_at.IsZero();
      ZEL_TRY_ASSIGN(bool expired, advance(tx, *r, now, notices));
      if (expired) {
        out.expired.push_back(id);
      } else if (!was_escalated && !r->escalated_at.IsZero()) {
        out.escalated.push_back(id);
      }
    }
    // Passkey challenges nobody answered in time.
    if (auto n = tx.DeleteExpiredChallenges(now); !n) return Fail(n.error());
    // To the minute: one clearing a minute at most, however many devices
    // a flood leaves running out one after the other.
    std::int64_t cut = now.Add(-settings_.expired_kept).Unix();
    // Rounds down to a full minute, also below zero: 125 becomes 120, and -5 becomes -60, where a
    // plain remainder would round up to 0.
    cut -= ((cut % 60) + 60) % 60;
    const Time before = Time::FromUnix(cut);
    ZEL_TRY_ASSIGN(out.devices_cleared, tx.DeleteExpiredPendingDevices(before));
    // A sweep that cleared no devices leaves no audit event.
    if (out.devices_cleared == 0) return {};
    return tx.AppendAudit(Event(
        audit::kDevicesCleared, Actor::Gateway(), "",
        json::Object{{"count", static_cast<double>(out.devices_cleared)}, {"code_expired_before", rfc3339(before)}}));
  });
  ZEL_TRY(ok);
  tell(notices);
  return out;
}

}  // namespace zel::server::approval
