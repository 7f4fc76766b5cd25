#include "server/approval/approval.h"

#include <algorithm>
#include <optional>

#include "base/crypto.h"
#include "base/unicode.h"

namespace zel::server::approval {
namespace {

Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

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
    if (i == 4) code += '-';
    // 256 = 6 mod 10: digits 0..5 come out a little more often; the code
    // only has to be unlikely to guess, not uniform.
    code += static_cast<char>('0' + b[i] % 10);
  }
  return code;
}

bool LooksLikeCode(std::string_view s) {
  if (s.size() != 9 || s[4] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Rfc3339(const Time& t) { return FormatRFC3339(t.ToUTC()); }

}  // namespace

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

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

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

Actor DeviceActor(std::string_view device_id, std::string_view address) {
  return {"device:" + std::string(device_id.substr(0, 16)), std::string(address)};
}

Service::Service(store::Store& store, CertIssuer& issuer, Settings settings, Clock clock)
    : store_(store), issuer_(issuer), settings_(std::move(settings)), clock_(std::move(clock)) {}

store::AuditEvent Service::Event(std::string action, const Actor& actor, std::string subject,
                                 json::Object details) const {
  return {0, clock_().ToUTC(), std::move(action), actor.who, actor.address, std::move(subject), std::move(details)};
}

// ---- devices ----

Result<EnrollResult> Service::Enroll(const Enrollment& e, const std::string& address) {
  if (e.key_type != "ed25519") return Fail(Refuse(ErrInvalid, "only ed25519 device keys are supported"));
  if (e.public_key.size() != 32) return Fail(Refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  if (e.device_id != crypto::Sha256Hex(e.public_key)) {
    return Fail(Refuse(ErrInvalid, "device_id does not match public_key"));
  }
  const Time now = clock_().ToUTC();
  EnrollResult out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto existing = tx.GetDevice(e.device_id);
    if (!existing) return Fail(existing.error());
    store::Device d = existing->value_or(store::Device{});
    const bool is_new = !existing->has_value();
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
    if (d.status == store::kDevicePending) {
      // A fresh code on every registration ("re-enroll to renew"), unique
      // among pending devices.
      for (int tries = 0;; ++tries) {
        auto code = NewCode();
        if (!code) return Fail(code.error());
        auto taken = tx.FindDeviceByCode(*code);
        if (!taken) return Fail(taken.error());
        if (!*taken || (*taken)->id == d.id) {
          d.code = *code;
          break;
        }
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
    if (auto w = tx.AppendAudit(ev); !w) return w;
    out.device = d;
    out.approved = d.status == store::kDeviceApproved;
    if (!out.approved) {
      out.code = d.code;
      out.code_expires = d.code_expires;
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<store::Device> Service::findDevice(store::Tx& tx, std::string_view code_or_id, const Time& now) {
  if (LooksLikeCode(code_or_id)) {
    auto d = tx.FindDeviceByCode(code_or_id);
    if (!d) return Fail(d.error());
    if (!*d) return Fail(Refuse(ErrNotFound, "no device is waiting with code " + std::string(code_or_id)));
    if (!now.Before((*d)->code_expires)) {
      return Fail(Refuse(ErrExpired, "verification code " + std::string(code_or_id) +
                                         " has expired; the device must enroll again for a new one"));
    }
    return **d;
  }
  if (code_or_id.size() < 8 || code_or_id.size() > 64 || !IsLowerHex(code_or_id)) {
    return Fail(Refuse(ErrInvalid, "not a verification code (1234-5678) or a device ID (8 to 64 hex digits): " +
                                       CleanText(code_or_id, 80)));
  }
  auto found = tx.FindDevicesByPrefix(code_or_id, 2);
  if (!found) return Fail(found.error());
  if (found->empty()) return Fail(Refuse(ErrNotFound, "no device " + std::string(code_or_id)));
  if (found->size() > 1) return Fail(Refuse(ErrInvalid, "device ID " + std::string(code_or_id) + " is ambiguous"));
  return found->front();
}

Result<store::Device> Service::ApproveDevice(std::string_view code_or_id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto d = findDevice(tx, code_or_id, now);
    if (!d) return Fail(d.error());
    if (d->status == store::kDeviceApproved)
      return Fail(Refuse(ErrDecided, "device " + d->id + " is already approved"));
    if (d->status == store::kDeviceRevoked) {
      return Fail(Refuse(ErrDeviceRevoked, "device " + d->id + " is revoked; it must enroll with a new key"));
    }
    d->status = std::string(store::kDeviceApproved);
    d->code.clear();
    d->decided_at = now;
    d->decided_by = actor.who;
    if (auto w = tx.PutDevice(*d); !w) return w;
    json::Object details{{"name", d->name}, {"by_code", LooksLikeCode(code_or_id)}};
    if (auto w = tx.AppendAudit(Event("device.approved", actor, d->id, std::move(details))); !w) return w;
    out = *d;
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<store::Device> Service::RevokeDevice(std::string_view id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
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
    // Its undecided requests go with it.
    auto pending = tx.ListRequests({.pending_only = true, .limit = 100000});
    if (!pending) return Fail(pending.error());
    for (store::Request& r : *pending) {
      if (r.device_id != d->id) continue;
      r.status = std::string(kDenied);
      r.message = "device revoked";
      r.decided_at = now;
      r.decided_by = actor.who;
      if (auto w = tx.UpdateRequest(r); !w) return w;
      auto ev = Event("request.denied", actor, r.id, json::Object{{"reason", r.message}, {"device_id", r.device_id}});
      if (auto w = tx.AppendAudit(ev); !w) return w;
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

Result<store::Request> Service::CreateRequest(const protocol::CertRequestMsg& msg, const std::string& address,
                                              const std::function<Result<void>(const store::Device&)>& admit) {
  const Time now = clock_().ToUTC();
  if (msg.DeviceKeyID.size() != 64 || !IsLowerHex(msg.DeviceKeyID)) {
    return Fail(Refuse(ErrInvalid, "invalid device_key_id"));
  }
  if (msg.PublicKey.size() != 32) return Fail(Refuse(ErrInvalid, "public_key must be a 32-byte Ed25519 key"));
  if (!ValidUserName(msg.TargetUser)) return Fail(Refuse(ErrInvalid, "invalid target_user"));
  if (!ValidHostName(msg.TargetHost)) return Fail(Refuse(ErrInvalid, "invalid target_host"));
  // The device signs only the ephemeral key, so the time window cannot stop
  // a replay on its own: refusing a key seen before does (below).
  if (msg.Timestamp.IsZero()) return Fail(Refuse(ErrInvalid, "missing timestamp"));
  auto skew = msg.Timestamp.Sub(now);
  // Compared without negating: the difference saturates at the duration's
  // least value for a timestamp ages away, whose negation overflows.
  if (skew > settings_.clock_skew || skew < -settings_.clock_skew) {
    return Fail(Refuse(ErrInvalid, "request timestamp is too far from the gateway's clock"));
  }
  auto id = RandomHex(16);
  if (!id) return Fail(id.error());

  store::Request out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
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
    if (admit) {
      if (auto admitted = admit(dev); !admitted) return admitted;
    }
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
    r.expires_at = now.Add(settings_.pending_timeout);
    r.address = address;
    r.version = 1;
    if (auto w = tx.InsertRequest(r); !w) return w;
    auto ev = Event("request.created", DeviceActor(dev.id, address), r.id,
                    json::Object{{"device_id", dev.id},
                                 {"device_name", dev.name},
                                 {"target_user", r.target_user},
                                 {"target_host", r.target_host},
                                 {"public_key_sha256", crypto::Sha256Hex(r.public_key)}});
    if (auto w = tx.AppendAudit(ev); !w) return w;
    out = std::move(r);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<bool> Service::expireIfDue(store::Tx& tx, store::Request& r, const Time& now, const Actor& actor) {
  if (r.status != kPending || now.Before(r.expires_at)) return false;
  r.status = std::string(kExpired);
  r.decided_at = now;
  r.decided_by = "gateway";
  if (auto w = tx.UpdateRequest(r); !w) return Fail(w.error());
  ++r.version;
  json::Object details{{"expires_at", Rfc3339(r.expires_at)}};
  if (auto w = tx.AppendAudit(Event("request.expired", actor, r.id, std::move(details))); !w) return Fail(w.error());
  return true;
}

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
  if (found->status != kPending || now.Before(found->expires_at)) return *found;
  // Due: expire it under the write lock (someone may have decided it since
  // the read).
  ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto r = tx.GetRequest(id);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(Refuse(ErrNotFound, "request not found"));
    auto expired = expireIfDue(tx, **r, now, {"gateway", "local"});
    if (!expired) return Fail(expired.error());
    found = std::move(**r);
    return {};
  });
  if (!ok) return Fail(ok.error());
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

Result<std::vector<std::string>> Service::ExpireDue() {
  const Time now = clock_().ToUTC();
  std::vector<std::string> out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto due = tx.DuePendingRequests(now);
    if (!due) return Fail(due.error());
    for (const std::string& id : *due) {
      auto r = tx.GetRequest(id);
      if (!r) return Fail(r.error());
      if (!*r) continue;
      auto expired = expireIfDue(tx, **r, now, {"gateway", "local"});
      if (!expired) return Fail(expired.error());
      if (*expired) out.push_back(id);
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<store::Request> Service::Approve(std::string_view id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Request out;
  bool expired_now = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto found = tx.GetRequest(id);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(Refuse(ErrNotFound, "no request " + CleanText(id, 80)));
    store::Request& r = **found;
    auto expired = expireIfDue(tx, r, now, actor);
    if (!expired) return Fail(expired.error());
    if (*expired) {
      // Commit the expiry; the caller still learns that it cannot approve.
      expired_now = true;
      out = r;
      return {};
    }
    if (r.status != kPending)
      return Fail(
          Refuse(r.status == kExpired ? ErrExpired : ErrDecided, "request " + r.id + " is already " + r.status));
    auto dev = tx.GetDevice(r.device_id);
    if (!dev) return Fail(dev.error());
    if (!*dev || (*dev)->status != store::kDeviceApproved) {
      return Fail(Refuse(ErrDeviceRevoked, "the device of request " + r.id + " is no longer approved"));
    }
    auto serial = tx.NextSerial();
    if (!serial) return Fail(serial.error());
    CertSpec spec;
    spec.public_key = r.public_key;
    spec.serial = static_cast<std::uint64_t>(*serial);
    spec.key_id = r.id;
    spec.principals = {r.target_user};
    spec.valid_after = now.Add(-settings_.backdate);
    spec.valid_before = now.Add(settings_.validity);
    spec.extensions = settings_.extensions;
    if (settings_.pin_source_address) spec.source_address = r.address;
    auto cert = issuer_.Issue(spec);
    if (!cert) return Fail(cert.error().Wrap("issue certificate"));
    if (auto w = tx.InsertCertificate({*serial, r.id, r.target_user, spec.valid_after, spec.valid_before, now}); !w) {
      return w;
    }
    r.status = std::string(kApproved);
    r.decided_at = now;
    r.decided_by = actor.who;
    r.serial = *serial;
    r.certificate = std::move(*cert);
    r.valid_after = spec.valid_after;
    r.valid_before = spec.valid_before;
    if (auto w = tx.UpdateRequest(r); !w) return w;
    ++r.version;
    json::Object decided{{"device_id", r.device_id}, {"target_user", r.target_user}, {"target_host", r.target_host}};
    if (auto w = tx.AppendAudit(Event("request.approved", actor, r.id, std::move(decided))); !w) return w;
    json::Object issued{{"serial", static_cast<double>(*serial)},
                        {"key_id", r.id},
                        {"principal", r.target_user},
                        {"valid_after", Rfc3339(spec.valid_after)},
                        {"valid_before", Rfc3339(spec.valid_before)}};
    if (!spec.source_address.empty()) issued["source_address"] = spec.source_address;
    if (auto w = tx.AppendAudit(Event("certificate.issued", actor, r.id, std::move(issued))); !w) return w;
    out = r;
    return {};
  });
  if (!ok) return Fail(ok.error());
  if (expired_now) return Fail(Refuse(ErrExpired, "request " + out.id + " is already expired"));
  return out;
}

Result<store::Request> Service::Deny(std::string_view id, std::string_view reason, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Request out;
  bool expired_now = false;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    auto found = tx.GetRequest(id);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(Refuse(ErrNotFound, "no request " + CleanText(id, 80)));
    store::Request& r = **found;
    auto expired = expireIfDue(tx, r, now, actor);
    if (!expired) return Fail(expired.error());
    if (*expired) {
      expired_now = true;
      out = r;
      return {};
    }
    if (r.status != kPending)
      return Fail(
          Refuse(r.status == kExpired ? ErrExpired : ErrDecided, "request " + r.id + " is already " + r.status));
    r.status = std::string(kDenied);
    r.message = CleanText(reason, 500);
    r.decided_at = now;
    r.decided_by = actor.who;
    if (auto w = tx.UpdateRequest(r); !w) return w;
    ++r.version;
    json::Object details{{"reason", r.message}, {"device_id", r.device_id}};
    if (auto w = tx.AppendAudit(Event("request.denied", actor, r.id, std::move(details))); !w) return w;
    out = r;
    return {};
  });
  if (!ok) return Fail(ok.error());
  if (expired_now) return Fail(Refuse(ErrExpired, "request " + out.id + " is already expired"));
  return out;
}

// ---- servers and audit ----

Result<std::vector<store::Server>> Service::ServersFor(std::string_view device_id) {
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

}  // namespace zel::server::approval
