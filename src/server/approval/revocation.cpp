// Locks and revocation: who may no longer get certificates, which issued
// ones are taken back, and the list that tells the hosts.

#include "server/approval/revocation.h"

#include <algorithm>

#include "base/strings.h"
#include "protocol/krl.h"
#include "protocol/principal.h"

namespace zel::server::approval {
namespace {

Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

// A requested host as locks name it; a name CanonicalHostName refuses
// (none gets this far) is compared as it is, in lower case.
std::string hostName(std::string_view host) {
  auto canonical = protocol::CanonicalHostName(host);
  return canonical ? *canonical : lockName(host);
}

// Each kind is compared in its stored form: a device's full id, an owner's name in lower case, a
// host's canonical name. `host` must have been through hostName; an unknown kind matches nothing.
bool lockMatches(const store::Lock& l, const store::Device& d, const std::string& host) {
  if (l.kind == LockKindName(LockKind::kDevice)) return l.name == d.id;
  // A device without an owner is under no person's lock. The owner is folded here, so a lock on
  // "anna" holds for "Anna".
  if (l.kind == LockKindName(LockKind::kUser)) return !d.owner.empty() && l.name == lockName(d.owner);
  if (l.kind == LockKindName(LockKind::kHost)) return l.name == host;
  return false;
}

// The counterpart of lockMatches for issued certificates. Only the certificate's side is
// normalised, so t.name must already be in its stored form: a user target "Anna" would match
// nobody.
bool certMatches(const store::LiveCertificate& c, const LockTarget& t) {
  switch (t.kind) {
    case LockKind::kDevice:
      return c.device_id == t.name;
    case LockKind::kUser:
      return !c.owner.empty() && lockName(c.owner) == t.name;
    case LockKind::kHost:
      return hostName(c.target_host) == t.name;
  }
  return false;
}

std::string rfc3339(const Time& t) { return FormatRFC3339(t.ToUTC()); }

// The details every event about a target carries; those the history
// filters by get their usual names.
json::Object targetDetails(const LockTarget& t) {
  json::Object o{{"kind", std::string(LockKindName(t.kind))}, {"name", t.name}};
  if (t.kind == LockKind::kDevice) o["device_id"] = t.name;
  if (t.kind == LockKind::kHost) o["target_host"] = t.name;
  return o;
}

}  // namespace

// These words are stored as a lock's kind and compared in lockMatches; changing one would leave
// the locks stored under it matching nothing.
std::string_view LockKindName(LockKind k) {
  switch (k) {
    case LockKind::kUser:
      return "user";
    case LockKind::kDevice:
      return "device";
    case LockKind::kHost:
      return "host";
  }
  return "?";
}

// Compares with LockKindName's own words, so the two cannot drift apart. The match is exact:
// "user" is taken, "User" is refused.
Result<LockKind> ParseLockKind(std::string_view word) {
  for (LockKind k : {LockKind::kUser, LockKind::kDevice, LockKind::kHost}) {
    if (word == LockKindName(k)) return k;
  }
  return Fail(Refuse(ErrInvalid, "a lock is on a user, a device or a host, not " + CleanText(word, 40)));
}

// Bytes outside A to Z stay as they are, whatever the locale, and the length is kept: "Anna-B"
// becomes "anna-b".
std::string lockName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Runs in the caller's transaction, so the answer and what the caller writes next rest on the same
// state. hostName settles only spelling, while AddLock stores a host lock under the server's name,
// so the name resolveHost gives is the one that meets it.
Result<void> checkUnlocked(store::Tx& tx, const store::Device& device, std::string_view host, const Time& now) {
  ZEL_TRY_ASSIGN(auto locks, tx.ListLocks(now));
  const std::string h = hostName(host);
  for (const store::Lock& l : locks) {
    if (lockMatches(l, device, h)) return Fail(Refuse(ErrLocked, "locked: " + l.reason));
  }
  return {};
}

// Reads all live certificates and picks out the target's here. An empty result means nothing was
// revoked, and then neither the list's version nor the audit trail is touched.
Result<std::vector<std::int64_t>> revokeLiveCertificates(store::Tx& tx, const LockTarget& target,
                                                         const std::string& reason, const Actor& actor,
                                                         const Time& now) {
  ZEL_TRY_ASSIGN(auto live, tx.ListLiveCertificates(now));
  std::vector<std::int64_t> out;
  for (const store::LiveCertificate& c : live) {
    if (!certMatches(c, target)) continue;
    ZEL_TRY_ASSIGN(auto revoked, tx.RevokeCertificate({c.serial, now, reason, actor.Who()}));
    // Only serials for which the store reports true count. If 5 and 7 match and the store gives
    // false for 7, the result holds 5 alone.
    if (revoked) out.push_back(c.serial);
  }
  if (out.empty()) return out;
  // One bump for the whole batch, in the same transaction as the revocations, so the new version
  // and its serials are written together.
  ZEL_TRY_ASSIGN(auto version, tx.BumpKrlVersion());
  json::Array serials;
  for (std::int64_t s : out) serials.emplace_back(static_cast<double>(s));
  json::Object details = targetDetails(target);
  details["serials"] = std::move(serials);
  details["reason"] = reason;
  details["krl_version"] = static_cast<double>(version);
  ZEL_TRY(tx.AppendAudit({0, now, std::string(audit::kCertificateRevoked), actor.Who(), actor.address(), target.name,
                          std::move(details)}));
  return out;
}

// ---- the service's operations ----

Result<Service::Locked> Service::AddLock(LockKind kind, std::string_view name, std::chrono::seconds duration,
                                         std::string_view reason, const Actor& actor) {
  const Time now = clock_().ToUTC();
  // Cleaned first and trimmed after, so a reason of spaces alone ends up empty and is refused
  // below.
  const std::string why(Trim(CleanText(reason, kMaxReason), " "));
  if (why.empty()) return Fail(Refuse(ErrInvalid, "a lock needs a reason"));
  if (duration.count() < 0) return Fail(Refuse(ErrInvalid, "a lock's duration cannot be negative"));
  // Host and person names are checked before the write transaction opens. A device has to be
  // looked up, so its target name stays empty until findDevice gives the id.
  LockTarget target{kind, {}};
  if (kind == LockKind::kHost) {
    auto host = protocol::CanonicalHostName(name);
    if (!host) return Fail(Refuse(ErrInvalid, host.error().Text()));
    target.name = *host;
  } else if (kind == LockKind::kUser) {
    const std::string person = CleanText(name, 64);
    // A changed length means cleaning dropped something or cut the name at 64 bytes. It is refused
    // rather than locked in its altered form, which could be somebody else's name.
    if (person.empty() || person.size() != name.size()) {
      return Fail(Refuse(ErrInvalid, "a person's name is one line of 1 to 64 bytes"));
    }
    target.name = lockName(person);
  }
  Locked out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    if (kind == LockKind::kDevice) {
      ZEL_TRY_ASSIGN(auto d, findDevice(tx, name, now));
      target.name = d.id;
    }
    // A host is locked under its server's name, whichever alias was given,
    // as requests are matched.
    if (kind == LockKind::kHost) {
      ZEL_TRY_ASSIGN(const Resolved host, resolveHost(tx, target.name));
      target.name = host.name;
    }
    // A duration of 0 leaves `until` the zero Time, and the event then carries no "until". With
    // 3600 seconds, a lock put on at 12:00 UTC has 13:00 there.
    store::Lock l{0,
                  std::string(LockKindName(kind)),
                  target.name,
                  why,
                  actor.Who(),
                  now,
                  duration.count() > 0 ? now.Add(duration) : Time(),
                  Time(),
                  ""};
    ZEL_TRY(tx.AddLock(l));
    json::Object details = targetDetails(target);
    details["reason"] = why;
    if (!l.until.IsZero()) details["until"] = rfc3339(l.until);
    ZEL_TRY(tx.AppendAudit(Event(audit::kLockAdded, actor, target.name, std::move(details))));
    // checkUnlocked only stops what is still to be decided, so certificates already issued are
    // revoked here. Lock, revocations and ended grants share one transaction and one `now`.
    ZEL_TRY_ASSIGN(auto revoked, revokeLiveCertificates(tx, target, "locked: " + why, actor, now));
    ZEL_TRY(endGrantsUnder(tx, target, actor, now));
    out = {std::move(l), std::move(revoked)};
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// Takes off the locks and nothing more: certificates revoked by AddLock are not restored. The
// result is the number of locks lifted, at least 1, since lifting none is ErrNotFound.
Result<std::int64_t> Service::LiftLock(LockKind kind, std::string_view name, const Actor& actor) {
  const Time now = clock_().ToUTC();
  LockTarget target{kind, kind == LockKind::kHost ? hostName(name) : lockName(name)};
  std::int64_t lifted = 0;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // A name of 64 bytes or more is taken for a full id and not looked up. A failed lookup is no
    // error: the name is then used as given, in lower case, so a lock can be lifted without
    // finding its device.
    if (kind == LockKind::kDevice && target.name.size() < 64) {
      // A prefix names the device a lock was put on, if there is one.
      auto d = findDevice(tx, name, now);
      if (d) target.name = d->id;
    }
    if (kind == LockKind::kHost) {
      ZEL_TRY_ASSIGN(const Resolved host, resolveHost(tx, target.name));
      target.name = host.name;
    }
    ZEL_TRY_ASSIGN(auto n, tx.LiftLocks(LockKindName(kind), target.name, now, actor.Who()));
    if (n == 0) {
      return Fail(Refuse(ErrNotFound,
                         "no lock in force on " + std::string(LockKindName(kind)) + " " + CleanText(target.name, 80)));
    }
    lifted = n;
    json::Object details = targetDetails(target);
    details["locks"] = static_cast<double>(n);
    return tx.AppendAudit(Event(audit::kLockLifted, actor, target.name, std::move(details)));
  });
  if (!ok) return Fail(ok.error());
  return lifted;
}

Result<std::vector<store::Lock>> Service::Locks() {
  const Time now = clock_().ToUTC();
  std::vector<store::Lock> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto list, tx.ListLocks(now));
    out = std::move(list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// Version and serials are read in one transaction, so the list does not carry the version of
// another state. Encoding waits until the transaction is over. A missing CA key fails even when
// nothing is revoked.
Result<KrlSnapshot> Service::RevocationList() {
  const Bytes ca = issuer_.CAPublicKey();
  if (ca.empty()) return Fail(Error::New("revocation list: the certificate issuer names no CA key"));
  const Time now = clock_().ToUTC();
  KrlSnapshot out;
  std::vector<std::int64_t> serials;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto v, tx.KrlVersion());
    out.version = v;
    ZEL_TRY_ASSIGN(auto s, tx.RevokedSerials(now));
    serials = std::move(s);
    return {};
  });
  if (!ok) return Fail(ok.error());
  protocol::Krl krl;
  krl.version = static_cast<std::uint64_t>(out.version);
  krl.generated = now;
  krl.comment = "zel-gateway revocation list";
  // With nothing revoked the certificate section is left out, but the list is still encoded with
  // its version and time.
  if (!serials.empty()) {
    protocol::KrlCertificates& section = krl.certificates.emplace_back();
    section.ca_key = ca;
    for (std::int64_t s : serials) section.serials.push_back(static_cast<std::uint64_t>(s));
  }
  ZEL_TRY_ASSIGN_WRAP(auto bytes, protocol::EncodeKRL(krl), "revocation list");
  out.revoked = serials.size();
  out.generated = now;
  out.bytes = std::move(bytes);
  return out;
}

Result<std::int64_t> Service::KrlVersion() {
  std::int64_t out = 0;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto v, tx.KrlVersion());
    out = v;
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// A bad host name is refused before the write transaction opens. The version is stored as
// reported, without comparing it with the current one.
Result<void> Service::RecordKrlFetch(std::string_view host, std::string_view address, std::int64_t version) {
  auto name = protocol::CanonicalHostName(host);
  if (!name) return Fail(Refuse(ErrInvalid, name.error().Text()));
  const Time now = clock_().ToUTC();
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    return tx.RecordKrlFetch({*name, now, CleanText(address, 64), version});
  });
}

Result<std::vector<store::KrlFetch>> Service::KrlFetches() {
  std::vector<store::KrlFetch> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto list, tx.ListKrlFetches());
    out = std::move(list);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

}  // namespace zel::server::approval
