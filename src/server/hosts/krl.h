#pragma once
// OpenSSH key revocation lists (KRL) as the hosts' sshd reads them from
// RevokedKeys: the header every list starts with, and the list that revokes
// nothing.

#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace zel::server::hosts {

// "SSHKRL\n\0": the first bytes of every KRL.
inline constexpr std::uint8_t kKrlMagic[8] = {'S', 'S', 'H', 'K', 'R', 'L', '\n', '\0'};

// A KRL of version 0 with no sections: it revokes nothing, and any list the
// Gateway serves later is not older than it. `generated_unix` is its
// generated date (seconds since 1970).
Bytes EmptyKrl(std::uint64_t generated_unix);

// Whether the bytes begin like a KRL (magic and format version 1). A cheap
// guard for what is embedded in a script; the host parses the list itself.
bool LooksLikeKrl(std::span<const std::uint8_t> data);

}  // namespace zel::server::hosts
