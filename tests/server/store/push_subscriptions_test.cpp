// The browsers approvers turned push notices on in, on every engine.

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Drives push subscriptions through their whole life in two write transactions: the first stores
// two approvers and three browsers, the second lists, touches, reassigns and removes them. The
// approvers are stored before the browsers that name them. The steps build on each other, because
// by the time bob is removed only b2 is left to show that subscriptions go with their approver.
Approver Person(std::string name) {
  Approver a;
  a.name = std::move(name);
  a.password_hash = "$argon2id$x";
  return a;
}

PushSubscription Browser(std::string id, std::string approver, std::int64_t created) {
  // The id is copied, not moved, because the endpoint two lines down is built from it again. The
  // empty Time is last_ok, which stays zero until the first touch.
  return PushSubscription{id,
                          std::move(approver),
                          "https://push.example/" + id,
                          Bytes{0x04, 0x01},
                          Bytes{0x10},
                          Time::FromUnix(created),
                          Time(),
                          "Firefox on Linux"};
}

TEST_P(StoreSuite, PushSubscriptionsBelongToTheirApproverAndGoWithThem) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutApprover(Person("alice")));
    ASSERT_TRUE(tx.PutApprover(Person("bob")));
    // b2 goes in before the older b1, so insertion order cannot pass for the order by creation
    // time.
    ASSERT_TRUE(tx.PutPushSubscription(Browser("b2", "alice", 200)));
    ASSERT_TRUE(tx.PutPushSubscription(Browser("b1", "alice", 100)));
    ASSERT_TRUE(tx.PutPushSubscription(Browser("b3", "bob", 100)));
  });
  W([&](Tx& tx) {
    auto mine = *tx.ListPushSubscriptions("alice");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].id, "b1");  // oldest first
    EXPECT_EQ(mine[0].endpoint, "https://push.example/b1");
    EXPECT_EQ(mine[0].p256dh, (Bytes{0x04, 0x01}));
    EXPECT_EQ(mine[0].auth, (Bytes{0x10}));
    EXPECT_EQ(mine[0].user_agent, "Firefox on Linux");
    EXPECT_TRUE(mine[0].last_ok.IsZero());

    ASSERT_TRUE(tx.TouchPushSubscription("b1", At(500)));
    EXPECT_TRUE(tx.ListPushSubscriptions("alice")->front().last_ok.Equal(At(500)));

    // A browser that subscribes again as bob is bob's now, and only once.
    ASSERT_TRUE(tx.PutPushSubscription(Browser("b2", "bob", 300)));
    EXPECT_EQ(tx.ListPushSubscriptions("alice")->size(), 1u);
    EXPECT_EQ(tx.ListPushSubscriptions("bob")->size(), 2u);

    // Only its own approver removes one; a push service's "gone" removes any.
    EXPECT_FALSE(*tx.RemovePushSubscription("bob", "b1"));
    EXPECT_TRUE(*tx.RemovePushSubscription("alice", "b1"));
    EXPECT_TRUE(*tx.DeletePushSubscription("b3"));
    EXPECT_FALSE(*tx.DeletePushSubscription("b3"));

    // bob still holds b2 here, as b3 has just been deleted, so the empty list comes from removing
    // him.
    ASSERT_TRUE(*tx.RemoveApprover("bob"));
    EXPECT_TRUE(tx.ListPushSubscriptions("bob")->empty());
  });
}

}  // namespace
}  // namespace zel::server::store::testing
