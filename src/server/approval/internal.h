#pragma once
// Helpers the approval service's files share; nothing outside approval/
// includes this.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "server/approval/settings.h"
#include "server/config/config.h"
#include "server/store/store.h"

namespace zel::server::approval {

using store::DeviceStatus;
using store::RequestStatus;

// An error with its own text that still matches `code`.
Error refuse(const Code& code, std::string text);
// The refusal of a decision on a request no longer open: ErrExpired, or
// ErrDecided (also ErrWithdrawn when its device withdrew it).
Error refuseClosed(const store::Request& r);
bool looksLikeCode(std::string_view s);
bool isLowerHex(std::string_view s);
// Equal codes, in time that does not depend on where they differ.
bool sameCode(std::string_view a, std::string_view b);
std::string rfc3339(const Time& t);
// The challenge a WebAuthn client data JSON names (base64url-decoded);
// empty when it names none readable (passkeys.cpp).
Bytes ChallengeOf(std::span<const std::uint8_t> client_data_json);
// A new sign-in link token (32 random bytes, base64url without padding)
// and the digest the store keeps of it (signinDigest).
struct SigninToken {
  std::string token, digest;
};
Result<SigninToken> newSigninToken();
std::string signinDigest(std::string_view token);

// Separation of duties (duties.cpp).
// The person an actor's stored word names ("approver:bob", "admin:bob":
// "bob"); empty for devices and the Gateway.
std::string personOf(std::string_view who);
// The person of that name, in any case.
Result<std::optional<store::Approver>> findPerson(store::Tx& tx, std::string_view name);
// The approver account `name` decides with: ErrNotApprover when there is
// none (or it only owns devices), ErrSecondFactorRequired when the
// settings want a second factor it lacks.
Result<store::Approver> deciderAccount(store::Tx& tx, std::string_view name, const Settings& s);
// The account may decide `r` under its rule's groups (ErrNotInGroup).
Result<void> mayDecide(const store::Request& r, const store::Approver& a);
// ... and may approve it: not the device's owner, not who approved the
// device (ErrSelfApproval).
Result<void> mayApprove(const store::Request& r, const store::Device& dev, const store::Approver& a);
// The approvals of `r` that still count: by approvers who still exist and
// may still approve it.
Result<std::int64_t> countEligible(store::Tx& tx, const store::Request& r, const store::Device& dev, const Settings& s);
// The rule grants `user` to the device's owner (ErrLoginNotGranted).
// `owner_known`: the owner is a person the Gateway knows.
Result<void> loginGranted(const config::Rule& rule, const store::Device& dev, bool owner_known, std::string_view user,
                          std::string_view host, bool bind);

}  // namespace zel::server::approval
