// What the admin commands print of texts that came from devices, requesters
// and hosts, black box: however the rows got into the state (an older
// release kept texts as sent), nothing reaches the terminal that could move
// the cursor, recolour it, or turn a line around unseen.

#include <gtest/gtest.h>

#include "server/store/sqlite/sqlite_store.h"
#include "support/gateway_server.h"

namespace zel::testing {
namespace {

namespace store = server::store;

// An erase-screen, a forged line, a right-to-left override, a zero-width
// space and a C1 CSI.
const std::string kHostile = "x\x1b[2J\ny\xE2\x80\xAEz\xE2\x80\x8B\xC2\x9B";
const std::string kShown = R"(x\x1b[2J\ny\u202ez\u200b\u009b)";

TEST(GatewayAdminOutput, EveryPeerTextIsPrintedTerminalSafe) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  {
    auto db = store::OpenSqlite(gw.StateDir() + "/gateway.db");
    ASSERT_TRUE(db) << db.error().Text();
    const Time now = Time::Now().ToUTC();
    ASSERT_TRUE((*db)->Write([&](store::Tx& tx) -> Result<void> {
      store::Device d;
      d.id = std::string(64, 'a');
      d.public_key = Bytes(32, 1);
      d.key_type = "ed25519";
      d.key_source = kHostile;
      d.name = kHostile;
      d.hostname = kHostile;
      d.status = store::DeviceStatus::kApproved;
      d.enrolled_at = now;
      d.decided_at = now;
      d.decided_by = "admin:root";
      d.owner = kHostile;
      d.address = "192.0.2.1";
      ZEL_TRY(tx.PutDevice(d));
      store::Request r;
      r.id = "req_1";
      r.device_id = d.id;
      r.target_user = kHostile;
      r.target_host = kHostile;
      r.public_key = Bytes(32, 2);
      r.status = store::RequestStatus::kDenied;
      r.message = kHostile;
      r.reason = kHostile;
      r.created_at = now;
      r.expires_at = now.Add(std::chrono::minutes(5));
      r.decided_at = now;
      r.decided_by = "approver:bob";
      ZEL_TRY(tx.InsertRequest(r));
      ZEL_TRY(tx.RecordKrlFetch({kHostile, now, "192.0.2.9", 0}));
      return tx.AppendAudit({0, now, "device.enrolled", "device:aaaa", "192.0.2.1", kHostile, {{"name", kHostile}}});
    }));
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"devices"}, {"requests"}, {"krl"}, {"audit"}}) {
    SCOPED_TRACE(args[0]);
    auto r = gw.Admin(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(kShown), std::string::npos) << r.out;
    for (std::string_view raw : {"\x1b", "\xE2\x80\xAE", "\xE2\x80\x8B", "\xC2\x9B", "\ny"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zel::testing
