/*
 * Decides which devices may ask for SSH certificates and carries each request from its creation to
 * a certificate, a refusal or its expiry. A device enrolls, waits with a short code and is
 * approved or revoked; an approved one creates requests, which a matching rule, approvers or the
 * clock then settle. The operations that change state share one shape: read the clock, do the
 * checks and writes with their audit events inside a single store transaction, and tell the
 * listener only after it succeeded. Requests change through a few shared steps: advance applies
 * what time has brought due, decide frames an approver's decision, issue makes the certificate,
 * and record writes the row with its audit event.
 */
#include "server/approval/approval.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "protocol/principal.h"
#include "protocol/ssh_wire.h"
#include "server/approval/revocation.h"

namespace zel::server::approval {
namespace {

// The error shows its own text but still answers Is(code), so the API can pick the HTTP status by
// code and pass the specific text on to the client.
Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

// Two hex digits come out per byte: the 16 bytes CreateRequest asks for make 32 characters. A
// failing random source is reported, never papered over with weaker bytes.
Result<std::string> RandomHex(std::size_t bytes) {
  Bytes b(bytes);
  if (auto ok = crypto::RandomBytes(b); !ok) return Fail(ok.error());
  return HexEncode(b);
}

// Eight random digits as "1234-5678", read out by the user to an admin.
Result<std::string> NewCode() {
  Bytes b(8);
  if (auto ok = crypto::RandomBytes(b); !ok) return Fail(ok.error());
  std::string code;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The dash goes in ahead of the fifth digit, which makes the nine characters LooksLikeCode
    // expects. Each byte gives one digit: 12 becomes '2', 255 becomes '5'.
    if (i == 4) code += '-';
    // 256 = 6 mod 10: digits 0..5 come out a little more often; the code
    // only has to be unlikely to guess, not uniform.
    code += static_cast<char>('0' + b[i] % 10);
  }
  return code;
}

// Tests the shape alone, not whether such a code was ever given out. A hex device ID holds no '-',
// so findDevice can take either kind of text and never confuse them.
bool LooksLikeCode(std::string_view s) {
  if (s.size() != 9 || s[4] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// An empty text passes, since there is no character to object to; the callers check the length as
// well.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Rfc3339(const Time& t) { return FormatRFC3339(t.ToUTC()); }

// Equal codes, in time that does not depend on where they differ.
bool SameCode(std::string_view a, std::string_view b) {
  // Returning early on the length tells nothing: a code is nine characters long by construction.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and looked at once at the end. Leaving the loop at the first
  // mismatch would let the time taken show how many leading characters were right.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// A letter or '_' comes first; digits, '.' and '-' may follow. So "web-1" passes while "1web" and
// "-l" do not, and a name can't be taken for a command-line option. The name ends up in the
// certificate's principal.
bool ValidUserName(std::string_view u) {
  if (u.empty() || u.size() > 32) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool first = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool rest = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!(first || (i > 0 && rest))) return false;
  }
  return true;
}

// Checks the characters and the length, not the structure of a DNS name: "a..b" passes. ':' lets
// IPv6 addresses such as "fe80::1" through, without brackets. Spaces, '/', '@' and '*' are
// refused, so a requested host can't act as a pattern.
bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

// Drops control characters and the Unicode line and paragraph separators, so that the result stays
// on one line. `max` counts bytes, and a character is taken whole or not at all: with a limit of
// 4, "abc" followed by a three-byte character gives "abc". The loop header has no increment
// because DecodeRune moves `i` on.
std::string CleanText(std::string_view s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0x2028 || r == 0x2029) continue;
    std::string one;
    AppendRune(one, r);
    if (out.size() + one.size() > max) break;
    out += one;
  }
  return out;
}

// Sixteen digits of the ID are enough to recognise a device in the audit log; the events that need
// the full ID carry it as their subject or in their details. A shorter ID is taken as it is.
Actor DeviceActor(std::string_view device_id, std::string_view address) {
  return {"device:" + std::string(device_id.substr(0, 16)), std::string(address)};
}

// The pending timeout and the validity are defaults here: a rule that sets its own takes
// precedence, in CreateRequest and issue.
Settings SettingsFrom(const config::Config& c) {
  Settings s;
  s.code_ttl = c.enrollment.code_ttl;
  s.pending_timeout = c.requests.pending_timeout;
  s.clock_skew = c.requests.clock_skew;
  s.validity = c.certificates.validity;
  s.backdate = c.certificates.backdate;
  s.extensions = c.certificates.extensions;
  s.pin_source_address = c.certificates.pin_source_address;
  s.rules = c.policy;
  return s;
}

Service::Service(store::Store& store, CertIssuer& issuer, Settings settings, Clock clock)
    : store_(store), issuer_(issuer), settings_(std::move(settings)), clock_(std::move(clock)) {}

// The clock is read again here, so an event's time may be slightly later than the `now` its
// operation wrote into the rows.
store::AuditEvent Service::Event(std::string action, const Actor& actor, std::string subject,
                                 json::Object details) const {
  return {0, clock_().ToUTC(), std::move(action), actor.who, actor.address, std::move(subject), std::move(details)};
}

// ---- devices ----

Result<EnrollResult> Service::Enroll(const Enrollment& e, const std::string& address) {
  // Enrolling covers both a new device and a known one that registers again. What can be checked
  // without the store is checked first, so a malformed enrollment opens no transaction.
  if (e.key_type != "ed25519") return Fail(Refuse(ErrInvalid, "only ed25519 device keys are supported"));
  if (e.public_key.size() != 32) return Fail(Refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  // The ID is the SHA-256 of the key in hex, so it can't be chosen freely: the same key finds the
  // same row again, and a new key is a new device.
  if (e.device_id != crypto::Sha256Hex(e.public_key)) {
    return Fail(Refuse(ErrInvalid, "device_id does not match public_key"));
  }
  const Time now = clock_().ToUTC();
  EnrollResult out;
  bool pending_notice = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto existing = tx.GetDevice(e.device_id);
    if (!existing) return Fail(existing.error());
    // A known device starts from its stored row and an unknown one from a blank one. The fields
    // not set below, such as the status and the owner, therefore survive a new registration: an
    // approved device stays approved and only its description is renewed.
    store::Device d = existing->value_or(store::Device{});
    const bool is_new = !existing->has_value();
    // Refused before anything is written. Otherwise a revoked device could overwrite its row by
    // registering again; it has to come back with a new key, and so with a new ID.
    if (!is_new && d.status == store::kDeviceRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    d.id = e.device_id;
    d.public_key = e.public_key;
    d.key_type = e.key_type;
    d.key_source = CleanText(e.key_source, 32);
    d.fallback_reason = CleanText(e.fallback_reason, 64);
    d.name = CleanText(e.name);
    d.hostname = CleanText(e.hostname);
    d.os_type = CleanText(e.os_type, 32);
    d.os_version = CleanText(e.os_version, 128);
    d.enrolled_at = now;
    d.address = address;
    if (is_new) d.status = std::string(store::kDevicePending);
    // A device that is already approved gets no code, as nobody has to let it in.
    if (d.status == store::kDevicePending) {
      // A fresh code on every registration ("re-enroll to renew"), unique
      // among pending devices.
      for (int tries = 0;; ++tries) {
        auto code = NewCode();
        if (!code) return Fail(code.error());
        auto taken = tx.FindDeviceByCode(*code);
        if (!taken) return Fail(taken.error());
        // A code found on this very device counts as free, because the row holding it is about to
        // be overwritten.
        if (!*taken || (*taken)->id == d.id) {
          d.code = *code;
          break;
        }
        // Gives up after 21 draws (tries 0 to 20) rather than looping on in a transaction when
        // codes keep colliding.
        if (tries == 20) return Fail(Error::New("no free verification code"));
      }
      d.code_expires = now.Add(settings_.code_ttl);
    }
    if (auto w = tx.PutDevice(d); !w) return w;
    auto ev = Event("device.enrolled", DeviceActor(d.id, address), d.id,
                    json::Object{{"name", d.name},
                                 {"hostname", d.hostname},
                                 {"key_type", d.key_type},
                                 {"key_source", d.key_source},
                                 {"status", d.status},
                                 {"first", is_new}});
    // The row and its audit event share the transaction: if the event can't be written, the
    // enrollment fails too.
    if (auto w = tx.AppendAudit(ev); !w) return w;
    out.device = d;
    out.approved = d.status == store::kDeviceApproved;
    pending_notice = !out.approved;
    // The code goes back to a device that still waits, for its user to read out.
    if (!out.approved) {
      out.code = d.code;
      out.code_expires = d.code_expires;
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  // Told only after the write succeeded, so no listener hears of a device that was not stored. An
  // approved device that registers again causes no notice.
  if (pending_notice) tell({{kNoticeDevicePending, {}, out.device}});
  return out;
}

// Finds a device by its code or by the start of its ID. The status is not looked at: the callers
// decide which states they accept.
Result<store::Device> Service::findDevice(store::Tx& tx, std::string_view code_or_id, const Time& now) {
  if (LooksLikeCode(code_or_id)) {
    auto d = tx.FindDeviceByCode(code_or_id);
    if (!d) return Fail(d.error());
    if (!*d) return Fail(Refuse(ErrNotFound, "no device is waiting with code " + std::string(code_or_id)));
    // The instant of expiry counts as expired: a code good until 12:00:00 is refused at 12:00:00.
    // This applies to lookups by code; an ID finds the device whatever became of its code.
    if (!now.Before((*d)->code_expires)) {
      return Fail(Refuse(ErrExpired, "verification code " + std::string(code_or_id) +
                                         " has expired; the device must enroll again for a new one"));
    }
    return **d;
  }
  // Upper-case hex is refused, not folded. The text is still arbitrary at this point, so it is
  // cleaned before it is echoed; the messages further down may repeat it as it is, since it passed
  // this check.
  if (code_or_id.size() < 8 || code_or_id.size() > 64 || !IsLowerHex(code_or_id)) {
    return Fail(Refuse(ErrInvalid, "not a verification code (1234-5678) or a device ID (8 to 64 hex digits): " +
                                       CleanText(code_or_id, 80)));
  }
  // Two results are enough to tell a unique prefix from an ambiguous one, however many devices
  // share it.
  auto found = tx.FindDevicesByPrefix(code_or_id, 2);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(Refuse(ErrNotFound, "no device " + std::string(code_or_id)));
  if (found->size() > 1) return Fail(Refuse(ErrInvalid, "device ID " + std::string(code_or_id) + " is ambiguous"));
  return found->front();
}

// Lets a waiting device in, named by its code or by 8 or more digits of its ID. For the case where
// the code has to be proven for one given device, see ApproveDeviceByCode.
Result<store::Device> Service::ApproveDevice(std::string_view code_or_id, const Actor& actor, std::string_view owner) {
  const Time now = clock_().ToUTC();
  const std::string person = CleanText(owner, 64);
  // A name that cleaning shortened is refused, not stored in its changed form: 70 letters would
  // come back as 64. Approve later compares the owner with the approver's name, and an altered
  // name would no longer match there.
  if (person.size() != owner.size()) return Fail(Refuse(ErrInvalid, "an owner's name is one line of at most 64 bytes"));
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto d = findDevice(tx, code_or_id, now);
    if (!d) return Fail(d.error());
    if (d->status == store::kDeviceApproved)
      return Fail(Refuse(ErrDecided, "device " + d->id + " is already approved"));
    if (d->status == store::kDeviceRevoked) {
      return Fail(Refuse(ErrDeviceRevoked, "device " + d->id + " is revoked; it must enroll with a new key"));
    }
    // Past the two status checks the device is pending, as approvePending requires. The flag
    // records in the audit log whether a code or an ID was given.
    if (auto w = approvePending(tx, *d, actor, person, LooksLikeCode(code_or_id), now); !w) return w;
    out = *d;
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// Approves the device with exactly this ID if the caller also knows its code. A wrong code has to
// leave an audit event, and an error returned from the transaction would undo it; so the lambda
// succeeds with `wrong` set, and the refusal is made after the commit.
Result<store::Device> Service::ApproveDeviceByCode(std::string_view device_id, std::string_view code,
                                                   const Actor& actor, std::string_view owner) {
  const Time now = clock_().ToUTC();
  const std::string person = CleanText(owner, 64);
  store::Device out;
  bool wrong = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Reset at the start of the lambda, so that a repeated run does not inherit the outcome of an
    // earlier one.
    wrong = false;
    auto found = tx.GetDevice(device_id);
    if (!found) return Fail(found.error());
    // The test for an empty code matters: SameCode finds two empty texts equal, so without it an
    // empty input would match a device that has no code. Unknown, approved and revoked devices all
    // get this same answer.
    if (!*found || (*found)->status != store::kDevicePending || (*found)->code.empty()) {
      return Fail(Refuse(ErrNotFound, "device " + CleanText(device_id, 80) + " is not waiting for approval"));
    }
    store::Device& d = **found;
    // Tested before the code itself, so that a late caller does not learn whether the code was
    // right.
    if (!now.Before(d.code_expires)) {
      return Fail(Refuse(ErrExpired, "the verification code of device " + d.id + " has expired"));
    }
    if (!SameCode(code, d.code)) {
      // Kept, unlike the refusal itself: a run of wrong codes is worth seeing.
      wrong = true;
      return tx.AppendAudit(Event("device.code_refused", actor, d.id, json::Object{{"name", d.name}}));
    }
    // Comes after the code check, so that a wrong code is logged even when the owner's name is bad
    // too.
    if (person.size() != owner.size()) {
      return Fail(Refuse(ErrInvalid, "an owner's name is one line of at most 64 bytes"));
    }
    if (auto w = approvePending(tx, d, actor, person, true, now); !w) return w;
    out = d;
    return {};
  });
  if (!ok) return Fail(ok.error());
  if (wrong)
    return Fail(Refuse(ErrWrongCode, "that is not the verification code of device " + CleanText(device_id, 80)));
  return out;
}

// The last step of both ways to approve a device. The caller has checked that `d` is pending, and
// `d` is changed in place, so callers copy it afterwards. Clearing the code means it can't be used
// a second time and is free for another device.
Result<void> Service::approvePending(store::Tx& tx, store::Device& d, const Actor& actor, const std::string& owner,
                                     bool by_code, const Time& now) {
  d.status = std::string(store::kDeviceApproved);
  d.code.clear();
  d.decided_at = now;
  d.decided_by = actor.who;
  d.owner = owner;
  if (auto w = tx.PutDevice(d); !w) return w;
  json::Object details{{"name", d.name}, {"by_code", by_code}};
  if (!owner.empty()) details["owner"] = owner;
  return tx.AppendAudit(Event("device.approved", actor, d.id, std::move(details)));
}

// Revokes the device, its live certificates and its undecided requests in one transaction, so that
// no reader finds a revoked device with a request still waiting.
Result<store::Device> Service::RevokeDevice(std::string_view id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // findDevice would accept a code, so codes are turned away before it is asked.
    if (LooksLikeCode(id)) return Fail(Refuse(ErrInvalid, "revoke takes a device ID, not a code"));
    auto d = findDevice(tx, id, now);
    if (!d) return Fail(d.error());
    if (d->status == store::kDeviceRevoked) return Fail(Refuse(ErrDecided, "device " + d->id + " is already revoked"));
    d->status = std::string(store::kDeviceRevoked);
    d->code.clear();
    d->decided_at = now;
    d->decided_by = actor.who;
    if (auto w = tx.PutDevice(*d); !w) return w;
    if (auto w = tx.AppendAudit(Event("device.revoked", actor, d->id, json::Object{{"name", d->name}})); !w) return w;
    // Marking the device stops new certificates, but one already issued stays valid on its own
    // until it expires. That is why those are revoked here as well.
    if (auto w = revokeLiveCertificates(tx, {LockKind::kDevice, d->id}, "device revoked", actor, now); !w) {
      return Fail(w.error());
    }
    // Its undecided requests go with it.
    auto pending = tx.ListRequests({.pending_only = true, .limit = 100000});
    if (!pending) return Fail(pending.error());
    for (store::Request& r : *pending) {
      // The list holds the pending requests of all devices; the others are passed over.
      if (r.device_id != d->id) continue;
      r.status = std::string(kDenied);
      r.message = "device revoked";
      r.decided_at = now;
      r.decided_by = actor.who;
      r.escalate_at = Time();
      if (auto w = record(tx, r, "request.denied", actor, {{"reason", r.message}, {"device_id", r.device_id}}); !w) {
        return w;
      }
    }
    out = *d;
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<std::vector<store::Device>> Service::Devices() {
  std::vector<store::Device> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto list = tx.ListDevices();
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// ---- requests ----

config::Rule RuleFor(const std::vector<config::Rule>& rules, std::string_view host, std::string_view user) {
  // Host patterns ignore case, as host names do; user patterns are compared exactly, since login
  // names can differ by case alone. An empty pattern list matches nothing.
  auto any = [](const std::vector<std::string>& patterns, std::string_view text, bool fold) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return config::GlobMatch(p, text, fold); });
  };
  // The first rule that matches both host and user wins, so their order matters. With "db-*" for
  // "root" ahead of "*" for "*", root on db-1 gets the first rule and alice on db-1 the second; in
  // the reverse order the narrow rule would never be reached.
  for (const config::Rule& r : rules) {
    if (any(r.hosts, host, true) && any(r.users, user, false)) return r;
  }
  // With no match, the request gets the defaults of config::Rule under the default rule's name, so
  // a request always has a rule to name.
  config::Rule fallback;
  fallback.name = std::string(kDefaultRule);
  return fallback;
}

// Escalated and signing are not stored states: the row stays pending and the two are worked out
// here. Escalation is looked at first, so a request with one of two approvals that has also
// escalated is reported as escalated. The view may point into `r.status`, so `r` has to outlive
// it.
std::string_view WireStatus(const store::Request& r) {
  if (r.status != kPending) return r.status;
  if (!r.escalated_at.IsZero()) return kEscalated;
  if (r.approvals > 0) return kSigning;
  return kPending;
}

// Call this after record, so that the notice shows the request as it was stored. A device that
// can't be found leaves the notice's device blank and is no error; a failing store is one.
Result<Notice> Service::noticeOf(store::Tx& tx, std::string_view event, const store::Request& r) {
  Notice n{event, r, {}};
  auto d = tx.GetDevice(r.device_id);
  if (!d) return Fail(d.error());
  if (*d) n.device = std::move(**d);
  return n;
}

// Called once the transaction has succeeded, never inside it. A listener must not hear of a change
// that was then undone, nor hold up the store while it works.
void Service::tell(const std::vector<Notice>& notices) {
  if (listener_ == nullptr) return;
  for (const Notice& n : notices) listener_->Notify(n);
}

Result<void> Service::record(store::Tx& tx, store::Request& r, std::string action, const Actor& actor,
                             json::Object details) {
  // The store is given the version the row was read with; the copy in memory moves on only when
  // the write went through. pollAnswer hands this version to the answer cache, so a change made to
  // a request has to come through here.
  if (auto w = tx.UpdateRequest(r); !w) return w;
  ++r.version;
  details["rule"] = r.rule;
  return tx.AppendAudit(Event(std::move(action), actor, r.id, std::move(details)));
}

// Turns a pending request into an approved one with its certificate. All decisions have been made
// by the caller: nothing here asks about the device, the approvers or locks. It runs in the
// caller's transaction, so a failure to sign or to write leaves neither a certificate row nor an
// approval behind.
Result<void> Service::issue(store::Tx& tx, store::Request& r, const Time& now, const Actor& actor, std::string who,
                            json::Object details) {
  auto serial = tx.NextSerial();
  if (!serial) return Fail(serial.error());
  // Checked when the request came; a row changed since is not certified.
  if (r.public_key.size() != 32) return Fail(Error::New("the key to certify is not a 32-byte Ed25519 key"));
  CertSpec spec;
  spec.subject_key = protocol::Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32>(r.public_key.data(), 32));
  spec.serial = static_cast<std::uint64_t>(*serial);
  // sshd logs the key ID at login, which leads from a host's log back to the request.
  spec.key_id = r.id;
  // The login on this one host: a host accepts only principals naming itself.
  auto principal = protocol::LoginPrincipal(r.target_user, r.target_host);
  if (!principal) return Fail(principal.error().Wrap("issue certificate"));
  spec.principals = {*principal};
  // Starting a little in the past helps hosts whose clocks run behind: they would refuse a
  // certificate that is not valid yet. With a backdate of one minute, one issued at 12:00 is valid
  // from 11:59.
  spec.valid_after = now.Add(-settings_.backdate);
  // Counted from `now`, not from the backdated start, so backdating takes nothing from the usable
  // time: 300 seconds at 12:00 end at 12:05. Zero on the request means that its rule set no
  // validity, and the general setting applies.
  spec.valid_before = now.Add(r.validity_seconds > 0 ? std::chrono::seconds(r.validity_seconds) : settings_.validity);
  spec.extensions = settings_.extensions;
  // Ties the certificate to the address the request came from; without the setting the field stays
  // empty, and the audit event below leaves it out too.
  if (settings_.pin_source_address) spec.source_address = r.address;
  auto cert = issuer_.Issue(spec);
  if (!cert) return Fail(cert.error().Wrap("issue certificate"));
  if (auto w = tx.InsertCertificate({*serial, r.id, r.target_user, spec.valid_after, spec.valid_before, now}); !w) {
    return w;
  }
  // The request is changed only now, after signing and storing the certificate have both
  // succeeded.
  r.status = std::string(kApproved);
  r.decided_at = now;
  r.decided_by = std::move(who);
  r.serial = *serial;
  r.certificate = std::move(*cert);
  r.valid_after = spec.valid_after;
  r.valid_before = spec.valid_before;
  details["device_id"] = r.device_id;
  details["target_user"] = r.target_user;
  details["target_host"] = r.target_host;
  if (auto w = record(tx, r, "request.approved", actor, std::move(details)); !w) return w;
  // JSON numbers are doubles, which hold whole numbers exactly up to 2^53.
  json::Object issued{{"serial", static_cast<double>(*serial)},
                      {"key_id", r.id},
                      {"principal", *principal},
                      {"valid_after", Rfc3339(spec.valid_after)},
                      {"valid_before", Rfc3339(spec.valid_before)}};
  if (!spec.source_address.empty()) issued["source_address"] = spec.source_address;
  return tx.AppendAudit(Event("certificate.issued", actor, r.id, std::move(issued)));
}

// Checks a device's request and stores it, then issues the certificate at once if its rule says
// so. The order of the checks inside the transaction matters: the signature shows who is asking,
// then come the device's status, locks, the caller's `admit`, the reason and the replay check, and
// only then is anything about the request written.
Result<store::Request> Service::CreateRequest(const protocol::CertRequestMsg& msg, const std::string& address,
                                              const std::function<Result<void>(const store::Device&)>& admit) {
  const Time now = clock_().ToUTC();
  // The whole ID is required here; prefixes are for people at findDevice.
  if (msg.DeviceKeyID.size() != 64 || !IsLowerHex(msg.DeviceKeyID)) {
    return Fail(Refuse(ErrInvalid, "invalid device_key_id"));
  }
  if (msg.PublicKey.size() != 32) return Fail(Refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  if (!ValidUserName(msg.TargetUser)) return Fail(Refuse(ErrInvalid, "invalid target_user"));
  if (!ValidHostName(msg.TargetHost)) return Fail(Refuse(ErrInvalid, "invalid target_host"));
  // The device signs only the ephemeral key, so the time window cannot stop
  // a replay on its own: refusing a key seen before does (below).
  if (msg.Timestamp.IsZero()) return Fail(Refuse(ErrInvalid, "missing timestamp"));
  // Positive when the device's clock is ahead. Both directions have the same limit, which itself
  // still passes: with five minutes allowed, 12:05:00 is accepted at 12:00:00 and 12:05:01 is not.
  auto skew = msg.Timestamp.Sub(now);
  // Compared without negating: the difference saturates at the duration's
  // least value for a timestamp ages away, whose negation overflows.
  if (skew > settings_.clock_skew || skew < -settings_.clock_skew) {
    return Fail(Refuse(ErrInvalid, "request timestamp is too far from the gateway's clock"));
  }
  // Shown to approvers and on terminals: one line, no control characters.
  const std::string reason(Trim(CleanText(msg.Reason, kMaxReason), " "));
  const config::Rule rule = RuleFor(settings_.rules, msg.TargetHost, msg.TargetUser);
  auto id = RandomHex(16);
  if (!id) return Fail(id.error());

  store::Request out;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Emptied at the start of each run, so that a repeated transaction can't send its notices
    // twice.
    notices.clear();
    auto d = tx.GetDevice(msg.DeviceKeyID);
    if (!d) return Fail(d.error());
    if (!*d) return Fail(Error::Fixed(ErrUnknownDevice));
    const store::Device& dev = **d;
    // The signature first: a device's state is told only to its holder.
    if (!crypto::Ed25519Verify(dev.public_key, msg.PublicKey, msg.Signature)) {
      return Fail(Error::Fixed(ErrBadSignature));
    }
    if (dev.status == store::kDeviceRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    if (dev.status != store::kDeviceApproved) return Fail(Error::Fixed(ErrDeviceNotApproved));
    if (auto unlocked = checkUnlocked(tx, dev, msg.TargetHost, now); !unlocked) return unlocked;
    // Comes after the signature, so nobody can use up another device's allowance by naming its ID.
    // What `admit` does lies outside the transaction: a token taken from the API's limiter stays
    // taken even if a later check refuses the request.
    if (admit) {
      if (auto admitted = admit(dev); !admitted) return admitted;
    }
    // A reason made of spaces alone was trimmed to nothing above and counts as missing.
    if (rule.require_reason && reason.empty()) {
      return Fail(Refuse(ErrReasonRequired, "a reason is required to connect as " + msg.TargetUser + " to " +
                                                msg.TargetHost + " (rule " + rule.name + "): give one with --reason"));
    }
    // False means that this key was seen before. The key is remembered in the transaction that
    // stores the request, so a request that fails does not leave its key marked as used.
    auto fresh = tx.RememberKey(crypto::Sha256(msg.PublicKey), now);
    if (!fresh) return Fail(fresh.error());
    if (!*fresh) return Fail(Error::Fixed(ErrReplayed));

    store::Request r;
    r.id = "req_" + *id;
    r.device_id = dev.id;
    r.target_user = msg.TargetUser;
    r.target_host = msg.TargetHost;
    r.public_key = msg.PublicKey;
    r.status = std::string(kPending);
    r.created_at = now;
    r.expires_at = now.Add(rule.pending_timeout.value_or(settings_.pending_timeout));
    r.address = address;
    r.version = 1;
    // The terms of the rule are copied onto the request, so a request that waits is decided by the
    // terms it was created under even if the configured rules differ by then.
    r.rule = rule.name;
    r.reason = reason;
    r.approvals_needed = rule.approvals;
    r.groups = rule.groups;
    r.escalate_to = rule.escalate_to;
    // Without a delay the field stays zero, which advance reads as no escalation.
    if (rule.escalate_after.count() > 0) r.escalate_at = now.Add(rule.escalate_after);
    // Zero stands for no validity of the rule's own; issue then uses the general setting.
    r.validity_seconds = rule.validity ? rule.validity->count() : 0;
    if (auto w = tx.InsertRequest(r); !w) return w;
    const Actor requester = DeviceActor(dev.id, address);
    json::Object created{{"device_id", dev.id},
                         {"device_name", dev.name},
                         {"target_user", r.target_user},
                         {"target_host", r.target_host},
                         {"public_key_sha256", crypto::Sha256Hex(r.public_key)},
                         {"rule", r.rule},
                         {"approvals_needed", static_cast<double>(r.approvals_needed)}};
    if (!r.reason.empty()) created["reason"] = r.reason;
    if (auto w = tx.AppendAudit(Event("request.created", requester, r.id, std::move(created))); !w) return w;
    // Taken while the request is still pending, so listeners hear of its creation first and of its
    // decision second, even when the rule approves it right away.
    notices.push_back({kNoticeRequestCreated, r, dev});
    // Issued in the same transaction: the caller gets the certificate with its first answer, and
    // if signing fails no request is left behind.
    if (rule.auto_approve) {
      if (auto w = issue(tx, r, now, {"gateway", "local"}, "policy:" + rule.name, {{"auto_approve", true}}); !w) {
        return w;
      }
      notices.push_back({kNoticeRequestDecided, r, dev});
    }
    out = std::move(r);
    return {};
  });
  if (!ok) return Fail(ok.error());
  tell(notices);
  return out;
}

// Applies to a pending request what the clock has brought due, changing `r` in place. True means
// that it has just expired; an escalation returns false, because the request can still be decided.
// Expiry is tested first: one that should escalate at 12:05 and expire at 12:10, first looked at
// at 12:11, expires without escalating.
Result<bool> Service::advance(store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) {
  if (r.status != kPending) return false;
  const Actor gateway{"gateway", "local"};
  if (!now.Before(r.expires_at)) {
    r.status = std::string(kExpired);
    r.decided_at = now;
    r.decided_by = "gateway";
    r.escalate_at = Time();
    if (auto w = record(tx, r, "request.expired", gateway, {{"expires_at", Rfc3339(r.expires_at)}}); !w) {
      return Fail(w.error());
    }
    auto n = noticeOf(tx, kNoticeRequestDecided, r);
    if (!n) return Fail(n.error());
    notices.push_back(std::move(*n));
    return true;
  }
  if (!r.escalate_at.IsZero() && !now.Before(r.escalate_at)) {
    // Clearing the due time makes the escalation happen once; `escalated_at` is what WireStatus
    // and MayDecide go by from then on.
    r.escalate_at = Time();
    r.escalated_at = now;
    if (auto w = record(tx, r, "request.escalated", gateway, {{"escalate_to", r.escalate_to}}); !w) {
      return Fail(w.error());
    }
    auto n = noticeOf(tx, kNoticeRequestEscalated, r);
    if (!n) return Fail(n.error());
    notices.push_back(std::move(*n));
  }
  return false;
}

// Reads first and opens a write transaction only when the request is due for expiry or escalation,
// so the many polls of a waiting request do not queue for the write lock.
Result<store::Request> Service::GetRequest(std::string_view id) {
  const Time now = clock_().ToUTC();
  std::optional<store::Request> found;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto r = tx.GetRequest(id);
    if (!r) return Fail(r.error());
    found = std::move(*r);
    return {};
  });
  if (!ok) return Fail(ok.error());
  if (!found) return Fail(Refuse(ErrNotFound, "request not found"));
  // The same conditions as in advance, which does the work; a change to one has to be made in the
  // other.
  const bool due = found->status == kPending && (!now.Before(found->expires_at) ||
                                                 (!found->escalate_at.IsZero() && !now.Before(found->escalate_at)));
  if (!due) return *found;
  // Due: move it on under the write lock (someone may have decided it since
  // the read).
  std::vector<Notice> notices;
  ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    notices.clear();
    auto r = tx.GetRequest(id);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(Refuse(ErrNotFound, "request not found"));
    // If the request was decided in the meantime, advance leaves it alone and the caller gets that
    // decision.
    auto expired = advance(tx, **r, now, notices);
    if (!expired) return Fail(expired.error());
    found = std::move(**r);
    return {};
  });
  if (!ok) return Fail(ok.error());
  tell(notices);
  return *found;
}

Result<std::vector<store::Request>> Service::Requests(bool pending_only) {
  std::vector<store::Request> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto list = tx.ListRequests({.pending_only = pending_only});
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<std::vector<store::Approval>> Service::Approvals(std::string_view id) {
  std::vector<store::Approval> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto list = tx.ListApprovals(id);
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// Expires and escalates requests that nobody is polling. All of them share one transaction, so an
// error on one gives up the whole sweep, and no notices go out.
Result<Service::Swept> Service::Sweep() {
  const Time now = clock_().ToUTC();
  Swept out;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    out = {};
    notices.clear();
    auto due = tx.DuePendingRequests(now);
    if (!due) return Fail(due.error());
    for (const std::string& id : *due) {
      auto r = tx.GetRequest(id);
      if (!r) return Fail(r.error());
      if (!*r) continue;
      // advance returns false both for an escalation and for nothing done, so the state before the
      // call is kept to tell the two apart.
      const bool was_escalated = !(*r)->escalated_at.IsZero();
      auto expired = advance(tx, **r, now, notices);
      if (!expired) return Fail(expired.error());
      if (*expired) {
        out.expired.push_back(id);
      } else if (!was_escalated && !(*r)->escalated_at.IsZero()) {
        out.escalated.push_back(id);
      }
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  tell(notices);
  return out;
}

// The frame around Approve and Deny: loads the request, brings it up to date, makes sure that it
// is still open and then runs `step` in the same transaction. Two approvers deciding at once
// therefore each see the other's result or none of it.
Result<store::Request> Service::decide(std::string_view id, const Step& step) {
  const Time now = clock_().ToUTC();
  store::Request out;
  bool expired_now = false;
  std::vector<Notice> notices;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    notices.clear();
    auto found = tx.GetRequest(id);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(Refuse(ErrNotFound, "no request " + CleanText(id, 80)));
    store::Request& r = **found;
    // Done before the decision, so a request past its time can't be approved merely because no
    // sweep has run yet. An escalation that is due takes effect here too, and its group may decide
    // at once; if `step` then refuses, the escalation is undone with the rest and left for later.
    auto expired = advance(tx, r, now, notices);
    if (!expired) return Fail(expired.error());
    if (*expired) {
      // Commit the expiry; the caller still learns that it cannot decide.
      expired_now = true;
      out = r;
      return {};
    }
    if (r.status != kPending) {
      return Fail(
          Refuse(r.status == kExpired ? ErrExpired : ErrDecided, "request " + r.id + " is already " + r.status));
    }
    if (auto done = step(tx, r, now, notices); !done) return done;
    out = r;
    return {};
  });
  if (!ok) return Fail(ok.error());
  tell(notices);
  // The expiry is committed and told like any other, and only then reported as an error, since an
  // error inside the transaction would have undone it.
  if (expired_now) return Fail(Refuse(ErrExpired, "request " + out.id + " is already expired"));
  return out;
}

namespace {

// The approver may decide about `r`: the rule names no groups, or the
// approver is in one of them (or in the escalation group, once escalated).
Result<void> MayDecide(const store::Request& r, const Approver& a) {
  if (r.groups.empty()) return {};
  auto in = [&](std::string_view g) { return std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end(); };
  if (std::any_of(r.groups.begin(), r.groups.end(), in)) return {};
  // The escalation group has no say before the escalation: with groups "dba" and escalation to
  // "oncall", someone only in "oncall" is refused until `escalated_at` is set. The refusal below
  // names that group under the same condition.
  if (!r.escalated_at.IsZero() && !r.escalate_to.empty() && in(r.escalate_to)) return {};
  std::string groups = Join(r.groups, ", ");
  if (!r.escalated_at.IsZero() && !r.escalate_to.empty()) groups += ", or " + r.escalate_to + " (escalated)";
  return Fail(Refuse(ErrNotInGroup, CleanText(a.name, 64) + " may not decide request " + r.id + " (rule " + r.rule +
                                        "): approvers must be in " + groups));
}

// Cleaned with the same 64-byte limit as a device owner's name, because Approve compares the two.
Result<std::string> ApproverName(const Approver& a) {
  std::string name = CleanText(a.name, 64);
  if (name.empty()) return Fail(Refuse(ErrInvalid, "an approver needs a name"));
  return name;
}

}  // namespace

// Adds one approval, and issues the certificate when it is the last one needed. The device is
// looked at again because it may have been revoked, or a lock set, since the request came in.
Result<store::Request> Service::Approve(std::string_view id, const Approver& approver, const Actor& actor) {
  auto name = ApproverName(approver);
  if (!name) return Fail(name.error());
  return decide(
      id, [&](store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) -> Result<void> {
        auto dev = tx.GetDevice(r.device_id);
        if (!dev) return Fail(dev.error());
        if (!*dev || (*dev)->status != store::kDeviceApproved) {
          return Fail(Refuse(ErrDeviceRevoked, "the device of request " + r.id + " is no longer approved"));
        }
        // Applies when the device has an owner on record; the names have to be equal to the
        // letter.
        if (!(*dev)->owner.empty() && (*dev)->owner == *name) {
          return Fail(
              Refuse(ErrSelfApproval, *name + " may not approve request " + r.id + ", made from their own device"));
        }
        if (auto ok = MayDecide(r, approver); !ok) return ok;
        if (auto ok = checkUnlocked(tx, **dev, r.target_host, now); !ok) return ok;
        // The store refuses a second approval of a request under the same name, so one person
        // can't supply both approvals where a rule asks for two.
        if (auto added = tx.AddApproval({r.id, *name, now}); !added) {
          if (added.error().Is(store::ErrConflict)) {
            return Fail(Refuse(ErrAlreadyApproved, *name + " has already approved request " + r.id));
          }
          return added;
        }
        ++r.approvals;
        json::Object details{{"approver", *name},
                             {"approvals", static_cast<double>(r.approvals)},
                             {"approvals_needed", static_cast<double>(r.approvals_needed)}};
        // With two needed, the first approval makes 1 of 2: it is recorded and the request stays
        // pending, which WireStatus reports as signing. The second makes 2 of 2 and goes on to
        // issue.
        if (r.approvals < r.approvals_needed) return record(tx, r, "request.approval", actor, std::move(details));
        if (auto ok = issue(tx, r, now, actor, *name, std::move(details)); !ok) return ok;
        notices.push_back({kNoticeRequestDecided, r, **dev});
        return Result<void>{};
      });
}

// One denial settles the request, however many approvals it has gathered. Unlike Approve, this
// does not look at the device's state or owner, so a request can be turned down whatever became of
// its device.
Result<store::Request> Service::Deny(std::string_view id, std::string_view message, const Approver& approver,
                                     const Actor& actor) {
  auto name = ApproverName(approver);
  if (!name) return Fail(name.error());
  return decide(id,
                [&](store::Tx& tx, store::Request& r, const Time& now, std::vector<Notice>& notices) -> Result<void> {
                  if (auto ok = MayDecide(r, approver); !ok) return ok;
                  r.status = std::string(kDenied);
                  // The requester sees this text in the poll answer, hence the cleaning.
                  r.message = CleanText(message, 500);
                  r.decided_at = now;
                  r.decided_by = *name;
                  r.escalate_at = Time();
                  json::Object details{{"reason", r.message}, {"device_id", r.device_id}, {"approver", *name}};
                  if (auto w = record(tx, r, "request.denied", actor, std::move(details)); !w) return w;
                  auto n = noticeOf(tx, kNoticeRequestDecided, r);
                  if (!n) return Fail(n.error());
                  notices.push_back(std::move(*n));
                  return Result<void>{};
                });
}

// ---- servers and audit ----

Result<std::vector<store::Server>> Service::ServersFor(std::string_view device_id) {
  // The list is for approved devices. The three refusals stay apart because the API answers an
  // unknown device with 401 and a revoked or waiting one with 403.
  std::vector<store::Server> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto d = tx.GetDevice(device_id);
    if (!d) return Fail(d.error());
    if (!*d) return Fail(Error::Fixed(ErrUnknownDevice));
    if ((*d)->status == store::kDeviceRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    if ((*d)->status != store::kDeviceApproved) return Fail(Error::Fixed(ErrDeviceNotApproved));
    auto list = tx.ListServers();
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<std::vector<store::Server>> Service::Servers() {
  // No device is checked here, unlike in ServersFor; who may see the list is up to the caller.
  std::vector<store::Server> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto list = tx.ListServers();
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<void> Service::AddServer(const store::Server& s, const Actor& actor) {
  if (!ValidHostName(s.name)) return Fail(Refuse(ErrInvalid, "invalid server name " + CleanText(s.name, 80)));
  // The order of the ports counts: the API sends the first one as the server's "port", and the
  // whole list only when there are several.
  if (s.ports.empty()) return Fail(Refuse(ErrInvalid, "a server needs a port"));
  for (std::int64_t p : s.ports) {
    if (p < 1 || p > 65535) return Fail(Refuse(ErrInvalid, Sprintf("invalid port %lld", static_cast<long long>(p))));
  }
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    if (auto w = tx.PutServer(s); !w) return w;
    json::Array ports;
    for (std::int64_t p : s.ports) ports.emplace_back(static_cast<double>(p));
    return tx.AppendAudit(Event("server.added", actor, s.name, json::Object{{"ports", std::move(ports)}}));
  });
}

Result<void> Service::RemoveServer(std::string_view name, const Actor& actor) {
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    auto removed = tx.RemoveServer(name);
    if (!removed) return Fail(removed.error());
    // Removing an unknown server is an error and leaves no audit event, so a mistyped name does
    // not pass for a removal.
    if (!*removed) return Fail(Refuse(ErrNotFound, "no server " + CleanText(name, 80)));
    return tx.AppendAudit(Event("server.removed", actor, std::string(name), {}));
  });
}

Result<std::vector<store::AuditEvent>> Service::Audit(const Time& since, std::size_t limit) {
  std::vector<store::AuditEvent> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    auto list = tx.ListAudit(since, limit);
    if (!list) return Fail(list.error());
    out = std::move(*list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// Writes an audit event on its own, for something that changes no other row here.
Result<void> Service::Note(std::string action, const Actor& actor, std::string subject, json::Object details) {
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    return tx.AppendAudit(Event(std::move(action), actor, std::move(subject), std::move(details)));
  });
}

}  // namespace zel::server::approval
