#include "base/trim.h"

#include <cstdint>

#include "base/unicode.h"

namespace zel {
namespace {

bool IsWhite(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the valid UTF-8 sequence at the start of s decoding to r, or 0.
std::size_t Leading(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  std::size_t len = 0;
  r = DecodeRuneAt(s, 0, len);
  return len;
}

// Length of the valid UTF-8 sequence at the end of s decoding to r, or 0.
std::size_t Trailing(std::string_view s, char32_t& r) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto c = static_cast<std::uint8_t>(s[s.size() - n]);
    if ((c & 0xC0) != 0x80) return Leading(s.substr(s.size() - n), r) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  char32_t r = 0;
  for (std::size_t n; (n = Leading(s, r)) != 0 && IsWhite(r);) s.remove_prefix(n);
  for (std::size_t n; (n = Trailing(s, r)) != 0 && IsWhite(r);) s.remove_suffix(n);
  return s;
}

}  // namespace zel
