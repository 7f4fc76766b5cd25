#pragma once
// Certificate serials. They are drawn at random rather than counted, so a
// database restored from an old backup, which no longer knows the serials
// issued after the backup was taken, does not hand any of them out again: a
// repeat needs two draws of 53 random bits to meet. 53 bits, because every
// JSON reader holds such a number exactly (the audit trail carries serials
// as numbers).

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "server/store/store.h"

namespace zel::server::store {

inline constexpr std::int64_t kMaxSerial = (std::int64_t{1} << 53) - 1;
// Draws before giving up: eight collisions in a row mean the source of
// randomness is broken, not that the serials have run out.
inline constexpr int kSerialDraws = 8;

// A serial in [1, kMaxSerial] from the system's random source.
Result<std::int64_t> RandomSerial();

// The first serial from `draw` that no certificate in `certs` has; a
// StorageError when kSerialDraws draws in a row are taken.
Result<std::int64_t> UnusedSerial(CertificateTable& certs, const std::function<Result<std::int64_t>()>& draw);

}  // namespace zel::server::store
