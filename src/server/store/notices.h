#pragma once
// Change notices about requests: who is told, and the subscription that ends
// the telling. A store keeps one RequestNotices and tells it after each
// commit that changed a request row (Store::OnRequestChanged has the
// contract subscribers rely on).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::server::store {

// Told a request's ID, or an empty ID for "any request may have changed".
using RequestChanged = std::function<void(std::string_view request_id)>;

// One subscriber's place; destroying it (or End) stops the telling, waiting
// for a call in progress to return, so that what the subscriber captured may
// go right after. Moving keeps the place.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept : end_(std::exchange(o.end_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      End();
      end_ = std::exchange(o.end_, nullptr);
    }
    return *this;
  }
  ~Subscription() { End(); }

  void End() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  friend class RequestNotices;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  std::function<void()> end_;
};

// The subscribers of one store. Thread-safe. Subscribers are called one at
// a time, under a lock: they must be quick and may neither subscribe nor end
// a subscription from inside the call.
class RequestNotices {
 public:
  RequestNotices() : state_(std::make_shared<State>()) {}

  // A subscription may outlive the notices: it then ends doing nothing.
  Subscription Subscribe(RequestChanged tell);
  void Tell(std::string_view request_id) const;

 private:
  struct State {
    std::mutex mu;
    std::uint64_t next = 0;
    std::vector<std::pair<std::uint64_t, RequestChanged>> subscribers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zel::server::store
