#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/unicode.h"

namespace zel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which ASCII bytes are written as they are.
constexpr bool PlainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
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
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && PlainASCII(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.substr(start, i - start));
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:  // other controls, '<', '>', '&'
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    size_t n = 0;
    DecodeRuneAt(s, i, n);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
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
