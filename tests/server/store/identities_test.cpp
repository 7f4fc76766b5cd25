// People from identity providers, sign-ins under way, and sessions with an
// end of their own, on every engine.

#include <thread>

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Checks identities tied to a person, sign-ins that can be taken once, and web sessions, some with
// an end of their own. People are stored before the identities and sessions that name them, and
// removing a person takes the identity along. Takes and sweeps delete rows that later checks look
// for, so the steps must keep their order. The sign-in test finally lets four threads compete for
// the one row still left.
TEST_P(StoreSuite, IdentitiesAreFoundByIssuerAndSubjectAndGoWithTheirPerson) {
  const std::string iss = "https://idp.example/realms/corp";
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutApprover({"alice", "", {"ops"}, {}, 0, At(1'800'000'000), true}));
    ASSERT_TRUE(tx.PutApprover({"bob", "", {}, {}, 0, At(1'800'000'000), false}));
    ASSERT_TRUE(tx.PutIdentity(
        {iss, "sub-1", "corp", "alice", "Alice A.", "alice@example.com", {"zel-ops"}, At(1'800'000'010), Time()}));
    // The same subject at another issuer is another person.
    ASSERT_TRUE(tx.PutIdentity(
        {"https://other.example", "sub-1", "other", "bob", "", "", {}, At(1'800'000'020), At(1'800'000'020)}));
  });
  W([&](Tx& tx) {
    auto a = *tx.GetIdentity(iss, "sub-1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->person, "alice");
    EXPECT_EQ(a->provider, "corp");
    EXPECT_EQ(a->display_name, "Alice A.");
    EXPECT_EQ(a->groups, (std::vector<std::string>{"zel-ops"}));
    EXPECT_TRUE(a->last_login.IsZero());
    EXPECT_FALSE(*tx.GetIdentity(iss, "sub-2"));
    EXPECT_EQ((*tx.GetIdentity("https://other.example", "sub-1"))->person, "bob");

    // Replaced whole on the next sign-in.
    a->groups = {"zel-dba", "zel-ops"};
    a->last_login = At(1'800'000'500);
    ASSERT_TRUE(tx.PutIdentity(*a));
    // A single entry shows that the second put with the same issuer and subject replaced the row
    // and did not add another.
    auto of = *tx.IdentitiesOf("alice");
    ASSERT_EQ(of.size(), 1u);
    EXPECT_EQ(of[0].groups, (std::vector<std::string>{"zel-dba", "zel-ops"}));
    EXPECT_TRUE(of[0].last_login.Equal(At(1'800'000'500)));
    // A person without identities gives an empty list, not an error.
    EXPECT_TRUE(tx.IdentitiesOf("carol")->empty());

    EXPECT_TRUE(*tx.RemoveApprover("alice"));
    EXPECT_FALSE(*tx.GetIdentity(iss, "sub-1"));
  });
  // An identity belongs to a person the Gateway knows.
  auto orphan = store().Write([&](Tx& tx) -> Result<void> {
    // No approver called nobody was stored, so this write has to fail; its result is kept to check
    // exactly that.
    return tx.PutIdentity({iss, "sub-3", "corp", "nobody", "", "", {}, At(1'800'000'000), Time()});
  });
  EXPECT_FALSE(orphan);
}

TEST_P(StoreSuite, ASignInUnderWayIsTakenOnceAndSweptWhenExpired) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.InsertOidcLogin({"d1", "corp", "n1", "v1", "/ui/devices", At(100), At(700)}));
    ASSERT_TRUE(tx.InsertOidcLogin({"d2", "corp", "n2", "v2", "/ui/", At(200), At(800)}));
    ASSERT_TRUE(tx.InsertOidcLogin({"d3", "corp", "n3", "v3", "/ui/", At(300), At(900)}));
  });
  W([&](Tx& tx) {
    auto got = *tx.TakeOidcLogin("d1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nonce, "n1");
    EXPECT_EQ(got->code_verifier, "v1");
    EXPECT_EQ(got->next, "/ui/devices");
    EXPECT_TRUE(got->expires_at.Equal(At(700)));
    EXPECT_FALSE(*tx.TakeOidcLogin("d1"));
    EXPECT_FALSE(*tx.TakeOidcLogin("nope"));
    // The sweep includes the boundary: d2 ends at exactly 800 and goes, d1 was already taken, and
    // d3, which ends at 900, stays for the race below.
    EXPECT_EQ(*tx.DeleteExpiredOidcLogins(At(800)), 1);  // d2
    EXPECT_FALSE(*tx.TakeOidcLogin("d2"));
  });
  // Callbacks racing with one state: exactly one of them gets it.
  std::atomic<int> taken{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      // Each thread reopens the store for itself, so the one-time take must hold between separate
      // store objects, not just within one.
      auto s = GetParam().reopen();
      auto ok = s->Write([&](Tx& tx) -> Result<void> {
        // A thread that comes too late gets an empty result and no error, so all four writes are
        // expected to succeed while only one raises the count.
        ZEL_TRY_ASSIGN(auto l, tx.TakeOidcLogin("d3"));
        if (l) ++taken;
        return {};
      });
      EXPECT_TRUE(ok) << ok.error().Text();
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST_P(StoreSuite, ASessionWithItsOwnEndIsEndedThenWhateverItsUse) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutApprover({"alice", "", {}, {}, 0, At(1'800'000'000), true}));
    WebSession oidc{"s1", "alice", "::1", At(1'800'000'000), At(1'800'000'000), "corp", "oidc", At(1'800'003'600)};
    ASSERT_TRUE(tx.InsertWebSession(oidc));
    // The trailing fields are left out, so this session has a zero end time, which the sweep must
    // read as "no end" and not as long past.
    ASSERT_TRUE(tx.InsertWebSession({"s2", "alice", "::1", At(1'800'000'000), At(1'800'000'000)}));
  });
  W([&](Tx& tx) {
    auto s = **tx.GetWebSession("s1");
    EXPECT_EQ(s.provider, "corp");
    EXPECT_EQ(s.factor, "oidc");
    EXPECT_TRUE(s.expires_at.Equal(At(1'800'003'600)));
    EXPECT_TRUE((*tx.GetWebSession("s2"))->expires_at.IsZero());
    // The end is 3600 seconds after the start: one second earlier nothing is removed, and at that
    // very second s1 goes.
    EXPECT_EQ(*tx.DeleteEndedWebSessions(At(1'800'003'599)), 0);
    EXPECT_EQ(*tx.DeleteEndedWebSessions(At(1'800'003'600)), 1);
    EXPECT_FALSE(*tx.GetWebSession("s1"));
    // One without an end of its own stays.
    EXPECT_TRUE(*tx.GetWebSession("s2"));
  });
}

}  // namespace
}  // namespace zel::server::store::testing
