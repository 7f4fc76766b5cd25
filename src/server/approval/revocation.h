#pragma once
// What the deciding code asks of locks and revocation, inside its own write
// transaction.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/approval/approval.h"

namespace zel::server::approval {

// ErrLocked ("locked: <reason>") when a lock in force at `now` is on the
// device, on its owner, or on `host` (as requested).
Result<void> checkUnlocked(store::Tx& tx, const store::Device& device, std::string_view host, const Time& now);

// Revokes every live certificate of the target (a device's, those of the
// devices a person owns, or those for a host), bumps the list's version and
// writes certificate.revoked with the serials, when there were any.
Result<std::vector<std::int64_t>> revokeLiveCertificates(store::Tx& tx, const LockTarget& target,
                                                         const std::string& reason, const Actor& actor,
                                                         const Time& now);

// The lock-name form of a person's name: ASCII letters in lower case.
std::string lockName(std::string_view name);

}  // namespace zel::server::approval
