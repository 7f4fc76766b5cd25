#pragma once
// Standard base64 (RFC 4648 section 4, '=' padding) and lower-case hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Base64Encode(std::span<const std::uint8_t> data);
// Standard base64: padding required; '\r' and '\n' anywhere are skipped;
// unused bits before the padding may be set. Fails with "illegal base64 data
// at input byte N", N being the offending byte, or the start of a final
// quantum that is cut short.
Result<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const std::uint8_t> data);

}  // namespace zel
