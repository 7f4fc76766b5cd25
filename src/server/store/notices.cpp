#include "server/store/notices.h"

#include <algorithm>

namespace zel::server::store {

Subscription RequestNotices::Subscribe(RequestChanged tell) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next++;
  state_->subscribers.emplace_back(id, std::move(tell));
  // Weak: a subscription kept past its store neither keeps the store's
  // subscribers alive nor touches them.
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard held(state->mu);
    std::erase_if(state->subscribers, [id](const auto& s) { return s.first == id; });
  });
}

// Under the lock, so that a subscription ended is never called again once
// End has returned.
void RequestNotices::Tell(std::string_view request_id) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, tell] : state_->subscribers) tell(request_id);
}

}  // namespace zel::server::store
