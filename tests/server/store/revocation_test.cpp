// Revoked certificates, the revocation list's version, locks and the hosts'
// fetches, on every engine.

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Checks what the store keeps about certificates, locks and list fetches by writing rows and then
// asking for them at chosen times. The times are small made-up Unix seconds passed in by the test,
// so expiry depends on the argument and not on the clock. Writes go through W or store().Write,
// and several results are read back in a later transaction, once through a second handle, so they
// must have been committed.
TEST_P(StoreSuite, RevokedCertificatesLeaveTheLiveOnesAndStayListedUntilTheyExpire) {
  const std::string dev(64, 'r'), other(64, 's');
  W([&](Tx& tx) {
    Device d = MakeDevice(dev, DeviceStatus::kApproved);
    d.owner = "Alice";
    ASSERT_TRUE(tx.PutDevice(d));
    ASSERT_TRUE(tx.PutDevice(MakeDevice(other, DeviceStatus::kApproved)));
    Request a = MakeRequest("req_a", dev, 1);
    Request b = MakeRequest("req_b", dev, 2);
    // Upper case and the trailing dot are deliberate: the live list must return the host as the
    // request spelled it.
    b.target_host = "DB2.";
    Request c = MakeRequest("req_c", other, 3);
    for (const Request& r : {a, b, c}) ASSERT_TRUE(tx.InsertRequest(r));
    ASSERT_TRUE(tx.InsertCertificate({1, "req_a", "alice", At(0), At(100), At(0)}));
    ASSERT_TRUE(tx.InsertCertificate({2, "req_b", "alice", At(0), At(200), At(0)}));
    ASSERT_TRUE(tx.InsertCertificate({3, "req_c", "alice", At(0), At(300), At(0)}));
  });

  // Every call runs its own transaction, so it sees what earlier W calls committed.
  auto live = [&](const Time& now) {
    std::vector<LiveCertificate> out;
    W([&](Tx& tx) { out = *tx.ListLiveCertificates(now); });
    return out;
  };
  auto all = live(At(50));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].serial, 2);
  EXPECT_EQ(all[1].request_id, "req_b");
  EXPECT_EQ(all[1].device_id, dev);
  EXPECT_EQ(all[1].owner, "Alice");
  EXPECT_EQ(all[1].target_host, "DB2.");
  EXPECT_TRUE(all[1].valid_before.Equal(At(200)));
  // Serial 3 belongs to the device that was stored without an owner, which gives an empty string
  // and not a missing row.
  EXPECT_EQ(all[2].owner, "");
  EXPECT_EQ(live(At(100)).size(), 2u);  // the first ends then

  std::int64_t v0 = 0, v1 = 0;
  W([&](Tx& tx) {
    v0 = *tx.KrlVersion();
    EXPECT_TRUE(*tx.RevokeCertificate({2, At(60), "device revoked", "admin:root"}));
    EXPECT_TRUE(*tx.RevokeCertificate({1, At(60), "device revoked", "admin:root"}));
    // A repeated revocation gives false and not an error, so the transaction goes on and still
    // commits.
    EXPECT_FALSE(*tx.RevokeCertificate({2, At(61), "again", "admin:root"}));
    // Two revocations and one bump take the version from 0 to 1, so revoking alone does not move
    // it.
    v1 = *tx.BumpKrlVersion();
  });
  EXPECT_EQ(v0, 0);
  EXPECT_EQ(v1, 1);
  // At 60 none of the three has expired (they end at 100, 200 and 300), so only revocation can
  // have removed 1 and 2.
  auto rest = live(At(60));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].serial, 3);

  ASSERT_TRUE(GetParam().reopen()->Read([&](Tx& tx) -> Result<void> {
    EXPECT_EQ(*tx.KrlVersion(), 1);
    // Serial 2 was revoked first, yet the serials come in ascending order. EXPECT is used because
    // the fatal ASSERT macros return void and would not compile in a lambda that returns a Result.
    EXPECT_EQ(*tx.RevokedSerials(At(60)), (std::vector<std::int64_t>{1, 2}));
    // An expired certificate has no need to be on the list.
    EXPECT_EQ(*tx.RevokedSerials(At(100)), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(tx.RevokedSerials(At(200))->empty());
    return {};
  }));
  // Revoking a certificate that was never issued breaks the reference.
  EXPECT_FALSE(store().Write([&](Tx& tx) -> Result<void> {
    auto ok = tx.RevokeCertificate({99, At(60), "", ""});
    // Handing the error on makes Write itself fail, which is what the outer check looks for.
    if (!ok) return Fail(ok.error());
    return {};
  }));
}

TEST_P(StoreSuite, LocksAreInForceUntilLiftedOrPastTheirTime) {
  W([&](Tx& tx) {
    // ID 0 leaves the numbering to the store. The first empty Time is the end, so this lock has
    // none, while db1 below ends at 100.
    ASSERT_TRUE(tx.AddLock({0, "user", "alice", "left", "admin:root", At(10), Time(), Time(), ""}));
    ASSERT_TRUE(tx.AddLock({0, "host", "db1", "patching", "admin:root", At(11), At(100), Time(), ""}));
    ASSERT_TRUE(tx.AddLock({0, "host", "db2", "old", "admin:root", At(12), Time(), Time(), ""}));
  });
  auto names = [&](const Time& now) {
    std::vector<std::string> out;
    W([&](Tx& tx) {
      auto locks = tx.ListLocks(now);
      ASSERT_TRUE(locks);
      for (const Lock& l : *locks) out.push_back(l.kind + ":" + l.name);
    });
    return out;
  };
  EXPECT_EQ(names(At(50)), (std::vector<std::string>{"user:alice", "host:db1", "host:db2"}));
  EXPECT_EQ(names(At(100)), (std::vector<std::string>{"user:alice", "host:db2"}));

  W([&](Tx& tx) {
    // The result is the number of locks lifted, so lifting the same one again gives 0.
    EXPECT_EQ(*tx.LiftLocks("host", "db2", At(60), "admin:bob"), 1);
    EXPECT_EQ(*tx.LiftLocks("host", "db2", At(61), "admin:bob"), 0);
    // One past its time is not lifted: it ended by itself.
    EXPECT_EQ(*tx.LiftLocks("host", "db1", At(150), "admin:bob"), 0);
    // alice is locked as a user, and the kind must match as well as the name.
    EXPECT_EQ(*tx.LiftLocks("device", "alice", At(60), "admin:bob"), 0);
  });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto list = *tx.ListLocks(At(60));
    // db2 is lifted and db1 runs until 100, so alice and db1 remain in the order they were added.
    EXPECT_EQ(list.size(), 2u);
    const Lock& db1 = list.back();
    EXPECT_EQ(db1.reason, "patching");
    EXPECT_EQ(db1.by, "admin:root");
    EXPECT_TRUE(db1.created_at.Equal(At(11)));
    EXPECT_TRUE(db1.until.Equal(At(100)));
    EXPECT_GT(db1.id, list.front().id);
    return {};
  }));
}

TEST_P(StoreSuite, EachHostKeepsItsLastFetch) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.RecordKrlFetch({"web", At(10), "10.0.0.2", 1}));
    ASSERT_TRUE(tx.RecordKrlFetch({"db1", At(20), "10.0.0.1", 1}));
    // A second fetch by db1 replaces its first, address and version included. The list below is
    // ordered by host, since web was recorded first but comes last.
    ASSERT_TRUE(tx.RecordKrlFetch({"db1", At(30), "10.0.0.9", 2}));
  });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto list = *tx.ListKrlFetches();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].host, "db1");
    EXPECT_TRUE(list[0].at.Equal(At(30)));
    EXPECT_EQ(list[0].address, "10.0.0.9");
    EXPECT_EQ(list[0].version, 2);
    EXPECT_EQ(list[1].host, "web");
    return {};
  }));
}

}  // namespace
}  // namespace zel::server::store::testing
