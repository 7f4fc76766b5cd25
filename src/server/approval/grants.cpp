// Reuse windows: an approval that covers a short burst of further requests
// from the same device for the same login on the same host.

#include <algorithm>

#include "server/approval/approval.h"
#include "server/approval/internal.h"
#include "server/approval/revocation.h"

namespace zel::server::approval {

// Spends, lists and ends reuse windows, each kept as a grant under the ID of the request that
// opened it. A new request that fits a live window goes through cover, which takes one use and has
// issue approve the request under the Gateway's name. coverPending does the same for matching
// requests that were already waiting when the window opened. A window closes at its end time, when
// its uses run out, or when EndGrant or a lock marks it ended. The helpers that change grants work
// inside the caller's transaction, so the use count and the request are written together.
const config::Rule* Service::ruleNamed(std::string_view name) const {
  for (const config::Rule& r : settings_.rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Takes the grant by value, so the caller's copy keeps its old count. With max_uses 5 and used 2,
// the stored grant gets used 3 and the request shows 2 uses remaining. The caller must have
// checked that a use is left.
Result<void> Service::cover(store::Tx& tx, store::Request& r, store::Grant g, const Time& now) {
  // Counted in the transaction that found the window: writers are
  // serialised, so a burst cannot overrun the cap.
  ++g.used;
  ZEL_TRY(tx.PutGrant(g));
  r.reuse_until = g.until;
  r.reuse_remaining = g.max_uses - g.used;
  r.reuse_first = g.request_id;
  return issue(tx, r, now, Actor::Gateway(), "reuse:" + g.request_id,
               {{"covered_by", g.request_id},
                {"reuse_until", rfc3339(g.until)},
                {"reuse_remaining", static_cast<double>(r.reuse_remaining)}},
               audit::kRequestCovered);
}

Result<void> Service::coverPending(store::Tx& tx, const store::Request& first, const Time& now,
                                   std::vector<Notice>& notices) {
  // cover sets reuse_first to the opening request's ID, so a request that was itself covered stops
  // here and cannot start another round.
  if (first.reuse_first != first.id) return {};
  ZEL_TRY_ASSIGN(auto g, tx.GetGrant(first.id));
  if (!g) return {};
  ZEL_TRY_ASSIGN(auto pending, tx.ListRequests({.pending_only = true}));
  // Newest first as listed; the burst is covered in the order it came.
  std::reverse(pending.begin(), pending.end());
  for (store::Request& r : pending) {
    if (g->used >= g->max_uses) break;
    // A waiting request must match the window's device, login, host and rule. One past its expiry
    // is skipped even while its status is still pending.
    if (r.id == first.id || r.device_id != g->device_id || r.target_user != g->target_user ||
        r.target_host != g->target_host || r.rule != g->rule || !now.Before(r.expires_at)) {
      continue;
    }
    ZEL_TRY(cover(tx, r, *g, now));
    // cover counted on its own copy. Without this step the next pass would store the same count
    // again and the cap check above would not see the use.
    ++g->used;
    ZEL_TRY_ASSIGN(auto n, noticeOf(tx, kNoticeRequestDecided, r));
    notices.push_back(std::move(n));
  }
  return {};
}

Result<void> Service::endGrantsUnder(store::Tx& tx, const LockTarget& target, const Actor& actor, const Time& now) {
  ZEL_TRY_ASSIGN(auto live, tx.ListLiveGrants(now));
  for (store::Grant& g : live) {
    bool touched = false;
    switch (target.kind) {
      case LockKind::kDevice:
        touched = g.device_id == target.name;
        break;
      case LockKind::kHost:
        touched = g.target_host == target.name;
        break;
      case LockKind::kUser: {
        // A grant holds the device ID but not its owner, so a lock on a person has to read the
        // device. A device without an owner matches no such lock.
        ZEL_TRY_ASSIGN(auto dev, tx.GetDevice(g.device_id));
        touched = dev && !dev->owner.empty() && lockName(dev->owner) == target.name;
        break;
      }
    }
    if (!touched) continue;
    g.ended_at = now;
    g.ended_by = actor.Who();
    ZEL_TRY(tx.PutGrant(g));
    ZEL_TRY(tx.AppendAudit(Event(audit::kGrantEnded, actor, g.request_id,
                                 {{"device_id", g.device_id},
                                  {"target_user", g.target_user},
                                  {"target_host", g.target_host},
                                  {"rule", g.rule},
                                  {"used", static_cast<double>(g.used)},
                                  {"locked", std::string(LockKindName(target.kind)) + " " + target.name}})));
  }
  return {};
}

Result<std::vector<store::Grant>> Service::Grants() {
  const Time now = clock_().ToUTC();
  std::vector<store::Grant> out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListLiveGrants(now));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<store::Grant> Service::EndGrant(std::string_view id, const Actor& actor) {
  const Time now = clock_().ToUTC();
  store::Grant out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto g, tx.GetGrant(id));
    // Unknown, ended, run out and used up all get the same answer. The end time is exclusive: a
    // window until 12:00:00 is over at 12:00:00.
    if (!g || !g->ended_at.IsZero() || !now.Before(g->until) || g->used >= g->max_uses) {
      return Fail(refuse(ErrNotFound, "no reuse window in force for request " + CleanText(id, 80)));
    }
    g->ended_at = now;
    g->ended_by = actor.Who();
    ZEL_TRY(tx.PutGrant(*g));
    ZEL_TRY(tx.AppendAudit(Event(audit::kGrantEnded, actor, g->request_id,
                                 {{"device_id", g->device_id},
                                  {"target_user", g->target_user},
                                  {"target_host", g->target_host},
                                  {"rule", g->rule},
                                  {"used", static_cast<double>(g->used)},
                                  {"until", rfc3339(g->until)}})));
    // Moved out last, because the audit event above still reads the grant's fields.
    out = std::move(*g);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

}  // namespace zel::server::approval
