// Who may decide a request: the same checks a decision makes, asked of
// every account at once (for telling people, never for deciding).

#include <algorithm>

#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

Result<std::vector<std::string>> Service::Deciders(const store::Request& r) {
  std::vector<std::string> out;
  if (r.status != RequestStatus::kPending) return out;
  ZEL_TRY(store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto dev, tx.GetDevice(r.device_id));
    if (!dev) return {};
    ZEL_TRY_ASSIGN(auto approvals, tx.ListApprovals(r.id));
    ZEL_TRY_ASSIGN(auto approvers, tx.ListApprovers());
    for (const store::Approver& a : approvers) {
      auto account = deciderAccount(tx, a.name, settings_);
      if (!account) {
        if (account.error().Is(ErrNotApprover) || account.error().Is(ErrSecondFactorRequired)) continue;
        return Fail(account.error());
      }
      if (!mayApprove(r, *dev, *account)) continue;
      const bool approved = std::any_of(approvals.begin(), approvals.end(), [&](const store::Approval& x) {
        return audit::PersonName(x.approver) == account->name;
      });
      if (!approved) out.push_back(account->name);
    }
    return {};
  }));
  return out;
}

}  // namespace zel::server::approval
