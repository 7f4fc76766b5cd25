// The Gateway's periodic work seals the audit trail and signs its head.

#include <gtest/gtest.h>

#include "base/fs.h"
#include "server/cmd/state.h"
#include "server/gateway/gateway.h"

namespace zel::server::gateway {
namespace {

TEST(GatewayTick, SealsTheAuditTrailAndSignsACheckpoint) {
  auto tmp = TempDir::Create("zel-gateway-");
  ASSERT_TRUE(tmp) << tmp.error().Text();
  const std::string dir = tmp->Path() + "/state";
  ASSERT_TRUE(cmd::InitState(dir, "ed25519"));
  auto st = cmd::OpenState(dir);
  ASSERT_TRUE(st) << st.error().Text();
  auto key = cmd::LoadSigningKey((*st)->paths);
  ASSERT_TRUE(key) << key.error().Text();
  cmd::State& s = **st;
  // The Gateway takes over the opened parts. Afterwards s holds moved-from members, so the store
  // is reached through the Gateway.
  auto gw = Gateway::Open({std::move(s.config), s.paths.config, std::move(s.store), std::move(s.issuer),
                           std::move(s.service), std::move(s.accounts), std::move(*key)},
                          {});
  ASSERT_TRUE(gw) << gw.error().Text();
  (*gw)->Tick();

  store::AuditSeal seal;
  std::vector<store::AuditCheckpoint> checkpoints;
  // Seal and checkpoints are fetched within one Read, so the comparisons below are between values
  // seen by the same transaction.
  ASSERT_TRUE((*gw)->store().Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(seal, tx.GetAuditSeal());
    ZEL_TRY_ASSIGN(checkpoints, tx.ListAuditCheckpoints());
    return {};
  }));
  EXPECT_EQ(seal.sealed_id, 1);  // init's own event
  // A single Tick leaves exactly one checkpoint, and the indexing below needs it to exist.
  ASSERT_EQ(checkpoints.size(), 1u);
  EXPECT_EQ(checkpoints[0].sealed_id, 1);
  // Equal links tie the checkpoint to this seal's content; matching ids alone would not show that.
  EXPECT_EQ(checkpoints[0].link, seal.link);
}

}  // namespace
}  // namespace zel::server::gateway
