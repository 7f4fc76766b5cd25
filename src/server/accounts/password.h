#pragma once
// Approvers' passwords, kept only as Argon2id hash strings (libsodium's
// crypto_pwhash_str: the salt and the parameters travel in the string).
// The parameters are libsodium's "interactive" limits: 2 passes over 64 MiB,
// about a tenth of a second on one core, the cost paid on each log-in.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::server::accounts {

// Longest and shortest passwords taken (bytes).
inline constexpr std::size_t kMinPassword = 10;
inline constexpr std::size_t kMaxPassword = 1024;

// Refuses a password too short or too long, with a message saying which.
Result<void> CheckPassword(std::string_view password);

// The Argon2id hash string of a password.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash`. A malformed hash matches nothing.
bool VerifyPassword(const std::string& hash, std::string_view password);

// A hash of no one's password: checked against for unknown names, so their
// answers take as long as answers about known ones.
const std::string& DummyHash();

}  // namespace zel::server::accounts
