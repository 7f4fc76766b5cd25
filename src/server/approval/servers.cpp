// The servers devices may reach, each known by one canonical name and its
// aliases, and how a request's host is resolved to one of them.

#include <algorithm>

#include "base/strings.h"
#include "protocol/principal.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {
namespace {

// Puts the refused name, cleaned and cut to 80, into an ErrInvalid of its own in place of the
// parser's error.
Result<std::string> canonical(std::string_view name) {
  auto c = protocol::CanonicalHostName(name);
  if (!c) return Fail(refuse(ErrInvalid, "invalid server name " + CleanText(name, 80)));
  return *c;
}

Error unlisted(const std::string& name) {
  return refuse(ErrUnlistedHost, "host " + name + " is not a server of this Gateway; an admin adds it with " +
                                     "zel-gateway server add " + name);
}

json::Array texts(const std::vector<std::string>& v) {
  json::Array out;
  for (const std::string& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

// FindServer answers to a server's own name and to its aliases, so the result carries the server's
// name whichever was asked. A host that is not listed is no error here: it keeps its canonical
// name with `listed` false, and ruleFor or ServerFor decides what becomes of it.
Result<Service::Resolved> Service::resolveHost(store::Tx& tx, std::string_view asked) {
  ZEL_TRY_ASSIGN(std::string name, canonical(asked));
  ZEL_TRY_ASSIGN(auto found, tx.FindServer(name));
  if (found) return Resolved{std::move(found->name), true};
  return Resolved{std::move(name), false};
}

Result<config::Rule> Service::ruleFor(const Resolved& host, std::string_view user, std::string_view asked) const {
  const config::Config::Hosts& h = settings_.hosts;
  // A listed host takes the pattern rules, and so does an unlisted one while both settings are
  // off. With bind alone an unlisted host is refused; with allow_unlisted it gets unlisted_rule,
  // whatever bind says.
  if (host.listed || (!h.bind && !h.allow_unlisted)) return RuleFor(settings_.rules, host.name, user);
  if (!h.allow_unlisted) return Fail(unlisted(host.name));
  // Every unlisted host takes the one rule named for them, whatever its
  // patterns say: the configuration was refused if there is none.
  auto it = std::find_if(settings_.rules.begin(), settings_.rules.end(),
                         [&](const config::Rule& r) { return r.name == h.unlisted_rule; });
  // Fails instead of using the default rule RuleFor falls back to, so a missing name cannot
  // quietly change what unlisted hosts need.
  if (it == settings_.rules.end()) {
    return Fail(Errorf("the rule for unlisted hosts %s is not configured (host %s)", Quote(h.unlisted_rule).c_str(),
                       CleanText(asked, 80).c_str()));
  }
  return *it;
}

// The device has to be known and approved, but it does not narrow the list: the result is what
// Servers gives.
Result<std::vector<store::Server>> Service::ServersFor(std::string_view device_id) {
  std::vector<store::Server> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto d, tx.GetDevice(device_id));
    if (!d) return Fail(Error::Fixed(ErrUnknownDevice));
    // Tested before the general check below, which would also stop a revoked device but with a
    // less exact error.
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

// Both lookups run in one read transaction, so the entry returned belongs to the name just
// resolved. An unlisted host is refused unless allow_unlisted is set; then it comes back under its
// canonical name, with no ports or aliases.
Result<store::Server> Service::ServerFor(std::string_view name) {
  Resolved host;
  store::Server out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(host, resolveHost(tx, name));
    if (!host.listed) return {};
    ZEL_TRY_ASSIGN(auto s, tx.FindServer(host.name));
    if (s) out = std::move(*s);
    return {};
  });
  ZEL_TRY(ok);
  if (host.listed) return out;
  if (!settings_.hosts.allow_unlisted) return Fail(unlisted(host.name));
  return store::Server{host.name, {}, {}};
}

Result<store::Server> Service::AddServer(const store::Server& in, const Actor& actor) {
  store::Server s;
  ZEL_TRY_ASSIGN(s.name, canonical(in.name));
  if (in.ports.empty()) return Fail(refuse(ErrInvalid, "a server needs a port"));
  for (std::int64_t p : in.ports) {
    if (p < 1 || p > 65535) return Fail(refuse(ErrInvalid, Sprintf("invalid port %lld", static_cast<long long>(p))));
  }
  s.ports = in.ports;
  for (const std::string& a : in.aliases) {
    ZEL_TRY_ASSIGN(std::string alias, canonical(a));
    if (alias != s.name) s.aliases.push_back(std::move(alias));
  }
  // std::unique drops only equal neighbours, hence the sort. Aliases b, a, b and the server's own
  // name end up as a, b.
  std::sort(s.aliases.begin(), s.aliases.end());
  s.aliases.erase(std::unique(s.aliases.begin(), s.aliases.end()), s.aliases.end());
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Checked before writing: a broken key would spoil the transaction on
    // a server database, and the refusal should say whose the name is.
    ZEL_TRY_ASSIGN(auto holder, tx.FindServer(s.name));
    // A holder of the same name is this server itself, so adding it again passes. Another name
    // means s.name is already that server's alias.
    if (holder && holder->name != s.name) {
      return Fail(refuse(store::ErrConflict, s.name + " is an alias of server " + holder->name));
    }
    for (const std::string& a : s.aliases) {
      ZEL_TRY_ASSIGN(auto other, tx.FindServer(a));
      if (other && other->name != s.name) {
        return Fail(refuse(store::ErrConflict, other->name == a ? a + " is a server of its own"
                                                                : a + " is already an alias of server " + other->name));
      }
    }
    ZEL_TRY(tx.PutServer(s));
    json::Array ports;
    for (std::int64_t p : s.ports) ports.emplace_back(static_cast<double>(p));
    json::Object details{{"ports", std::move(ports)}, {"aliases", texts(s.aliases)}};
    // Recorded only where canonicalising changed the name, so the event also shows what was typed.
    if (in.name != s.name) details["asked"] = CleanText(in.name, 255);
    return tx.AppendAudit(Event(audit::kServerAdded, actor, s.name, std::move(details)));
  });
  ZEL_TRY(ok);
  return s;
}

Result<void> Service::RemoveServer(std::string_view asked, const Actor& actor) {
  ZEL_TRY_ASSIGN(std::string name, canonical(asked));
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto found, tx.FindServer(name));
    // An alias is refused, because removing by it would take away a whole server under a name the
    // admin did not give.
    if (found && found->name != name) {
      return Fail(refuse(ErrNotFound, name + " is an alias of server " + found->name +
                                          "; remove the server, or add it again without the alias"));
    }
    ZEL_TRY_ASSIGN(bool removed, tx.RemoveServer(name));
    if (!removed) return Fail(refuse(ErrNotFound, "no server " + name));
    return tx.AppendAudit(Event(audit::kServerRemoved, actor, name, {}));
  });
}

}  // namespace zel::server::approval
