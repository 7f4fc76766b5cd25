#pragma once
// Trimming white space the way people read it.

#include <string_view>

namespace zel {

// `s` without leading and trailing white space: ASCII space, \t \n \v \f \r
// and the Unicode White_Space characters (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8.
std::string_view TrimSpace(std::string_view s);

}  // namespace zel
