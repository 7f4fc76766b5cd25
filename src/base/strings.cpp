/*
 * Escapes, compares, trims, joins and shell-quotes text. Quote and TerminalSafe share
 * AppendEscaped, which walks the input one code point at a time and differs between them only in
 * how it treats double quotes and backslashes. The comparison and trimming work on bytes and know
 * nothing of UTF-8.
 */
#include "base/strings.h"

#include <cstdint>

#include "base/unicode.h"

namespace zel {
namespace {

// Code points shown escaped although valid: C1 controls and the invisible
// format characters a reader could not see.
bool Unprintable(char32_t r) { return (r >= 0x80 && r <= 0x9F) || IsFormatRune(r); }

// Appends s with control characters, invisible format characters and
// invalid UTF-8 bytes written as backslash escapes; with `quoting`, double
// quotes and backslashes are escaped too.
void AppendEscaped(std::string& out, std::string_view s, bool quoting) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex_byte = [&out](unsigned c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRuneAt(s, i, len);
    // A zero length marks a byte that does not decode. Just that byte is escaped and the scan
    // resumes at the next one, so valid text after it survives.
    if (len == 0) {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
      // index outside kHex.
      hex_byte(static_cast<std::uint8_t>(s[i]));
      ++i;
      continue;
    }
    if (r < 0x80) {
      char c = static_cast<char>(r);
      switch (c) {
        case '"':
          out += quoting ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoting ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            hex_byte(static_cast<unsigned>(r));
          } else {
            out += c;
          }
      }
    } else if (Unprintable(r)) {
      // \U and eight digits past the Basic Multilingual Plane (tag characters).
      const bool wide = r > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  std::size_t start = s.find_first_not_of(cutset);
  if (start == std::string_view::npos) return {};
  // Some byte outside cutset exists by now, so find_last_not_of succeeds. For "  a b " and a
  // blank, start is 2, the last is 4, and three bytes remain.
  return s.substr(start, s.find_last_not_of(cutset) - start + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    // The first part is known by its address, not by out being empty, so an empty first part keeps
    // its separator: "" and "a" joined by "," give ",a".
    if (&p != parts.data()) out += sep;
    out += p;
  }
  return out;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
      // quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace zel
