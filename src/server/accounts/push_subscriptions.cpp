/*
 * Keeps and removes push subscriptions, each in one store write. Both methods derive the row's id
 * from the endpoint in the same way, so a caller needs only the endpoint to remove one.
 */
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "server/accounts/accounts.h"

namespace zel::server::accounts {
namespace {

std::string subscriptionID(std::string_view endpoint) { return HexEncode(crypto::Sha256(AsBytes(endpoint))); }

}  // namespace

Result<void> Accounts::KeepPushSubscription(std::string_view name, std::string endpoint, Bytes p256dh, Bytes auth,
                                            std::string user_agent) {
  // Braced initialisers are evaluated left to right, so the id is computed before the endpoint is
  // moved from; the order of these two matters.
  store::PushSubscription row{subscriptionID(endpoint),
                              std::string(name),
                              std::move(endpoint),
                              std::move(p256dh),
                              std::move(auth),
                              clock_().ToUTC(),
                              Time(),
                              std::move(user_agent)};
  return store_.Write([&](store::Tx& tx) { return tx.PutPushSubscription(row); });
}

Result<bool> Accounts::RemovePushSubscription(std::string_view name, std::string_view endpoint) {
  bool removed = false;
  ZEL_TRY(store_.Write([&](store::Tx& tx) -> Result<void> {
    // The name goes along with the id, and the store's answer is returned as it is.
    ZEL_TRY_ASSIGN(removed, tx.RemovePushSubscription(name, subscriptionID(endpoint)));
    return {};
  }));
  return removed;
}

}  // namespace zel::server::accounts
