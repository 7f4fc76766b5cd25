// zel-gateway lock, unlock, locks and krl, black box on a fresh state.

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_store.h"
#include "support/gateway_server.h"

namespace zel::testing {
namespace {

TEST(GatewayLocks, LockListUnlockAndTheirRefusals) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  // The host is given as "DB1." and shown as db1: case is folded and the trailing dot dropped, so
  // the later unlock of db1 finds this lock.
  auto locked = gw.Admin({"lock", "host", "DB1.", "--for", "2h", "--reason", "patching"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  // The match stops after the first two digits of the year, so it does not depend on the day the
  // test runs.
  EXPECT_TRUE(locked.out.starts_with("Locked host db1 until 20")) << locked.out;
  EXPECT_NE(locked.out.find("  Revoked:  no live certificates\n"), std::string::npos) << locked.out;
  ASSERT_EQ(gw.Admin({"lock", "user", "Alice", "--reason", "left"}).exit_code, 0);

  auto list = gw.Admin({"locks"}).out;
  // The text ends at "admin:" because the name after it depends on the account that runs the test.
  EXPECT_NE(list.find("host db1\n  Reason:  patching\n  By:      admin:"), std::string::npos) << list;
  EXPECT_NE(list.find("user alice\n  Reason:  left\n"), std::string::npos) << list;
  // Alice's lock was made without --for, so it has no end time and holds until someone lifts it.
  EXPECT_NE(list.find("  Until:   unlocked\n"), std::string::npos) << list;

  EXPECT_EQ(gw.Admin({"unlock", "host", "db1"}).out, "Unlocked host db1 (1 lock lifted).\n");
  EXPECT_EQ(gw.Admin({"unlock", "user", "alice"}).exit_code, 0);
  EXPECT_EQ(gw.Admin({"locks"}).out, "No locks in force.\n");
  auto audit = gw.Admin({"audit"}).out;
  EXPECT_NE(audit.find("lock.added"), std::string::npos);
  EXPECT_NE(audit.find("lock.lifted"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  // These cases rely on the state left above: the lock on db1 has already been lifted, so a second
  // unlock finds nothing in force.
  const Case kCases[] = {
      {{"unlock", "host", "db1"}, "unlock: no lock in force on host db1\n"},
      {{"lock", "host", "db1", "--reason", "x", "--for", "5"}, "--for 5: want a number and a unit, as 30m, 8h or 7d\n"},
      {{"lock", "device", "0123456789ab", "--reason", "x"}, "lock: no device 0123456789ab\n"},
      {{"lock", "host", "db1"}, "--reason is required\n"},
  };
  for (const Case& c : kCases) {
    auto r = gw.Admin(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.why);
  }
}

TEST(GatewayLocks, KrlShowsTheVersionAndFlagsAHostThatStoppedFetching) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  EXPECT_EQ(gw.Admin({"krl"}).out, "Revocation list version 0: 0 certificates revoked.\nNo host has fetched it yet.\n");
  {
    // The fetches are written straight into the database, because their times must lie in the
    // past. The inner block ends the handle's life before the krl commands read the state.
    auto db = server::store::OpenSqlite(gw.StateDir() + "/gateway.db");
    ASSERT_TRUE(db) << db.error().Text();
    const Time now = Time::Now();
    ASSERT_TRUE((*db)->Write([&](server::store::Tx& tx) -> Result<void> {
      // The two ages lie on either side of the 15m limit that goes with a 5m interval: 4 minutes
      // is in time, 16 is late. With an interval of 10m, 16 minutes is no longer late.
      if (auto ok = tx.RecordKrlFetch({"db1", now.Add(-std::chrono::minutes(4)), "10.0.0.1", 0}); !ok) return ok;
      return tx.RecordKrlFetch({"web", now.Add(-std::chrono::minutes(16)), "10.0.0.2", 0});
    }));
  }
  auto r = gw.Admin({"krl", "--interval", "5m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Hosts (fetching every 5m; stale after 15m):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (4m ago), version 0, from 10.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (16m ago), version 0, from 10.0.0.2  STALE\n"), std::string::npos) << r.out;
  // With a longer interval, neither is late.
  EXPECT_EQ(gw.Admin({"krl", "--interval", "10m"}).out.find("STALE"), std::string::npos);
}

}  // namespace
}  // namespace zel::testing
