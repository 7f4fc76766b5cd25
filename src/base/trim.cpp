#include "base/trim.h"

#include <cstdint>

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
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  char32_t v = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n]) return 0;  // overlong forms are invalid
  r = v;
  return n;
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
