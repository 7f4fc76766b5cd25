/*
 * Writes the header of an OpenSSH revocation list with no sections after it, and checks whether
 * given bytes start with the same magic and format version.
 */
#include "server/hosts/krl.h"

#include <algorithm>

#include "protocol/ssh_wire.h"

namespace zel::server::hosts {
namespace {

constexpr std::uint32_t kKrlFormatVersion = 1;

}  // namespace

Bytes EmptyKrl(std::uint64_t generated_unix) {
  Bytes out;
  protocol::SSHWriter w(out);
  w.Raw(kKrlMagic)
      .U32(kKrlFormatVersion)
      .U64(0)  // KRL version
      .U64(generated_unix)
      .U64(0)                       // flags
      .String(std::string_view{})   // reserved
      .String(std::string_view{});  // comment
  return out;
}

bool LooksLikeKrl(std::span<const std::uint8_t> data) {
  // Fewer than 12 bytes (8 of magic, 4 of format) are refused first, which keeps equal and subspan
  // inside the data.
  if (data.size() < sizeof kKrlMagic + 4 || !std::equal(std::begin(kKrlMagic), std::end(kKrlMagic), data.begin())) {
    return false;
  }
  protocol::SSHReader r(data.subspan(sizeof kKrlMagic));
  std::uint32_t format = 0;
  return r.U32(format) && format == kKrlFormatVersion;
}

}  // namespace zel::server::hosts
