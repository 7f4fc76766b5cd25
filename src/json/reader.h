#pragma once
// JSON reader (RFC 8259). Strings: escapes are undone, invalid UTF-8 and
// unpaired surrogate escapes become U+FFFD. Numbers keep their literal text
// and fail the read when outside the range of a double. Nesting deeper than
// kMaxDepth fails cleanly. A name received twice keeps the last value.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace zel::json {

inline constexpr int kMaxDepth = 512;

// A malformed text: Text() is e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input"; Offset is the byte
// position where reading stopped.
struct SyntaxError {
  std::string message;
  std::size_t offset = 0;
  std::string Text() const { return message; }
};

// Exactly one value; only whitespace may follow it.
Result<Value> Parse(std::string_view text);
// The first value of the text; anything after it is ignored (not even read).
Result<Value> ParseFirst(std::string_view text);

}  // namespace zel::json
