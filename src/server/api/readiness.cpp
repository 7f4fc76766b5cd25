#include "server/api/readiness.h"

#include <utility>

#include "base/log.h"

namespace zel::server::api {

Readiness::Readiness(std::function<Result<void>()> ping, Clock clock, std::chrono::milliseconds keep,
                     std::chrono::milliseconds slow)
    : ping_(std::move(ping)), clock_(std::move(clock)), keep_(keep), slow_(slow) {}

std::string Readiness::Problem() {
  std::unique_lock lock(mu_);
  const auto now = clock_();
  if (checking_) return now - started_ >= slow_ ? "not answering" : problem_;
  // A failure is checked again at once by the next caller: health turns
  // good as soon as the database does.
  if (checked_ && problem_.empty() && now - checked_at_ < keep_) return problem_;
  checking_ = true;
  started_ = now;
  lock.unlock();
  auto ok = ping_();
  lock.lock();
  checking_ = false;
  checked_ = true;
  checked_at_ = clock_();
  std::string was = std::exchange(problem_, ok ? "" : "unavailable");
  if (!ok && was.empty()) log::Printf("health: the database cannot be reached: %s", ok.error().Text().c_str());
  if (ok && !was.empty()) log::Printf("health: the database answers again");
  return problem_;
}

}  // namespace zel::server::api
