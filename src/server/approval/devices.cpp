// Devices: registration, approval (by code, ID or prefix), revocation.

#include "base/crypto.h"
#include "base/net.h"
#include "base/strings.h"
#include "protocol/records.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"
#include "server/approval/revocation.h"

namespace zel::server::approval {

namespace {

// Goes out with ErrUnproven when an enrolment carries no signature and settings_.require_proof is
// on.
constexpr std::string_view kProofRequired = "enrollment must be signed by the device key; update zel";
// Goes into EnrollResult::note when an unsigned enrolment names a known device that is not yet
// approved. It tells the caller why the answer has no code and how to get a new one.
constexpr std::string_view kPendingUnproven =
    "this device is waiting for approval; its verification code was shown when it enrolled. Enrolling again "
    "with a current zel renews the code";

// True when the signed body says what `e` says: what the signature proves
// is about the body, so the record enrolled must be the body's.
bool SameAsBody(const Enrollment& e) {
  // A body that does not parse counts as a mismatch. The comparison covers each field that Enroll
  // copies from `e` into the device record, so a field added to that copy has to be added here
  // too, or it would be stored without the signature covering it.
  auto b = protocol::EnrollRequestFrom(e.body);
  return b && b->DeviceID == e.device_id && b->PublicKey == e.public_key && b->KeyType == e.key_type &&
         b->KeySource == e.key_source && b->FallbackReason == e.fallback_reason && b->Name == e.name &&
         b->Hostname == e.hostname && b->OSType == e.os_type && b->OSVersion == e.os_version;
}

// Refused unless there is room for one more device waiting, in all and in
// `network`. Inside the enrolment's write transaction, which writers take
// one at a time, so two enrolments cannot both take the last place.
Result<void> CheckRoom(store::Tx& tx, const Settings& s, const std::string& network, const Time& now) {
  // Rounds up to whole minutes, so the wait quoted is never shorter than the real one: 600 seconds
  // gives 10, 601 gives 11.
  const long long minutes = (s.code_ttl.count() + 59) / 60;
  ZEL_TRY_ASSIGN(const std::int64_t all, tx.CountWaitingDevices(now, ""));
  // The cap is the number allowed to wait, so the check refuses on equality: with max_pending at 3
  // and three devices waiting, a fourth is turned away.
  if (all >= s.max_pending) {
    return Fail(refuse(ErrTooManyWaiting,
                       Sprintf("too many devices are waiting for approval; enroll again once approvers have decided "
                               "them or their codes have run out (in %lld minutes at most)",
                               minutes)));
  }
  // An address that yields no network is held to the overall cap only.
  if (network.empty()) return {};
  ZEL_TRY_ASSIGN(const std::int64_t near, tx.CountWaitingDevices(now, network));
  if (near >= s.max_pending_per_network) {
    return Fail(refuse(ErrTooManyWaiting,
                       Sprintf("too many devices from network %s are waiting for approval; enroll again once "
                               "approvers have decided them or their codes have run out (in %lld minutes at most)",
                               network.c_str(), minutes)));
  }
  return {};
}

// The owner a pending device is approved for: the one who confirmed it at
// its sign-in link, when someone did (an approver may leave the name out,
// but not name another), else the one the approver names.
Result<std::string> ownerFor(const store::Device& d, std::string_view named) {
  // With no confirmed owner the approver's text passes through as typed, even when blank.
  // checkDeviceApproval, which both callers run next, refuses a blank name.
  if (d.owner.empty()) return std::string(named);
  const std::string typed(Trim(named, " "));
  // Names are compared in the form PersonName gives them, so two spellings it treats alike do not
  // count as naming another person. A blank name passes and the confirmed owner is returned.
  if (!typed.empty() && audit::PersonName(typed) != audit::PersonName(d.owner)) {
    return Fail(refuse(ErrOwnedByOther, "device " + d.id + " was confirmed by its owner, " + d.owner +
                                            ", signed in; it is approved for them or not at all"));
  }
  return d.owner;
}

}  // namespace

// Appends `ev` unless max_pending events with the same action were already logged within the last
// code_ttl. Past that the event is dropped and the call still succeeds, so repeated unproven
// enrolments add a bounded number of audit rows per window. The count is by action, across all
// devices.
Result<void> Service::noteStranger(store::Tx& tx, const store::AuditEvent& ev) {
  ZEL_TRY_ASSIGN(const std::int64_t recent, tx.CountAudit(ev.action, ev.at.Add(-settings_.code_ttl)));
  if (recent >= settings_.max_pending) return {};
  return tx.AppendAudit(ev);
}

// Logs the refusal in a transaction of its own and only then returns `why`. The lambda has to
// succeed for the event to be kept, which is why the failure is returned outside it. If the write
// itself fails, the caller gets the store's error instead of `why`.
Result<EnrollResult> Service::refuseEnrollment(const Enrollment& e, const Actor& actor, const Error& why) {
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    return noteStranger(tx,
                        Event(audit::kDeviceEnrollRefused, actor, e.device_id, json::Object{{"reason", why.Text()}}));
  });
  ZEL_TRY(ok);
  return Fail(why);
}

// Checks the key and its proof before opening the main transaction, then looks the device up. A
// revoked device fails, an unsigned repeat gets the stored record back unchanged, and anything
// else is written with the new details. An approved device that enrols again with a valid
// signature stays approved and is given neither a code nor a sign-in link.
Result<EnrollResult> Service::Enroll(const Enrollment& e, const std::string& address) {
  if (e.key_type != "ed25519") return Fail(refuse(ErrInvalid, "only ed25519 device keys are supported"));
  if (e.public_key.size() != 32) return Fail(refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  // The ID is the SHA-256 of the key in hex, 64 digits, so nobody can enrol a different key under
  // an existing device's ID. That is also why findDevice accepts at most 64 digits.
  if (e.device_id != crypto::Sha256Hex(e.public_key)) {
    return Fail(refuse(ErrInvalid, "device_id does not match public_key"));
  }
  const Time now = clock_().ToUTC();
  const Actor actor = Actor::Device(e.device_id, address);
  // Whoever holds only the public key may send everything but a signature.
  const bool proven = protocol::EnrollRequestSigned(e.body);
  // Up to here `proven` only says that a signature is present. Both checks in this block return on
  // failure, so the code below may read it as "signed and verified".
  if (proven) {
    if (auto ok = protocol::VerifyEnrollSignature(e.body, now); !ok) {
      // Its own text, matching both the protocol's reason and ours.
      return refuseEnrollment(e, actor, ok.error().Wrapf("%w").Matching(ErrUnproven));
    }
    if (!SameAsBody(e)) return Fail(refuse(ErrInvalid, "enrollment does not match its signed body"));
  } else if (settings_.require_proof) {
    return refuseEnrollment(e, actor, refuse(ErrUnproven, std::string(kProofRequired)));
  }
  EnrollResult out;
  bool pending_notice = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Both variables are captured by reference and outlive the lambda, so they are reset first: no
    // run of it can pass on values left by an earlier one.
    out = EnrollResult{};
    pending_notice = false;
    ZEL_TRY_ASSIGN(auto existing, tx.GetDevice(e.device_id));
    // The stored record is the starting point, so whatever is not assigned below survives a new
    // enrolment, among it the owner and who decided on the device.
    store::Device d = existing.value_or(store::Device{});
    const bool is_new = !existing.has_value();
    // Revocation is final for a key. As the ID is derived from the key, the only way back in is a
    // new key, which makes a new device.
    if (!is_new && d.status == DeviceStatus::kRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    if (!is_new && !proven) {
      // A known device's details and code change only for the key's holder;
      // the answer is what it would be, less the code already shown.
      out.device = d;
      out.approved = d.status == DeviceStatus::kApproved;
      out.unchanged = true;
      if (!out.approved) out.note = std::string(kPendingUnproven);
      return noteStranger(tx,
                          Event(audit::kDeviceEnrollUnchanged, actor, d.id,
                                json::Object{{"name", d.name}, {"status", std::string(store::StatusWord(d.status))}}));
    }
    // A device that starts waiting takes a place under the caps; a pending
    // one whose code is still valid holds its place already.
    const bool starts_waiting = is_new || (d.status == DeviceStatus::kPending && !now.Before(d.code_expires));
    const std::string network = net::NetworkOf(address);
    // Runs before anything is written, so a refusal leaves the record as it was. Expiry is
    // exclusive: a code that expires at 12:10:00 is already dead at 12:10:00, and its device must
    // find room again. An approved device skips the caps.
    if (starts_waiting) ZEL_TRY(CheckRoom(tx, settings_, network, now));
    d.id = e.device_id;
    d.public_key = e.public_key;
    d.key_type = e.key_type;
    // The device's own text is cleaned before it is stored. The audit event below reads these
    // values from `d`, not `e`, so the log holds the cleaned text as well.
    d.key_source = CleanText(e.key_source, 32);
    d.fallback_reason = CleanText(e.fallback_reason, 64);
    d.name = CleanText(e.name);
    d.hostname = CleanText(e.hostname);
    d.os_type = CleanText(e.os_type, 32);
    d.os_version = CleanText(e.os_version, 128);
    // This is the time of the latest enrolment written, not of the first; the audit event's
    // "first" field tells the two apart.
    d.enrolled_at = now;
    d.address = address;
    d.network = network;
    // Only a new device has its status set. A known one reaches this line pending or approved and
    // keeps that status.
    if (is_new) d.status = DeviceStatus::kPending;
    if (d.status == DeviceStatus::kPending) {
      // A fresh code on every registration ("re-enroll to renew"), unique
      // among pending devices.
      for (int tries = 0;; ++tries) {
        ZEL_TRY_ASSIGN(auto code, crypto::RandomVerificationCode());
        ZEL_TRY_ASSIGN(auto taken, tx.FindDeviceByCode(code));
        // A code counts as free when no device has it or when this device has it already. The loop
        // draws at most 21 times, tries 0 to 20, and then fails with nothing yet written.
        if (!taken || taken->id == d.id) {
          d.code = std::move(code);
          break;
        }
        if (tries == 20) return Fail(Error::New("no free verification code"));
      }
      d.code_expires = now.Add(settings_.code_ttl);
    }
    // Each enrolment that leaves the device waiting draws a new link, which
    // voids the one shown before.
    d.signin_digest.clear();
    // The record keeps only the digest, while the token itself leaves through the result. An
    // approved device, or a Gateway with sign-in off, ends up with an empty digest and so no link.
    if (d.status == DeviceStatus::kPending && settings_.sign_in != config::kSignInOff) {
      ZEL_TRY_ASSIGN(auto link, newSigninToken());
      d.signin_digest = std::move(link.digest);
      out.signin_token = std::move(link.token);
    }
    ZEL_TRY(tx.PutDevice(d));
    auto ev = Event(audit::kDeviceEnrolled, actor, d.id,
                    json::Object{{"name", d.name},
                                 {"hostname", d.hostname},
                                 {"key_type", d.key_type},
                                 {"key_source", d.key_source},
                                 {"status", std::string(store::StatusWord(d.status))},
                                 {"first", is_new},
                                 {"signed", proven}});
    ZEL_TRY(tx.AppendAudit(ev));
    out.device = d;
    out.approved = d.status == DeviceStatus::kApproved;
    // Told once per place taken, so the webhooks are bounded as the places
    // are.
    pending_notice = !out.approved && starts_waiting;
    if (!out.approved) {
      out.code = d.code;
      out.code_expires = d.code_expires;
    }
    return {};
  });
  ZEL_TRY(ok);
  // Sent only once the write has succeeded, so no one is told of a device that was not stored.
  if (pending_notice) tell({{kNoticeDevicePending, {}, out.device}});
  return out;
}

// Resolves what a person typed to one device. The code form is tried first and yields only a
// device whose code is still valid. The ID path looks at neither status nor expiry, so callers
// must check the status themselves.
Result<store::Device> Service::findDevice(store::Tx& tx, std::string_view code_or_id, const Time& now) {
  if (looksLikeCode(code_or_id)) {
    ZEL_TRY_ASSIGN(auto d, tx.FindDeviceByCode(code_or_id));
    if (!d) return Fail(refuse(ErrNotFound, "no device is waiting with code " + std::string(code_or_id)));
    if (!now.Before(d->code_expires)) {
      return Fail(refuse(ErrExpired, "verification code " + std::string(code_or_id) +
                                         " has expired; the device must enroll again for a new one"));
    }
    return std::move(*d);
  }
  if (code_or_id.size() < 8 || code_or_id.size() > 64 || !isLowerHex(code_or_id)) {
    return Fail(refuse(ErrInvalid, "not a verification code (1234-5678) or a device ID (8 to 64 hex digits): " +
                                       CleanText(code_or_id, 80)));
  }
  // Two matches are enough to tell a unique prefix from an ambiguous one, so no more are asked
  // for.
  ZEL_TRY_ASSIGN(auto found, tx.FindDevicesByPrefix(code_or_id, 2));
  if (found.empty()) return Fail(refuse(ErrNotFound, "no device " + std::string(code_or_id)));
  if (found.size() > 1) return Fail(refuse(ErrInvalid, "device ID " + std::string(code_or_id) + " is ambiguous"));
  return std::move(found.front());
}

// Lookup, checks and change share one transaction, so the status tested is the status acted on.
// ownerFor settles which name applies, checkDeviceApproval turns it into a known person and vets
// the actor, and approvePending writes the result.
Result<store::Device> Service::ApproveDevice(std::string_view code_or_id, const Actor& actor, std::string_view owner) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto d, findDevice(tx, code_or_id, now));
    if (d.status == DeviceStatus::kApproved) return Fail(refuse(ErrDecided, "device " + d.id + " is already approved"));
    if (d.status == DeviceStatus::kRevoked) {
      return Fail(refuse(ErrDeviceRevoked, "device " + d.id + " is revoked; it must enroll with a new key"));
    }
    ZEL_TRY_ASSIGN(const std::string named, ownerFor(d, owner));
    ZEL_TRY_ASSIGN(const std::string person, checkDeviceApproval(tx, actor, named));
    ZEL_TRY(approvePending(tx, d, actor, person, looksLikeCode(code_or_id), now));
    out = std::move(d);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// Approves a device already picked by its full ID, with the code as confirmation. A wrong code
// makes the lambda succeed with `wrong` set, so that the audit event is committed, and becomes a
// refusal only after the transaction.
Result<store::Device> Service::ApproveDeviceByCode(std::string_view device_id, std::string_view code,
                                                   const Actor& actor, std::string_view owner) {
  const Time now = clock_().ToUTC();
  store::Device out;
  bool wrong = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    wrong = false;
    ZEL_TRY_ASSIGN(auto found, tx.GetDevice(device_id));
    // An unknown device, a decided one and one without a code get the same answer. The empty-code
    // test also means the comparison below never runs against a blank code.
    if (!found || found->status != DeviceStatus::kPending || found->code.empty()) {
      return Fail(refuse(ErrNotFound, "device " + CleanText(device_id, 80) + " is not waiting for approval"));
    }
    store::Device& d = *found;
    // Tested before the code is compared, so an expired code gives ErrExpired whether it was typed
    // correctly or not, and logs no wrong-code event.
    if (!now.Before(d.code_expires)) {
      return Fail(refuse(ErrExpired, "the verification code of device " + d.id + " has expired"));
    }
    if (!sameCode(code, d.code)) {
      // Kept, unlike the refusal itself: a run of wrong codes is worth seeing.
      wrong = true;
      return tx.AppendAudit(Event(audit::kDeviceCodeRefused, actor, d.id, json::Object{{"name", d.name}}));
    }
    ZEL_TRY_ASSIGN(const std::string named, ownerFor(d, owner));
    ZEL_TRY_ASSIGN(const std::string person, checkDeviceApproval(tx, actor, named));
    ZEL_TRY(approvePending(tx, d, actor, person, true, now));
    out = d;
    return {};
  });
  ZEL_TRY(ok);
  if (wrong) {
    return Fail(refuse(ErrWrongCode, "that is not the verification code of device " + CleanText(device_id, 80)));
  }
  return out;
}

// Names or replaces the owner of an approved device. It does not go through ownerFor, so an owner
// already set can be changed, but checkDeviceApproval applies the same rules as at approval: the
// new owner must be known and may not be the actor.
Result<store::Device> Service::SetDeviceOwner(std::string_view id, std::string_view owner, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    if (looksLikeCode(id)) return Fail(refuse(ErrInvalid, "an owner is named for a device ID, not a code"));
    ZEL_TRY_ASSIGN(auto d, findDevice(tx, id, now));
    if (d.status != DeviceStatus::kApproved) {
      return Fail(refuse(ErrInvalid, "device " + d.id + " is " + std::string(store::StatusWord(d.status)) +
                                         "; a pending one is given its owner when approved"));
    }
    ZEL_TRY_ASSIGN(const std::string person, checkDeviceApproval(tx, actor, owner));
    json::Object details{{"name", d.name}, {"owner", person}};
    // Read before d.owner is overwritten on the next line; afterwards the old name would be lost
    // to the audit trail.
    if (!d.owner.empty()) details["previous_owner"] = d.owner;
    d.owner = person;
    ZEL_TRY(tx.PutDevice(d));
    ZEL_TRY(tx.AppendAudit(Event(audit::kDeviceOwnerSet, actor, d.id, std::move(details))));
    out = std::move(d);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// Expects a device the caller has found to be pending and an owner name already vetted. Clearing
// the code and the link digest ends both ways of confirming it. decided_by matters later:
// mayApprove reads it to stop this approver from also approving the device's requests.
Result<void> Service::approvePending(store::Tx& tx, store::Device& d, const Actor& actor, const std::string& owner,
                                     bool by_code, const Time& now) {
  d.status = DeviceStatus::kApproved;
  d.code.clear();
  d.signin_digest.clear();
  d.decided_at = now;
  d.decided_by = actor.Who();
  d.owner = owner;
  ZEL_TRY(tx.PutDevice(d));
  json::Object details{{"name", d.name}, {"by_code", by_code}, {"owner", owner}};
  return tx.AppendAudit(Event(audit::kDeviceApproved, actor, d.id, std::move(details)));
}

// Works on pending and approved devices alike. The device, its certificates and its undecided
// requests change in one transaction, so a failure at any step fails the whole revocation.
Result<store::Device> Service::RevokeDevice(std::string_view id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    if (looksLikeCode(id)) return Fail(refuse(ErrInvalid, "revoke takes a device ID, not a code"));
    ZEL_TRY_ASSIGN(auto d, findDevice(tx, id, now));
    if (d.status == DeviceStatus::kRevoked) return Fail(refuse(ErrDecided, "device " + d.id + " is already revoked"));
    // The record is kept, not deleted: Enroll has to find it to refuse the same key later.
    d.status = DeviceStatus::kRevoked;
    d.code.clear();
    d.signin_digest.clear();
    d.decided_at = now;
    d.decided_by = actor.Who();
    ZEL_TRY(tx.PutDevice(d));
    ZEL_TRY(tx.AppendAudit(Event(audit::kDeviceRevoked, actor, d.id, json::Object{{"name", d.name}})));
    // Its live certificates go on the revocation list (the serials are in
    // the certificate.revoked event written there).
    if (auto revoked = revokeLiveCertificates(tx, {LockKind::kDevice, d.id}, "device revoked", actor, now); !revoked) {
      return Fail(revoked.error());
    }
    // Its undecided requests go with it.
    ZEL_TRY_ASSIGN(auto pending, tx.ListRequests({.pending_only = true, .limit = 100000}));
    for (store::Request& r : pending) {
      // The list holds pending requests of all devices, so the 100000 limit applies before this
      // filter.
      if (r.device_id != d.id) continue;
      r.status = RequestStatus::kDenied;
      r.message = "device revoked";
      r.decided_at = now;
      r.decided_by = actor.Who();
      // A zero time leaves no escalation due on a request that is now decided.
      r.escalate_at = Time();
      ZEL_TRY(record(tx, r, audit::kRequestDenied, actor, {{"reason", r.message}, {"device_id", r.device_id}}));
    }
    out = std::move(d);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// `total` counts all waiting devices, whatever the limit or code, so it can exceed the number
// listed. With a code the list holds at most one device, and an unknown or expired code gives an
// empty list, not an error.
Result<Service::Waiting> Service::WaitingDevices(std::size_t limit, std::string_view code) {
  const Time now = clock_().ToUTC();
  Waiting out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    out = {};
    ZEL_TRY_ASSIGN(out.total, tx.CountWaitingDevices(now, ""));
    if (code.empty()) {
      ZEL_TRY_ASSIGN(out.devices, tx.ListWaitingDevices(now, limit));
      return {};
    }
    ZEL_TRY_ASSIGN(auto d, tx.FindDeviceByCode(code));
    if (d && now.Before(d->code_expires)) out.devices.push_back(std::move(*d));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<std::vector<store::Device>> Service::Devices() {
  std::vector<store::Device> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListDevices());
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

}  // namespace zel::server::approval
