#pragma once
// Why an approval operation refused; the API turns each into a status code.

#include <string>

#include "base/error.h"

namespace zel::server::approval {

inline constexpr Code ErrUnknownDevice{"device not registered"};
inline constexpr Code ErrDeviceNotApproved{"device not approved"};
inline constexpr Code ErrDeviceRevoked{"device revoked"};
inline constexpr Code ErrBadSignature{"invalid device signature"};
// An enrolment whose signature does not check out, or an unsigned one where
// proof is required.
inline constexpr Code ErrUnproven{"enrollment not proven by the device key"};
inline constexpr Code ErrInvalid{"invalid request"};
inline constexpr Code ErrReplayed{"request replayed"};
inline constexpr Code ErrNotFound{"not found"};
inline constexpr Code ErrDecided{"already decided"};
// Matched, besides ErrDecided, by a refusal for a request its device withdrew.
inline constexpr Code ErrWithdrawn{"withdrawn by its requester"};
inline constexpr Code ErrExpired{"expired"};
// A verification code typed for a device that is not its code.
inline constexpr Code ErrWrongCode{"wrong verification code"};
// Refusals of an approver's decision.
inline constexpr Code ErrSelfApproval{"nobody approves their own access"};
inline constexpr Code ErrNotInGroup{"approver is not in a group the rule requires"};
inline constexpr Code ErrAlreadyApproved{"already approved by this approver"};
// The decider has no approver account (or it was removed).
inline constexpr Code ErrNotApprover{"not an approver"};
// The Gateway requires a second factor the approver's account lacks.
inline constexpr Code ErrSecondFactorRequired{"a second factor is required"};
// An approval under a rule with approve_with = "passkey" without a fresh,
// user-verified assertion of the approver's own passkey made for that very
// request in that session.
inline constexpr Code ErrPasskeyRequired{"a passkey is required for this approval"};
// What such a refusal carries: the check that failed, in one word for the
// audit trail ("none", "challenge", "expired", "binding", "credential",
// "user_verified", or the verifier's own check name), and why.
struct PasskeyRefusal {
  std::string check;
  std::string why;
  std::string Text() const { return why; }
};
// A device confirmed at its sign-in link by someone other than the owner
// already named for it.
inline constexpr Code ErrOwnedByOther{"the device belongs to someone else"};
// A device approved at once by its owner's confirmation is confirmed only
// from a session signed in within kFreshConfirm.
inline constexpr Code ErrSignInAgain{"sign in again to confirm this device"};
// A device's owner must be a person the Gateway knows.
inline constexpr Code ErrUnknownOwner{"owner is not a known person"};
// The login asked for is not one the matching rule grants the device's owner.
inline constexpr Code ErrLoginNotGranted{"login not granted"};
// A request for a host the Gateway does not know (bound, unlisted hosts
// not allowed): refused before anyone is asked.
inline constexpr Code ErrUnlistedHost{"host is not a server of this Gateway"};
// A rule that wants a reason got a request without one.
inline constexpr Code ErrReasonRequired{"a reason is required"};
// An enrolment while as many devices wait for approval as the Gateway
// keeps, in all or from the sender's network: nothing is written.
inline constexpr Code ErrTooManyWaiting{"too many devices are waiting for approval"};

}  // namespace zel::server::approval
