#include "server/api/krl.h"

#include "base/log.h"

namespace zel::server::api {
namespace {

// A list this old is built again at the same version: what has expired
// since leaves it.
constexpr std::chrono::hours kRebuildAfter{1};

}  // namespace

Result<std::shared_ptr<const approval::KrlSnapshot>> KrlRoute::current() {
  ZEL_TRY_ASSIGN(auto version, service_.KrlVersion());
  // Held while building, so that a fleet polling at once builds it once.
  std::lock_guard lock(mu_);
  const auto now = steady_();
  if (cached_ && cached_->version == version && now - built_ < kRebuildAfter) return cached_;
  ZEL_TRY_ASSIGN(auto built, service_.RevocationList());
  cached_ = std::make_shared<const approval::KrlSnapshot>(std::move(built));
  built_ = now;
  return cached_;
}

http::Response KrlRoute::Handle(const http::Request& req) {
  const std::string host = req.Query("host");
  auto krl = current();
  if (!krl) {
    log::Printf("api: revocation list: %s", krl.error().Text().c_str());
    return http::ErrorResponse(500, "internal error");
  }
  if (!host.empty()) {
    auto recorded = service_.RecordKrlFetch(host, req.peer, (*krl)->version);
    if (!recorded && recorded.error().Is(approval::ErrInvalid)) return http::ErrorResponse(400, "invalid host name");
    // The list is served all the same: a host without it is worse off.
    if (!recorded) log::Printf("api: record revocation list fetch: %s", recorded.error().Text().c_str());
  }
  http::Response r;
  r.content_type = "application/octet-stream";
  r.body.assign((*krl)->bytes.begin(), (*krl)->bytes.end());
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

}  // namespace zel::server::api
