// Passkeys and the one-use challenges handed to browsers, on every engine.

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Checks passkeys tied to approvers, and challenges that can be taken once. Two helpers build rows
// with fixed values, so the tests vary just the name, the id byte and the creation time. Approvers
// are stored before their keys, and each removal, take or sweep changes what the following checks
// find, so the steps must stay in order.
Approver Person(std::string name) {
  Approver a;
  a.name = std::move(name);
  a.password_hash = "$argon2id$x";
  return a;
}

Passkey Key(std::string approver, std::uint8_t id, std::int64_t created) {
  // The id holds a zero byte and 0xff, so an engine that cut it at the zero or handled it as text
  // would fail the comparisons.
  return Passkey{Bytes{id, 0x00, 0xff},
                 std::move(approver),
                 Bytes{0xa5, 0x01, 0x02},
                 -7,
                 0,
                 "laptop",
                 Time::FromUnix(created),
                 Time()};
}

TEST_P(StoreSuite, PasskeysBelongToOneApproverAndGoWithThem) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutApprover(Person("alice")));
    ASSERT_TRUE(tx.PutApprover(Person("bob")));
    // The newer key goes in first, so the oldest-first list below cannot come from insertion
    // order.
    ASSERT_TRUE(tx.AddPasskey(Key("alice", 2, 200)));
    ASSERT_TRUE(tx.AddPasskey(Key("alice", 1, 100)));
    ASSERT_TRUE(tx.AddPasskey(Key("bob", 3, 100)));
  });
  // One credential, one row: another approver cannot take it over.
  auto again = store().Write([&](Tx& tx) { return tx.AddPasskey(Key("bob", 1, 300)); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrConflict)) << again.error().Text();

  W([&](Tx& tx) {
    auto mine = *tx.ListPasskeys("alice");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].credential_id, (Bytes{1, 0x00, 0xff}));  // oldest first
    EXPECT_EQ(mine[1].credential_id, (Bytes{2, 0x00, 0xff}));
    EXPECT_EQ(mine[0].public_key, (Bytes{0xa5, 0x01, 0x02}));
    EXPECT_EQ(mine[0].algorithm, -7);
    EXPECT_EQ(mine[0].name, "laptop");
    EXPECT_TRUE(mine[0].last_used.IsZero());

    const Bytes id{1, 0x00, 0xff};
    ASSERT_TRUE(tx.TouchPasskey(id, 41, At(500)));
    auto got = *tx.GetPasskey(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->approver, "alice");
    EXPECT_EQ(got->sign_count, 41);
    EXPECT_TRUE(got->last_used.Equal(At(500)));
    EXPECT_FALSE(*tx.GetPasskey(Bytes{9}));

    // Only its own approver removes one.
    EXPECT_FALSE(*tx.RemovePasskey("bob", id));
    // That this still returns true proves bob's attempt left the row in place.
    EXPECT_TRUE(*tx.RemovePasskey("alice", id));
    EXPECT_FALSE(*tx.GetPasskey(id));

    // Alice still owns key 2 here; it goes with her, while bob's key stays.
    ASSERT_TRUE(*tx.RemoveApprover("alice"));
    EXPECT_TRUE(tx.ListPasskeys("alice")->empty());
    EXPECT_EQ(tx.ListPasskeys("bob")->size(), 1u);
  });
}

TEST_P(StoreSuite, AChallengeIsTakenOnceAndExpiredOnesAreSwept) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.AddChallenge({"c1", "alice", "approve:req_1", "sess", At(100)}));
    ASSERT_TRUE(tx.AddChallenge({"c2", "", "login", "", At(200)}));
    ASSERT_TRUE(tx.AddChallenge({"c3", "bob", "register", "s2", At(300)}));
  });
  W([&](Tx& tx) {
    auto c = *tx.TakeChallenge("c1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->approver, "alice");
    EXPECT_EQ(c->purpose, "approve:req_1");
    EXPECT_EQ(c->session, "sess");
    EXPECT_TRUE(c->expires_at.Equal(At(100)));
    EXPECT_FALSE(*tx.TakeChallenge("c1"));
    EXPECT_FALSE(*tx.TakeChallenge("nope"));
  });
  W([&](Tx& tx) {
    // A challenge still counts in the second it expires: c2 ends at 200, so it is counted at 200
    // and not at 201.
    EXPECT_EQ(*tx.CountChallenges("login", At(200)), 1);
    EXPECT_EQ(*tx.CountChallenges("login", At(201)), 0);
    EXPECT_EQ(*tx.CountChallenges("register", At(0)), 1);
    // Only c2 is swept at 250: c1 was already taken and c3 lasts until 300.
    EXPECT_EQ(*tx.DeleteExpiredChallenges(At(250)), 1);
    EXPECT_FALSE(*tx.TakeChallenge("c2"));
    EXPECT_TRUE(*tx.TakeChallenge("c3"));
  });
}

}  // namespace
}  // namespace zel::server::store::testing
