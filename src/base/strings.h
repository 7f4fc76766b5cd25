#pragma once
// Small text helpers.

#include <string>
#include <string_view>

namespace zel {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and unprintable characters (\n, \t, \x00, \u2028, ...); invalid
// UTF-8 bytes become \xNN. This is how error messages show received texts.
std::string Quote(std::string_view s);

// ASCII-only case folding comparison.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace zel
