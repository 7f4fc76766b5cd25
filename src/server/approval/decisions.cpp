// Decisions about a request: approvals towards its rule's number, a denial,
// and the certificate the last approval needed issues.

#include "base/crypto.h"
#include "base/strings.h"
#include "protocol/principal.h"
#include "protocol/ssh_wire.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"
#include "server/approval/revocation.h"

namespace zel::server::approval {

// Runs one decision as a single write: load the request, let advance apply whatever time has done
// to it, then hand a still pending row to step, which Approve and Deny supply. An error from step
// fails the whole write, so a decision takes effect completely or not at all. The caller gets the
// row as step left it.
Result<store::Request> Service::decide(std::string_view id, const Step& step) {
  const Time now = clock_().ToUTC();
  store::Request out;
  bool expired_now = false;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Drops what an earlier run of this body may have gathered, so running it again cannot
    // announce anything twice.
    notices.clear();
    ZEL_TRY_ASSIGN(auto found, tx.GetRequest(id));
    if (!found) return Fail(refuse(ErrNotFound, "no request " + CleanText(id, 80)));
    store::Request& r = *found;
    ZEL_TRY_ASSIGN(bool expired, advance(tx, r, now, notices));
    if (expired) {
      // Commit the expiry; the caller still learns that it cannot decide.
      expired_now = true;
      // The copy outlives the transaction; the expiry error below takes its id from it.
      out = r;
      return {};
    }
    // Tested after advance, since that call can itself change the status. Step therefore never
    // sees a request that is already decided.
    if (r.status != RequestStatus::kPending) return Fail(refuseClosed(r));
    ZEL_TRY(step(tx, r, now, notices));
    out = r;
    return {};
  });
  // The order matters: a failed write returns before anyone is told, while an expiry that was
  // committed still sends its notices before the caller gets ErrExpired.
  ZEL_TRY(ok);
  tell(notices);
  if (expired_now) return Fail(refuse(ErrExpired, "request " + out.id + " is already expired"));
  return out;
}

Result<store::Request> Service::Approve(std::string_view id, std::string_view approver, const Actor& actor,
                                        const PasskeyProof* proof) {
  // A challenge is spent by the first approval that shows it, whatever
  // comes of it: taken in a transaction of its own, so a refused approval
  // cannot be tried again with it.
  std::optional<store::WebAuthnChallenge> taken;
  // Without a proof the challenge is empty, nothing is taken and taken stays unset; whether that
  // is acceptable is settled by checkPasskey, and only for requests that need a passkey.
  const Bytes challenge = proof != nullptr ? ChallengeOf(proof->assertion.client_data_json) : Bytes();
  if (!challenge.empty()) {
    auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
      // Challenges are looked up by the hex SHA-256 of their bytes, so the raw value is not the
      // key.
      ZEL_TRY_ASSIGN(taken, tx.TakeChallenge(crypto::Sha256Hex(challenge)));
      return {};
    });
    ZEL_TRY(written);
  }
  auto out =
      decide(id, [&](store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) -> Result<void> {
        // Account, device and lock are read in the same transaction that adds the approval, so the
        // checks and the write rest on the same state. All of them come before AddApproval.
        ZEL_TRY_ASSIGN(const store::Approver account, deciderAccount(tx, approver, settings_));
        ZEL_TRY_ASSIGN(auto dev, tx.GetDevice(r.device_id));
        if (!dev || dev->status != DeviceStatus::kApproved) {
          return Fail(refuse(ErrDeviceRevoked, "the device of request " + r.id + " is no longer approved"));
        }
        ZEL_TRY(mayApprove(r, *dev, account));
        ZEL_TRY(checkUnlocked(tx, *dev, r.target_host, now));
        json::Object details{{"approver", account.name}};
        if (NeedsPasskey(r)) ZEL_TRY(checkPasskey(tx, r, account, proof, taken, challenge, now, details));
        // One person, one slot: the row names the account, whatever
        // spelling the approver was named with.
        if (auto added = tx.AddApproval({r.id, account.name, now}); !added) {
          if (added.error().Is(store::ErrConflict)) {
            return Fail(refuse(ErrAlreadyApproved, account.name + " has already approved request " + r.id));
          }
          return added;
        }
        // Approvals given earlier count only while their approvers still
        // may approve (removed, or out of the rule's groups since: not).
        ZEL_TRY_ASSIGN(r.approvals, countEligible(tx, r, *dev, settings_));
        details["approvals"] = static_cast<double>(r.approvals);
        details["approvals_needed"] = static_cast<double>(r.approvals_needed);
        // The count includes the approval just added. With two needed and one earlier approver
        // since removed, it is 1 rather than 2: the approval is recorded and the request stays
        // pending.
        if (r.approvals < r.approvals_needed) return record(tx, r, audit::kRequestApproval, actor, std::move(details));
        ZEL_TRY(issue(tx, r, now, actor, account.name, std::move(details)));
        // Queued after issue, so the copy of r in the notice already carries the approved status
        // and the certificate.
        notices.push_back({kNoticeRequestDecided, r, *dev});
        // Comes after issue because a grant stored there is then visible in this same transaction.
        return coverPending(tx, r, now, notices);
      });
  if (!out && out.error().Is(ErrPasskeyRequired)) {
    // The refused approval wrote nothing: its event goes in a transaction
    // of its own.
    const auto* refusal = out.error().As<PasskeyRefusal>();
    // The account found inside the step is out of reach here, so the name is derived from the
    // approver as given.
    json::Object details{{"approver", audit::PersonName(approver)},
                         {"check", refusal != nullptr ? refusal->check : std::string("none")},
                         {"why", out.error().Text()}};
    // If the event cannot be written, that error is returned in place of the passkey refusal.
    if (auto ok = Note(audit::kPasskeyRefused, actor, std::string(id), std::move(details)); !ok)
      return Fail(ok.error());
  }
  return out;
}

// One denial settles the request, however many approvals it has gathered. It goes through
// mayDecide rather than mayApprove, and asks for no approved device, lock check or passkey.
Result<store::Request> Service::Deny(std::string_view id, std::string_view message, std::string_view approver,
                                     const Actor& actor) {
  return decide(id,
                [&](store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) -> Result<void> {
                  ZEL_TRY_ASSIGN(const store::Approver account, deciderAccount(tx, approver, settings_));
                  ZEL_TRY(mayDecide(r, account));
                  r.status = RequestStatus::kDenied;
                  r.message = CleanText(message, 500);
                  r.decided_at = now;
                  r.decided_by = account.name;
                  // A decided request has nothing left to escalate, so the time is reset.
                  r.escalate_at = Time();
                  json::Object details{{"reason", r.message}, {"device_id", r.device_id}, {"approver", account.name}};
                  ZEL_TRY(record(tx, r, audit::kRequestDenied, actor, std::move(details)));
                  ZEL_TRY_ASSIGN(auto n, noticeOf(tx, kNoticeRequestDecided, r));
                  notices.push_back(std::move(n));
                  return {};
                });
}

// Withdraws a person's approvals from open requests and returns the ids affected. Each request's
// count is then worked out afresh instead of being lowered by one, because other approvers may
// have lost their standing too.
Result<std::vector<std::string>> Service::VoidApprovalsOf(std::string_view approver, const Actor& actor) {
  const std::string name = audit::PersonName(approver);
  std::vector<std::string> out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.RemoveOpenApprovalsOf(name));
    for (const std::string& id : out) {
      ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
      // A request that is gone needs no recount, though its id stays in the returned list.
      if (!r) continue;
      ZEL_TRY_ASSIGN(auto dev, tx.GetDevice(r->device_id));
      if (dev) {
        ZEL_TRY_ASSIGN(r->approvals, countEligible(tx, *r, *dev, settings_));
      } else {
        // Eligibility is judged against the device; without one, every approval left is counted.
        ZEL_TRY_ASSIGN(auto left, tx.ListApprovals(id));
        r->approvals = static_cast<std::int64_t>(left.size());
      }
      ZEL_TRY(record(tx, *r, audit::kRequestApprovalVoided, actor,
                     {{"approver", name},
                      {"approvals", static_cast<double>(r->approvals)},
                      {"approvals_needed", static_cast<double>(r->approvals_needed)}}));
    }
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

// Certifies the request's key and marks r approved, inside the caller's transaction. Any failure
// must reach the caller as an error, so that serial, certificate row, grant and events stand or
// fall together.
Result<void> Service::issue(store::Tx& tx, store::Request& r, const Time& now, const Actor& actor, std::string who,
                            json::Object details, std::string_view action) {
  // May be null when no rule has that name; the global extensions then apply and no grant is made.
  const config::Rule* rule = ruleNamed(r.rule);
  ZEL_TRY_ASSIGN(const std::int64_t serial, tx.NextSerial());
  // Checked when the request came; a row changed since is not certified.
  if (r.public_key.size() != 32) return Fail(Error::New("the key to certify is not a 32-byte Ed25519 key"));
  CertSpec spec;
  // The fixed-size span reads 32 bytes without checking, so the length test above must come first.
  spec.subject_key = protocol::Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32>(r.public_key.data(), 32));
  spec.serial = static_cast<std::uint64_t>(serial);
  spec.key_id = r.id;
  ZEL_TRY_ASSIGN_WRAP(std::string principal, principalFor(r), "issue certificate");
  spec.principals = {principal};
  spec.valid_after = now.Add(-settings_.backdate);
  // Validity runs from now, not from the backdated start: with a backdate of 60 seconds and a
  // validity of 3600, the window spans 3660. Zero or less falls back to the configured validity.
  spec.valid_before = now.Add(r.validity_seconds > 0 ? std::chrono::seconds(r.validity_seconds) : settings_.validity);
  // What the certificate permits is the rule's to say; the global list
  // stands for rules that say nothing.
  spec.extensions = rule != nullptr && rule->extensions ? *rule->extensions : settings_.extensions;
  if (settings_.pin_source_address) spec.source_address = r.address;
  ZEL_TRY_ASSIGN_WRAP(Bytes cert, issuer_.Issue(spec), "issue certificate");
  ZEL_TRY(tx.InsertCertificate({serial, r.id, principal, spec.valid_after, spec.valid_before, now}));
  r.status = RequestStatus::kApproved;
  r.decided_at = now;
  r.decided_by = std::move(who);
  r.serial = serial;
  r.principal = principal;
  r.certificate = std::move(cert);
  r.valid_after = spec.valid_after;
  r.valid_before = spec.valid_before;
  details["device_id"] = r.device_id;
  details["target_user"] = r.target_user;
  details["target_host"] = r.target_host;
  // This certificate counts as the grant's first use, so a maximum of 1 would leave nothing to
  // reuse. With a maximum of 5, used starts at 1 and 4 remain.
  if (action == audit::kRequestApproved && rule != nullptr && rule->reuse.count() > 0 && rule->reuse_max > 1 &&
      !rule->auto_approve) {
    store::Grant g{
        r.id, r.device_id, r.target_user, r.target_host, r.rule, now, now.Add(rule->reuse), rule->reuse_max, 1, {}, {}};
    ZEL_TRY(tx.PutGrant(g));
    r.reuse_until = g.until;
    r.reuse_remaining = g.max_uses - g.used;
    r.reuse_first = r.id;
    details["reuse_until"] = rfc3339(g.until);
    details["reuse_max"] = static_cast<double>(g.max_uses);
  }
  // Called once all fields of r, the reuse ones included, are set, since it receives the row along
  // with the event.
  ZEL_TRY(record(tx, r, action, actor, std::move(details)));
  json::Array extensions;
  for (const std::string& e : spec.extensions) extensions.emplace_back(e);
  json::Object issued{{"serial", static_cast<double>(serial)},
                      {"extensions", std::move(extensions)},
                      {"key_id", r.id},
                      {"principal", principal},
                      {"valid_after", rfc3339(spec.valid_after)},
                      {"valid_before", rfc3339(spec.valid_before)}};
  if (!spec.source_address.empty()) issued["source_address"] = spec.source_address;
  return tx.AppendAudit(Event(audit::kCertificateIssued, actor, r.id, std::move(issued)));
}

}  // namespace zel::server::approval
