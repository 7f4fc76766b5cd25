// The servers devices may reach.

#include "base/strings.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

Result<std::vector<store::Server>> Service::ServersFor(std::string_view device_id) {
  std::vector<store::Server> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto d, tx.GetDevice(device_id));
    if (!d) return Fail(Error::Fixed(ErrUnknownDevice));
    if (d->status == DeviceStatus::kRevoked) return Fail(Error::Fixed(ErrDeviceRevoked));
    if (d->status != DeviceStatus::kApproved) return Fail(Error::Fixed(ErrDeviceNotApproved));
    ZEL_TRY_ASSIGN(out, tx.ListServers());
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<std::vector<store::Server>> Service::Servers() {
  std::vector<store::Server> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListServers());
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<void> Service::AddServer(const store::Server& s, const Actor& actor) {
  if (!ValidHostName(s.name)) return Fail(refuse(ErrInvalid, "invalid server name " + CleanText(s.name, 80)));
  if (s.ports.empty()) return Fail(refuse(ErrInvalid, "a server needs a port"));
  for (std::int64_t p : s.ports) {
    if (p < 1 || p > 65535) return Fail(refuse(ErrInvalid, Sprintf("invalid port %lld", static_cast<long long>(p))));
  }
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY(tx.PutServer(s));
    json::Array ports;
    for (std::int64_t p : s.ports) ports.emplace_back(static_cast<double>(p));
    return tx.AppendAudit(Event(audit::kServerAdded, actor, s.name, json::Object{{"ports", std::move(ports)}}));
  });
}

Result<void> Service::RemoveServer(std::string_view name, const Actor& actor) {
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(bool removed, tx.RemoveServer(name));
    if (!removed) return Fail(refuse(ErrNotFound, "no server " + CleanText(name, 80)));
    return tx.AppendAudit(Event(audit::kServerRemoved, actor, std::string(name), {}));
  });
}

}  // namespace zel::server::approval
