#pragma once
// Locks and the revocation list, in the service's terms: a lock stops new
// certificates for a person, a device or a host and takes back the live
// ones; the list names every certificate taken back that is still valid.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace zel::server::approval {

// A request refused, or an approval held back, because a lock is in force;
// the text is "locked: <the lock's reason>".
inline constexpr Code ErrLocked{"locked"};

enum class LockKind { kUser, kDevice, kHost };

// "user", "device", "host": the words of the command line and the store.
std::string_view LockKindName(LockKind k);
// ErrInvalid for any other word.
Result<LockKind> ParseLockKind(std::string_view word);

// What a lock or a revocation is about: a person (a device's owner, lower
// case), a device (its whole ID) or a host (canonical).
struct LockTarget {
  LockKind kind = LockKind::kDevice;
  std::string name;
};

// The revocation list as hosts fetch it.
struct KrlSnapshot {
  std::int64_t version = 0;
  std::size_t revoked = 0;  // certificates on it
  Time generated;
  Bytes bytes;
};

}  // namespace zel::server::approval
