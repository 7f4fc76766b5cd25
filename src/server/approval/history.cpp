// The history of decisions, read from the audit trail: each decision's
// event with the request's target and device, from the event's details
// or, for older events that lack them, from the request it names.

#include <map>
#include <optional>

#include "server/approval/approval.h"

namespace zel::server::approval {
namespace {

// At most this many audit events are read for one history.
constexpr std::size_t kHistoryScan = 1'000'000;

std::string DetailText(const json::Object& details, std::string_view key) {
  auto it = details.find(std::string(key));
  return it != details.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// The decision an audit action records, or empty for other actions.
std::string DecisionOf(std::string_view action) {
  if (action == "request.approved") return "approved";
  if (action == "request.denied") return "denied";
  if (action == "request.expired") return "expired";
  if (action == "device.approved" || action == "device.revoked" || action == "device.code_refused") return "device";
  return {};
}

bool ActorMatches(const std::string& actor, const std::string& wanted) {
  if (wanted.empty() || actor == wanted) return true;
  const std::size_t colon = actor.find(':');
  return colon != std::string::npos && actor.compare(colon + 1, std::string::npos, wanted) == 0;
}

}  // namespace

Result<std::vector<HistoryRow>> Service::History(const HistoryQuery& q) {
  std::vector<HistoryRow> rows;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    rows.clear();
    auto events = tx.ListAudit(q.since, kHistoryScan);
    if (!events) return Fail(events.error());
    std::map<std::string, std::optional<store::Request>> requests;
    for (auto it = events->rbegin(); it != events->rend() && rows.size() < q.limit; ++it) {
      HistoryRow row;
      row.decision = DecisionOf(it->action);
      if (row.decision.empty() || (!q.decision.empty() && q.decision != row.decision)) continue;
      if (row.decision == "device") {
        row.device = it->subject;
      } else {
        row.user = DetailText(it->details, "target_user");
        row.host = DetailText(it->details, "target_host");
        row.device = DetailText(it->details, "device_id");
        if (row.user.empty()) {
          auto [at, fresh] = requests.try_emplace(it->subject);
          if (fresh) {
            auto r = tx.GetRequest(it->subject);
            if (!r) return Fail(r.error());
            at->second = std::move(*r);
          }
          if (at->second) {
            row.user = at->second->target_user;
            row.host = at->second->target_host;
            row.device = at->second->device_id;
          }
        }
      }
      if (!q.user.empty() && row.user != q.user) continue;
      if (!q.host.empty() && row.host != q.host) continue;
      if (!ActorMatches(it->actor, q.approver)) continue;
      row.event = *it;
      rows.push_back(std::move(row));
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  return rows;
}

}  // namespace zel::server::approval
