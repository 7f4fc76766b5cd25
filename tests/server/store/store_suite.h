#pragma once
// The storage suite, written against the Store interface only. Each engine
// instantiates it with a factory that opens a fresh, empty store; a second
// call of `reopen` gives another handle on the same data (as a second
// process would have).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/store/store.h"

namespace zel::server::store::testing {

struct Engine {
  std::string name;
  // Opens a handle on a fresh store; `reopen` opens another on the same one.
  std::function<std::unique_ptr<Store>()> open;
  std::function<std::unique_ptr<Store>()> reopen;
};

// What a store tells one subscriber, kept in order: request IDs, and ""
// for "anything may have changed".
class Heard {
 public:
  explicit Heard(Store& store)
      : sub_(store.OnRequestChanged([this](std::string_view id) {
          std::lock_guard lock(mu_);
          ids_.emplace_back(id);
          cv_.notify_all();
        })) {}

  std::vector<std::string> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::size_t Count(std::string_view id) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(ids_.begin(), ids_.end(), id));
  }
  // Waits (up to 10 s) until `id` has been told `times` times in all.
  bool WaitFor(std::string_view id, std::size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return static_cast<std::size_t>(std::count(ids_.begin(), ids_.end(), id)) >= times; });
  }
  void End() { sub_.End(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  Subscription sub_;  // last: ended before what it fills goes
};

class StoreSuite : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    store_ = GetParam().open();
    ASSERT_NE(store_, nullptr);
  }

  Store& store() { return *store_; }

  // Runs one write transaction and fails the test on error.
  void W(const std::function<void(Tx&)>& f) {
    auto ok = store_->Write([&](Tx& tx) -> Result<void> {
      f(tx);
      return {};
    });
    ASSERT_TRUE(ok) << ok.error().Text();
  }

  static Time At(std::int64_t unix) { return Time::FromUnix(unix); }

  static Device MakeDevice(std::string id, DeviceStatus status = DeviceStatus::kPending, std::string code = "") {
    Device d;
    d.id = std::move(id);
    d.public_key = Bytes(32, 7);
    d.key_type = "ed25519";
    d.key_source = "software";
    d.name = "laptop";
    d.hostname = "laptop.example";
    d.os_type = "linux";
    d.os_version = "Linux version 6.1";
    d.status = status;
    d.code = std::move(code);
    d.code_expires = At(1'800'000'600);
    d.enrolled_at = At(1'800'000'000);
    d.address = "127.0.0.1";
    return d;
  }

  static Request MakeRequest(std::string id, std::string device, std::int64_t created) {
    Request r;
    r.id = std::move(id);
    r.device_id = std::move(device);
    r.target_user = "alice";
    r.target_host = "db1";
    r.public_key = Bytes(32, 9);
    r.status = RequestStatus::kPending;
    r.created_at = At(created);
    r.expires_at = At(created + 300);
    r.address = "10.0.0.5";
    return r;
  }

  std::unique_ptr<Store> store_;
};

}  // namespace zel::server::store::testing
