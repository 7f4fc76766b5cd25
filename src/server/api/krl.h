#pragma once
// GET /v1/krl: the revocation list hosts fetch into sshd's RevokedKeys, as
// bytes, without authentication (it names serials only). `?host=NAME`
// records the fetch for that host. The list is built once per version (and
// again after an hour, so expired certificates drop out), however many
// hosts poll.

#include <chrono>
#include <memory>
#include <mutex>

#include "server/approval/approval.h"
#include "server/http/server.h"

namespace zel::server::api {

class KrlRoute {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The service outlives the route.
  explicit KrlRoute(approval::Service& service, Clock steady = std::chrono::steady_clock::now)
      : service_(service), steady_(std::move(steady)) {}

  http::Response Handle(const http::Request& req);

 private:
  // The list of the current version, built when the cached one is not.
  Result<std::shared_ptr<const approval::KrlSnapshot>> current();

  approval::Service& service_;
  Clock steady_;
  std::mutex mu_;
  std::shared_ptr<const approval::KrlSnapshot> cached_;
  std::chrono::steady_clock::time_point built_{};
};

}  // namespace zel::server::api
