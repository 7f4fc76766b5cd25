// What a poll says about a request in each stored state.

#include <gtest/gtest.h>

#include "server/approval/approval.h"

namespace zel::server::approval {
namespace {

TEST(WireStatus, EveryStoredStatusAndEveryUndecidedShapeHasItsWord) {
  struct Case {
    store::RequestStatus status;
    std::int64_t approvals;
    bool escalated;
    std::string_view want;
  };
  const Case kCases[] = {
      {store::RequestStatus::kPending, 0, false, protocol::StatusPending},
      {store::RequestStatus::kPending, 1, false, protocol::StatusSigning},
      {store::RequestStatus::kPending, 0, true, protocol::StatusEscalated},
      {store::RequestStatus::kPending, 1, true, protocol::StatusEscalated},
      // A decided request says its decision, whatever came before it.
      {store::RequestStatus::kApproved, 2, true, protocol::StatusApproved},
      {store::RequestStatus::kDenied, 1, false, protocol::StatusDenied},
      {store::RequestStatus::kExpired, 0, true, protocol::StatusExpired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(store::StatusWord(c.status)) + " approvals " + std::to_string(c.approvals));
    store::Request r;
    r.status = c.status;
    r.approvals = c.approvals;
    if (c.escalated) r.escalated_at = Time::FromUnix(1'800'000'000);
    EXPECT_EQ(WireStatus(r), c.want);
    // A decided request's wire word is its stored word.
    if (c.status != store::RequestStatus::kPending) {
      EXPECT_EQ(WireStatus(r), store::StatusWord(c.status));
    }
  }
}

}  // namespace
}  // namespace zel::server::approval
