// The history of decisions, read from the audit trail by the store: each
// decision's event with the request's target and device, from the event's
// details or, for older events that lack them, from the request it names.

#include <array>

#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {
namespace {

// The actions each decision of a HistoryQuery stands for.
struct Decision {
  std::string_view name;
  std::array<std::string_view, 4> actions;  // empty ones are none
};
constexpr Decision kDecisions[] = {
    {"approved", {audit::kRequestApproved, audit::kRequestCovered, audit::kRequestApproval}},
    {"denied", {audit::kRequestDenied}},
    {"expired", {audit::kRequestExpired}},
    {"withdrawn", {audit::kRequestWithdrawn}},
    {"device", {audit::kDeviceApproved, audit::kDeviceConfirmed, audit::kDeviceRevoked, audit::kDeviceCodeRefused}},
};

// The decision an audit action records.
std::string_view DecisionOf(std::string_view action) {
  for (const Decision& d : kDecisions) {
    for (std::string_view a : d.actions) {
      if (!a.empty() && a == action) return d.name;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<HistoryRow>> Service::History(const HistoryQuery& q) {
  store::HistoryFilter f{
      .since = q.since, .target_user = q.user, .target_host = q.host, .actor = q.approver, .limit = q.limit};
  for (const Decision& d : kDecisions) {
    if (!q.decision.empty() && q.decision != d.name) continue;
    for (std::string_view a : d.actions) {
      if (!a.empty()) f.actions.emplace_back(a);
    }
  }
  // A decision nobody makes matches nothing (an empty list would be all).
  if (f.actions.empty()) return std::vector<HistoryRow>{};

  std::vector<store::HistoryEntry> entries;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(entries, tx.ListHistory(f));
    return {};
  });
  ZEL_TRY(ok);
  std::vector<HistoryRow> rows;
  rows.reserve(entries.size());
  for (store::HistoryEntry& e : entries) {
    HistoryRow row;
    row.decision = std::string(DecisionOf(e.event.action));
    row.user = std::move(e.target_user);
    row.host = std::move(e.target_host);
    row.device = std::move(e.device_id);
    row.event = std::move(e.event);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zel::server::approval
