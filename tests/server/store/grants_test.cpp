// Reuse windows and what a request keeps of its window, on every engine.

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Stores four reuse windows of one device, then spends and ends them in turn to check which window
// a lookup by device, login and host returns. Each step builds on the rows left by the earlier
// ones, so their order matters. The last part saves window fields on a request and reads them
// back.
TEST_P(StoreSuite, AGrantIsLiveUntilEndedUsedUpOrPastItsTime) {
  const std::string dev(64, 'g');
  auto grant = [&](std::string id, std::int64_t opened, std::string user = "alice", std::string host = "db1") {
    // A window runs 600 seconds from its opening and starts with one of its three uses spent.
    return Grant{std::move(id), dev, std::move(user), std::move(host), "burst", At(opened), At(opened + 600), 3, 1,
                 Time(),        ""};
  };
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    for (const char* id : {"req_a", "req_b", "req_c", "req_d"}) ASSERT_TRUE(tx.InsertRequest(MakeRequest(id, dev, 1)));
    ASSERT_TRUE(tx.PutGrant(grant("req_a", 100)));
    ASSERT_TRUE(tx.PutGrant(grant("req_b", 200)));
    ASSERT_TRUE(tx.PutGrant(grant("req_c", 300, "deploy")));
    ASSERT_TRUE(tx.PutGrant(grant("req_d", 400, "alice", "db2")));
  });
  auto live = [&](std::int64_t now) {
    std::optional<Grant> g;
    W([&](Tx& tx) { g = *tx.FindLiveGrant(dev, "alice", "db1", At(now)); });
    return g ? g->request_id : "";
  };
  // The newest of the device's windows for this login and host.
  EXPECT_EQ(live(250), "req_b");
  W([&](Tx& tx) {
    Grant b = grant("req_b", 200);
    b.used = 3;  // used up
    ASSERT_TRUE(tx.PutGrant(b));
  });
  // req_a, open from 100 to 700, takes over once req_b has no use left; req_c and req_d name
  // another login or host.
  EXPECT_EQ(live(250), "req_a");
  W([&](Tx& tx) {
    auto a = *tx.GetGrant("req_a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rule, "burst");
    EXPECT_EQ(a->max_uses, 3);
    EXPECT_TRUE(a->until.Equal(At(700)));
    a->ended_at = At(260);
    a->ended_by = "approver:root";
    ASSERT_TRUE(tx.PutGrant(*a));
    EXPECT_EQ((*tx.GetGrant("req_a"))->ended_by, "approver:root");
    EXPECT_FALSE(*tx.GetGrant("req_x"));
  });
  // Ended at 260, req_a is no longer live at 270, although its time runs to 700.
  EXPECT_EQ(live(270), "");
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto all = *tx.ListLiveGrants(At(450));
    EXPECT_EQ(all.size(), 2u);
    if (all.size() == 2) {
      EXPECT_EQ(all[0].request_id, "req_d");
      EXPECT_EQ(all[1].request_id, "req_c");
    }
    // req_d closes last, at 400 + 600 = 1000, so a window is already over in the second its time
    // names.
    EXPECT_TRUE(tx.ListLiveGrants(At(1000))->empty());  // every window past its time
    return {};
  }));

  // A request keeps the window it was decided under.
  W([&](Tx& tx) {
    Request r = *(*tx.GetRequest("req_b"));
    r.reuse_until = At(800);
    r.reuse_remaining = 2;
    r.reuse_first = "req_a";
    ASSERT_TRUE(tx.UpdateRequest(r));
    Request back = *(*tx.GetRequest("req_b"));
    EXPECT_TRUE(back.reuse_until.Equal(At(800)));
    EXPECT_EQ(back.reuse_remaining, 2);
    EXPECT_EQ(back.reuse_first, "req_a");
    EXPECT_TRUE((*tx.GetRequest("req_c"))->reuse_until.IsZero());
  });
}

}  // namespace
}  // namespace zel::server::store::testing
