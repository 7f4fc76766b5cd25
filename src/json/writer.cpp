#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// U+FFFD in UTF-8, written for every byte that is not valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kLineSeparator = "\\u2028";
constexpr std::string_view kParagraphSeparator = "\\u2029";

// Which ASCII bytes are written as they are.
constexpr bool PlainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The escape of each ASCII byte that is not written as it is.
struct Escape {
  char text[6];
  unsigned char len;
};

constexpr std::array<Escape, 128> MakeEscapes() {
  std::array<Escape, 128> t{};
  for (unsigned c = 0; c < 128; ++c) {
    Escape& e = t[c];
    char shortForm = 0;
    switch (c) {
      case '"':
        shortForm = '"';
        break;
      case '\\':
        shortForm = '\\';
        break;
      case '\b':
        shortForm = 'b';
        break;
      case '\t':
        shortForm = 't';
        break;
      case '\n':
        shortForm = 'n';
        break;
      case '\f':
        shortForm = 'f';
        break;
      case '\r':
        shortForm = 'r';
        break;
      default:
        break;
    }
    if (shortForm != 0) {
      e = {{'\\', shortForm}, 2};
    } else if (!PlainASCII(static_cast<unsigned char>(c))) {  // other controls, '<', '>', '&'
      e = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
    }
  }
  return t;
}
constexpr std::array<Escape, 128> kEscapes = MakeEscapes();

// The length of the longest prefix of p[0, n) that is written as it is.
size_t PlainPrefix(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, the controls and every byte
  // from 0x80 up are exactly those less than 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, backslash));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, less));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, greater));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, amp));
    if (int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && PlainASCII(p[i])) ++i;
  return i;
}

// The byte length of the valid UTF-8 sequence at p (0 when it is not one).
// The two- and three-byte forms, which make up most non-ASCII terminal text,
// are checked here; the rest is left to the full decoder.
size_t ValidRuneLength(const unsigned char* p, size_t n) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (p[0] >= 0xC2 && p[0] <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  // E0 needs A0..BF next (no overlong forms), ED needs 80..9F (no surrogates).
  if (p[0] >= 0xE0 && p[0] <= 0xEF && n >= 3 && cont(p[1]) && cont(p[2]) && (p[0] != 0xE0 || p[1] >= 0xA0) &&
      (p[0] != 0xED || p[1] <= 0x9F)) {
    return 3;
  }
  size_t len = 0;
  DecodeRuneAt(std::string_view(reinterpret_cast<const char*>(p), n), 0, len);
  return len;
}

struct Writer {
  std::string out;
  std::optional<Error> err;

  void Put(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out += "null";
        break;
      case Value::Kind::kBool:
        out += v.AsBool() ? "true" : "false";
        break;
      case Value::Kind::kNumber: {
        double d = v.AsDouble();
        if (!std::isfinite(d)) {
          if (!err) {
            err = Error::New(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                                         : d > 0       ? "+Inf"
                                                                                       : "-Inf"));
          }
          out += "null";
          break;
        }
        AppendNumber(out, d);
        break;
      }
      case Value::Kind::kString:
        AppendString(out, v.AsString());
        break;
      case Value::Kind::kArray: {
        out += '[';
        bool first = true;
        for (const Value& e : v.AsArray()) {
          if (!first) out += ',';
          first = false;
          Put(e);
        }
        out += ']';
        break;
      }
      case Value::Kind::kObject: {
        // std::map orders names with char_traits<char>, which compares as
        // unsigned bytes: the canonical order.
        out += '{';
        bool first = true;
        for (const auto& [name, member] : v.AsObject()) {
          if (!first) out += ',';
          first = false;
          AppendString(out, name);
          out += ':';
          Put(member);
        }
        out += '}';
        break;
      }
    }
  }
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Every input byte becomes at most six output bytes (a control as
  // \u00xx; U+2028 is three bytes in, six out). Room for the worst case is
  // taken once, without zero-filling it, and the text is written straight
  // into it: the recorder passes every chunk of a session through here.
  const size_t old = out.size();
  out.resize_and_overwrite(old + 6 * s.size() + 2, [&](char* buf, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    char* o = buf + old;
    *o++ = '"';
    size_t i = 0;
    while (i < n) {
      size_t run = PlainPrefix(in + i, n - i);
      std::memcpy(o, in + i, run);
      o += run;
      i += run;
      if (i >= n) break;
      if (in[i] < 0x80) {
        // Escapes tend to come together ("\r\n\x1b[" in terminal output):
        // take the ones that follow here too.
        do {
          const Escape& e = kEscapes[in[i]];
          std::memcpy(o, e.text, sizeof e.text);  // all six bytes; only len of them count
          o += e.len;
          ++i;
        } while (i < n && in[i] < 0x80 && kEscapes[in[i]].len != 0);
        continue;
      }
      // Non-ASCII text tends to come in runs: take them here, one code
      // point at a time, before looking for plain ASCII again.
      do {
        size_t len = ValidRuneLength(in + i, n - i);
        if (len == 0) {
          std::memcpy(o, kReplacement.data(), kReplacement.size());
          o += kReplacement.size();
          ++i;
          continue;
        }
        // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
        if (len == 3 && in[i] == 0xE2 && in[i + 1] == 0x80 && (in[i + 2] & 0xFE) == 0xA8) {
          std::string_view escape = in[i + 2] == 0xA8 ? kLineSeparator : kParagraphSeparator;
          std::memcpy(o, escape.data(), escape.size());
          o += escape.size();
        } else {
          std::memcpy(o, in + i, len);
          o += len;
        }
        i += len;
      } while (i < n && in[i] >= 0x80);
    }
    *o++ = '"';
    return static_cast<size_t>(o - buf);
  });
}

void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as v, from the exponent form; the
  // plain form is laid out from them by hand because to_chars' own fixed
  // form prints the exact value of large numbers (123456789012345683968
  // where the shortest digits give 123456789012345680000).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  if (t.front() == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  std::string digits;
  digits += t[0];
  if (e > 1) digits.append(t.substr(2, e - 2));  // skip the point
  int exp = 0;
  std::from_chars(t.data() + e + 2, t.data() + t.size(), exp);
  if (t[e + 1] == '-') exp = -exp;

  double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21) {
    int point = exp + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
    } else if (point > 0) {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
}

Result<std::string> Write(const Value& v) {
  Writer w;
  w.Put(v);
  if (w.err) return Fail(*w.err);
  return std::move(w.out);
}

}  // namespace zel::json
