#include "json/reader.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/unicode.h"

namespace zel::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of one hexadecimal digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending character as error texts show it: 'x', '\n', '\'', '\xff'.
std::string QuoteChar(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (u < 0x20 || u >= 0x7F) {
    return std::string("'\\x") + kHex[u >> 4] + kHex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // One value at the current position, after optional whitespace.
  Result<Value> Top() {
    SkipSpace();
    if (i_ >= s_.size()) return Fail(Eof());
    Value v;
    ZEL_TRY(ParseValue(v, 0));
    return v;
  }

  // The members of the object at the start of the text that were read
  // whole before the text ended or went wrong.
  Object TopMembers() {
    Object obj;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '{')
      IgnoreError(ParseMembers(obj, 1, true), "the members read whole before it are the answer");
    return obj;
  }

  // Called after Top: only whitespace may remain.
  Result<void> End() {
    SkipSpace();
    if (i_ < s_.size()) return Fail(Syntax("after top-level value"));
    return {};
  }

  // A number outside the range of a double fails the read, but only when
  // the text is otherwise well formed, so syntax errors are reported first.
  const std::optional<Error>& RangeError() const { return range_err_; }

 private:
  Error Eof() const { return Error::Of(SyntaxError{"unexpected end of JSON input", s_.size()}); }
  Error Syntax(std::string_view context) const {
    if (i_ >= s_.size()) return Eof();
    return Error::Of(SyntaxError{"invalid character " + QuoteChar(s_[i_]) + " " + std::string(context), i_});
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  Result<void> ParseValue(Value& out, int depth) {
    if (i_ >= s_.size()) return Fail(Eof());
    char c = s_[i_];
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        ZEL_TRY(ParseString(str));
        out = Value(std::move(str));
        return {};
      }
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail(Syntax("looking for beginning of value"));
    }
  }

  Result<void> Literal(std::string_view word, Value v, Value& out) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] != word[k]) {
        return Fail(Syntax("in literal " + std::string(word) + " (expecting '" + word[k] + "')"));
      }
    }
    out = std::move(v);
    return {};
  }

  Result<void> ParseObject(Value& out, int depth) {
    Object obj;
    ZEL_TRY(ParseMembers(obj, depth, false));
    out = Value(std::move(obj));
    return {};
  }

  // The object at i_, its members going into obj as each is read whole, so
  // that on failure obj holds those that came before it. With
  // `whole_values_only`, a member's value is built only when the text holds
  // all of it: a value cut off by the end of the text (say an endless array)
  // is never built, so what it costs stays within the text's own size.
  Result<void> ParseMembers(Object& obj, int depth, bool whole_values_only) {
    if (depth > kMaxDepth) return Fail(Error::Of(SyntaxError{"exceeded max depth", i_}));
    ++i_;  // '{'
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] != '"') return Fail(Syntax("looking for beginning of object key string"));
      std::string key;
      ZEL_TRY(ParseString(key));
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] != ':') return Fail(Syntax("after object key"));
      ++i_;
      SkipSpace();
      if (whole_values_only) {
        FirstValueEnd end;
        end.Feed(s_.substr(i_));
        if (!end.Done()) return Fail(Eof());
      }
      Value v;
      ZEL_TRY(ParseValue(v, depth));
      obj.insert_or_assign(std::move(key), std::move(v));
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] == ',') {
        ++i_;
        SkipSpace();
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return {};
      }
      return Fail(Syntax("after object key:value pair"));
    }
  }

  Result<void> ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail(Error::Of(SyntaxError{"exceeded max depth", i_}));
    ++i_;  // '['
    Array arr;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out = Value(std::move(arr));
      return {};
    }
    for (;;) {
      SkipSpace();
      Value v;
      ZEL_TRY(ParseValue(v, depth));
      arr.push_back(std::move(v));
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        out = Value(std::move(arr));
        return {};
      }
      return Fail(Syntax("after array element"));
    }
  }

  // Four hex digits at i_; -1 with i_ at the offending character otherwise.
  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return -2;
      int d = HexDigit(s_[i_]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A \uXXXX escape that follows at i_, without consuming anything;
  // -1 when there is none.
  int PeekEscapedUnit() const {
    if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i_ + 2; k < i_ + 6; ++k) {
      int d = HexDigit(s_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  Result<void> ParseString(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // Copy the run of plain characters in one piece.
      size_t start = i_;
      while (i_ < s_.size()) {
        auto u = static_cast<unsigned char>(s_[i_]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return Fail(Eof());
      auto u = static_cast<unsigned char>(s_[i_]);
      if (u == '"') {
        ++i_;
        return {};
      }
      if (u < 0x20) return Fail(Syntax("in string literal"));
      if (u >= 0x80) {
        size_t n = 0;
        DecodeRuneAt(s_, i_, n);
        if (n == 0) {
          out.append(kReplacement);
          ++i_;
        } else {
          out.append(s_.substr(i_, n));
          i_ += n;
        }
        continue;
      }
      // Backslash.
      ++i_;
      if (i_ >= s_.size()) return Fail(Eof());
      char e = s_[i_];
      switch (e) {
        case '"':
          out += '"';
          ++i_;
          continue;
        case '\\':
          out += '\\';
          ++i_;
          continue;
        case '/':
          out += '/';
          ++i_;
          continue;
        case 'b':
          out += '\b';
          ++i_;
          continue;
        case 'f':
          out += '\f';
          ++i_;
          continue;
        case 'n':
          out += '\n';
          ++i_;
          continue;
        case 'r':
          out += '\r';
          ++i_;
          continue;
        case 't':
          out += '\t';
          ++i_;
          continue;
        case 'u':
          break;
        default:
          return Fail(Syntax("in string escape code"));
      }
      ++i_;
      int unit = Hex4();
      if (unit == -2) return Fail(Eof());
      if (unit < 0) return Fail(Syntax("in \\u hexadecimal character escape"));
      char32_t r = static_cast<char32_t>(unit);
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A high surrogate pairs with an escaped low one right after it;
        // anything else leaves U+FFFD and the next escape is read on its own.
        int low = PeekEscapedUnit();
        if (r <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          i_ += 6;
        } else {
          r = 0xFFFD;
        }
      }
      AppendRune(out, r);
    }
  }

  Result<void> ParseNumber(Value& out) {
    size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] < '0' || s_[i_] > '9') return Fail(Syntax("in numeric literal"));
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] < '0' || s_[i_] > '9') return Fail(Syntax("after decimal point in numeric literal"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Fail(Eof());
      if (s_[i_] < '0' || s_[i_] > '9') return Fail(Syntax("in exponent of numeric literal"));
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    std::string_view lit = s_.substr(start, i_ - start);
    double d = 0;
    auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (Overflows(lit)) {
        if (!range_err_) {
          range_err_ = Errorf("json: cannot decode number %.*s into value of type float64",
                              static_cast<int>(lit.size()), lit.data());
        }
        d = 0;
      } else {
        d = lit.front() == '-' ? -0.0 : 0.0;  // too small: rounds to zero
      }
    } else if (ec != std::errc() || ptr != lit.data() + lit.size()) {
      return Fail(Error::Of(SyntaxError{"invalid number literal", start}));
    }
    out = Value(Number{d, std::string(lit)});
    return {};
  }

  // Whether an out-of-range literal is too large (rather than too small):
  // the decimal exponent of its first significant digit is positive.
  static bool Overflows(std::string_view lit) {
    size_t k = lit.front() == '-' ? 1 : 0;
    size_t int_start = k;
    while (k < lit.size() && lit[k] >= '0' && lit[k] <= '9') ++k;
    std::int64_t lead = 0;  // power of ten of the first significant digit
    bool found = false;
    for (size_t j = int_start; j < k; ++j) {
      if (lit[j] != '0') {
        found = true;
        lead = static_cast<std::int64_t>(k - 1 - j);
        break;
      }
    }
    if (k < lit.size() && lit[k] == '.') {
      ++k;
      std::int64_t pos = 0;
      while (k < lit.size() && lit[k] >= '0' && lit[k] <= '9') {
        ++pos;
        if (!found && lit[k] != '0') {
          found = true;
          lead = -pos;
        }
        ++k;
      }
    }
    std::int64_t exp = 0;
    if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) neg = lit[k++] == '-';
      for (; k < lit.size(); ++k) {
        if (exp < 1'000'000'000) exp = exp * 10 + (lit[k] - '0');
      }
      if (neg) exp = -exp;
    }
    return found && lead + exp > 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::optional<Error> range_err_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Reader r(text);
  ZEL_TRY_ASSIGN(auto v, r.Top());
  ZEL_TRY(r.End());
  if (r.RangeError()) return Fail(*r.RangeError());
  return v;
}

Result<Value> ParseFirst(std::string_view text) {
  Reader r(text);
  ZEL_TRY_ASSIGN(auto v, r.Top());
  if (r.RangeError()) return Fail(*r.RangeError());
  return v;
}

Object ParseMembersBeforeFailure(std::string_view text) { return Reader(text).TopMembers(); }

std::size_t FirstValueEnd::Feed(std::string_view chunk) {
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    const char c = chunk[k];
    switch (state_) {
      case State::kBefore:
        if (IsSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::kContainer;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kTopString;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          state_ = State::kScalar;
          literal_ = c >= 'a';
          scalar_length_ = 1;
        } else {
          // Nothing can begin here; the reader reports this byte.
          state_ = State::kDone;
          return k + 1;
        }
        break;
      case State::kScalar:
        // A number or a literal goes on while its characters do; the byte
        // after it is not part of it.
        // (true, false and null are five letters at most.)
        if (!(c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')) ||
            (literal_ && scalar_length_ == 5)) {
          state_ = State::kDone;
          return k;
        }
        ++scalar_length_;
        break;
      case State::kTopString:
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          if (state_ == State::kTopString) {
            state_ = State::kDone;
            return k + 1;
          }
          state_ = State::kContainer;
        }
        break;
      case State::kContainer:
        if (c == '"') {
          state_ = State::kString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) {
            state_ = State::kDone;
            return k + 1;
          }
        }
        break;
      case State::kDone:
        return k;
    }
  }
  return chunk.size();
}

}  // namespace zel::json
