/*
 * Turns untrusted text into markup and query arguments, and reads form bodies and cookie headers
 * back into plain strings. The two directions are separate: ParseForm decodes percent escapes but
 * escapes nothing for HTML, so a decoded value still has to pass Escape before it enters a page.
 * Malformed form input is refused as a whole, while malformed UTF-8 in a page's text is replaced
 * byte by byte. The functions share no state and can be called in any order.
 */
#include "server/web/html.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace zel::server::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes: "a%2Bb+c" becomes "a+b c". The result may hold any byte, zero and invalid UTF-8
// included.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end is refused before s[i + 2] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    std::size_t len = 0;
    char32_t r = DecodeRuneAt(text, i, len);
    // A length of zero marks a byte that does not decode; stepping over one byte keeps the loop
    // moving and lets the next character be read on its own.
    i += len == 0 ? 1 : len;
    if (len == 0) {
      out += "\uFFFD";
      continue;
    }
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if ((r < 0x20 && r != '\t' && r != '\n') || r == 0x7f || (r >= 0x80 && r < 0xa0)) break;
        out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body, std::size_t max_fields) {
  std::map<std::string, std::string> out;
  std::size_t fields = 0;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped before the count and use up none of max_fields.
    if (pair.empty()) continue;
    if (++fields > max_fields) return std::nullopt;
    std::size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    // A pair without "=" is a name with an empty value.
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace(std::move(*name), std::move(*value));
  }
  return out;
}

std::string Cookie(const http::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    // Header names match in any case, cookie names only exactly; the first match wins and its
    // value is returned undecoded.
    if (!EqualFoldASCII(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view item = Trim(rest.substr(0, semi), " \t");
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
  }
  return {};
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // A plain char may be signed, and a byte above 0x7f would then give a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zel::server::web
