#pragma once
// Whether this instance can reach its database, as health tells a load
// balancer. At most one check runs at a time and its answer is kept for a
// while, so health stays cheap under load; a check that takes too long
// counts as a failed one while it runs.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace zel::server::api {

class Readiness {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `ping` asks the database (bounded by the store); a good answer is kept
  // for `keep`, and a check still running after `slow` makes the database
  // "not answering".
  Readiness(std::function<Result<void>()> ping, Clock clock, std::chrono::milliseconds keep = std::chrono::seconds(1),
            std::chrono::milliseconds slow = std::chrono::seconds(1));

  // Empty when the database answered; otherwise a short word for health
  // (never the engine's own text, which may name hosts and users).
  std::string Problem();

 private:
  std::function<Result<void>()> ping_;
  Clock clock_;
  std::chrono::milliseconds keep_, slow_;
  std::mutex mu_;
  bool checking_ = false;
  bool checked_ = false;
  std::chrono::steady_clock::time_point started_{}, checked_at_{};
  std::string problem_;
};

}  // namespace zel::server::api
