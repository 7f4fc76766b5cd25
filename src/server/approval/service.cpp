// The service itself, and what every operation shares: its audit events
// and the notices it tells once they are committed.

#include <optional>

#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

Service::Service(store::Store& store, CertIssuer& issuer, Settings settings, Clock clock)
    : store_(store), issuer_(issuer), settings_(std::move(settings)), clock_(std::move(clock)) {}

store::AuditEvent Service::Event(std::string_view action, const Actor& actor, std::string subject,
                                 json::Object details) const {
  // A factor the decision itself was made with (a passkey for this very
  // approval) says more than the session's, which is kept beside it.
  auto own = details.find("factor");
  std::optional<json::Value> decided_with;
  if (own != details.end()) decided_with = own->second;
  audit::AddActorDetails(actor, details);
  if (decided_with) {
    if (actor.sign_in()) details["session_factor"] = details["factor"];
    details["factor"] = std::move(*decided_with);
  }
  return {
      0, clock_().ToUTC(), std::string(action), actor.Who(), actor.address(), std::move(subject), std::move(details)};
}

Result<void> Service::record(store::Tx& tx, store::Request& r, std::string_view action, const Actor& actor,
                             json::Object details) {
  ZEL_TRY(tx.UpdateRequest(r));
  ++r.version;
  details["rule"] = r.rule;
  return tx.AppendAudit(Event(action, actor, r.id, std::move(details)));
}

Result<Notice> Service::noticeOf(store::Tx& tx, std::string_view event, const store::Request& r) {
  Notice n{event, r, {}};
  ZEL_TRY_ASSIGN(auto d, tx.GetDevice(r.device_id));
  if (d) n.device = std::move(*d);
  return n;
}

void Service::tell(const std::vector<Notice>& notices) {
  if (listener_ == nullptr) return;
  for (const Notice& n : notices) listener_->Notify(n);
}

Result<std::vector<store::AuditEvent>> Service::Audit(const Time& since, std::size_t limit) {
  std::vector<store::AuditEvent> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListAudit(since, limit));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<void> Service::Note(std::string_view action, const Actor& actor, std::string subject, json::Object details) {
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    return tx.AppendAudit(Event(action, actor, std::move(subject), std::move(details)));
  });
}

}  // namespace zel::server::approval
