// Devices confirmed by their owner, signed in to the pages at the link the
// enrolment showed. The link's token is a bearer secret for one pending
// device: only its digest is stored, it ends with the code's time, and it
// is used up by a confirmation, a decision or the next enrolment.

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {
namespace {

constexpr std::size_t kTokenBytes = 32;
// base64url of 32 bytes, without padding.
constexpr std::size_t kTokenLength = 43;

bool wellFormed(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error noLink() { return refuse(ErrNotFound, "this sign-in link is no longer valid"); }

// The device of a link, read in `tx`, while the link may be used.
Result<store::Device> linked(store::Tx& tx, std::string_view token, const Time& now) {
  if (!wellFormed(token)) return Fail(noLink());
  ZEL_TRY_ASSIGN(auto d, tx.FindDeviceBySigninDigest(signinDigest(token)));
  if (!d || d->code.empty()) return Fail(noLink());
  if (!now.Before(d->code_expires)) {
    return Fail(refuse(ErrExpired, "the verification code of this device has expired; it must enroll again"));
  }
  return std::move(*d);
}

}  // namespace

Result<SigninToken> newSigninToken() {
  Bytes raw(kTokenBytes);
  ZEL_TRY(crypto::RandomBytes(raw));
  std::string token = Base64Encode(raw);
  crypto::Wipe(raw);
  while (!token.empty() && token.back() == '=') token.pop_back();
  for (char& c : token) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  std::string digest = signinDigest(token);
  return SigninToken{std::move(token), std::move(digest)};
}

std::string signinDigest(std::string_view token) { return crypto::Sha256Hex(AsBytes(token)); }

Result<store::Device> Service::SigninDevice(std::string_view token) {
  // Links drawn before the setting was turned off lead nowhere.
  if (settings_.sign_in == config::kSignInOff) return Fail(noLink());
  const Time now = clock_().ToUTC();
  store::Device out;
  auto ok = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, linked(tx, token, now));
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

Result<store::Device> Service::ConfirmDevice(std::string_view token, const Actor& who, const Time& signed_in_at) {
  const Time now = clock_().ToUTC();
  const bool approve = settings_.sign_in == config::kSignInApprove;
  if (!approve && settings_.sign_in != config::kSignInWait) return Fail(noLink());
  store::Device out;
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto d, linked(tx, token, now));
    if (approve && signed_in_at.Add(kFreshConfirm).Before(now)) {
      return Fail(refuse(ErrSignInAgain, "confirming approves the device, so it needs a sign-in of the last minutes"));
    }
    ZEL_TRY_ASSIGN(auto person, findPerson(tx, who.Person()));
    if (!person) {
      return Fail(refuse(ErrUnknownOwner, CleanText(who.Person(), 64) + " is not a person the Gateway knows"));
    }
    if (!d.owner.empty() && audit::PersonName(d.owner) != person->name) {
      return Fail(refuse(ErrOwnedByOther, "device " + d.id + " belongs to " + d.owner));
    }
    d.owner = person->name;
    d.signin_digest.clear();
    if (approve) {
      // Their own sign-in is the approval: the device is theirs, so
      // whoever decides its requests must be someone else (mayApprove).
      d.status = DeviceStatus::kApproved;
      d.code.clear();
      d.decided_at = now;
      d.decided_by = who.Who();
    }
    ZEL_TRY(tx.PutDevice(d));
    // How they signed in (provider, issuer, subject, factor) is added with
    // the actor.
    json::Object details{{"name", d.name}, {"owner", d.owner}, {"approved", approve}};
    ZEL_TRY(tx.AppendAudit(Event(audit::kDeviceConfirmed, who, d.id, std::move(details))));
    out = std::move(d);
    return {};
  });
  ZEL_TRY(ok);
  return out;
}

}  // namespace zel::server::approval
