#pragma once
// The canonical JSON writer: no whitespace, object members ordered by their
// names as unsigned bytes at every depth, strings escaped with exactly the set
// below, numbers as the shortest text that reads back as the same double.
//
// String escapes: \" \\ \b \t \n \f \r, other characters below U+0020 as
// \u00xx (lower-case hex), <, > and & as \u003c \u003e \u0026, and U+2028,
// U+2029 as \u2028 \u2029. Everything else, solidus and U+007F included, is
// written raw; invalid UTF-8 is written as U+FFFD.
//
// Numbers: plain decimal for zero and magnitudes in [1e-6, 1e21), else
// exponent form "1.5e-7", "1e+21"; -0 is written "-0".

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace zel::json {

// Fails only for numbers that are NaN or infinite
// ("json: unsupported value: NaN").
Result<std::string> Write(const Value& v);

// Appends s quoted and escaped as above.
void AppendString(std::string& out, std::string_view s);
// Appends the number as above. NaN and infinities are written as null
// (Write refuses them instead).
void AppendNumber(std::string& out, double v);

}  // namespace zel::json
