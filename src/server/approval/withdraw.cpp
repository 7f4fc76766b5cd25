// A request taken back by the device that made it, while nobody has decided
// it yet.

#include <optional>

#include "base/strings.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

Error refuseClosed(const store::Request& r) {
  std::string text = "request " + r.id + " is already " + std::string(store::StatusWord(r.status));
  // One level matches one more value: the same text twice, for both.
  if (r.status == RequestStatus::kWithdrawn) {
    return refuse(ErrWithdrawn, std::move(text)).Wrapf("%w").Matching(ErrDecided);
  }
  return refuse(r.status == RequestStatus::kExpired ? ErrExpired : ErrDecided, std::move(text));
}

Result<store::Request> Service::WithdrawRequest(const protocol::CertCancel& cancel, const std::string& address) {
  const Time now = clock_().ToUTC();
  // Who asks first, and only then how the request stands: the answer to
  // anyone but its device is the same whatever its state. Checked under a
  // read, so that a stranger's withdrawals never take the write lock.
  std::optional<store::Device> dev;
  auto checked = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto found, tx.GetRequest(cancel.RequestID));
    if (!found) return Fail(refuse(ErrNotFound, "request not found"));
    ZEL_TRY_ASSIGN(dev, tx.GetDevice(found->device_id));
    if (!dev || cancel.DeviceKeyID != found->device_id || !protocol::VerifyCertCancel(cancel, dev->public_key)) {
      return Fail(Error::Fixed(ErrBadSignature));
    }
    // The signature is made when the request is accepted and sent when its
    // user gives up: it cannot be older than the request, nor from the future.
    if (cancel.SignedAt.Sub(found->created_at) < -settings_.clock_skew ||
        cancel.SignedAt.Sub(now) > settings_.clock_skew) {
      return Fail(refuse(ErrInvalid, "withdrawal signed_at is outside the request's life"));
    }
    return {};
  });
  ZEL_TRY(checked);
  // The rest is a decision like the others: the request, brought up to date
  // (it may have expired meanwhile), must still be pending.
  return decide(cancel.RequestID,
                [&](store::Tx& tx, store::Request& r, const Time& at, std::vector<Notice>& notices) -> Result<void> {
                  const Actor device = Actor::Device(dev->id, address);
                  r.status = RequestStatus::kWithdrawn;
                  r.decided_at = at;
                  r.decided_by = device.Who();
                  r.escalate_at = Time();
                  ZEL_TRY(record(tx, r, audit::kRequestWithdrawn, device,
                                 {{"device_id", r.device_id}, {"approvals", static_cast<double>(r.approvals)}}));
                  notices.push_back({kNoticeRequestDecided, r, *dev});
                  return {};
                });
}

}  // namespace zel::server::approval
