#pragma once
// Small text helpers.

#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and unprintable characters (\n, \t, \x00, \u2028, ...); invalid
// UTF-8 bytes become \xNN. This is how error messages show received texts.
std::string Quote(std::string_view s);

// A text that came from a peer (the Gateway, a release server), made safe
// to print on a terminal: control characters (C0 with tab and line breaks
// included, DEL, C1 whether raw or as UTF-8 U+0080..U+009F), invisible
// format and direction characters, and invalid UTF-8 bytes are written as
// the escapes Quote uses, so no escape sequence can reach the terminal and
// the text stays one line. Ordinary UTF-8 text, quotes and backslashes are
// left as they are.
std::string TerminalSafe(std::string_view s);

// ASCII-only case folding comparison.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without the leading and trailing bytes that occur in cutset (for the
// fixed ASCII separators of a format, such as HTTP's blanks; TrimSpace in
// base/trim.h is the one for text people typed).
std::string_view Trim(std::string_view s, std::string_view cutset);

// The parts with `sep` between them; empty for no parts.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// text in single quotes for a POSIX shell, each ' written as '\''. Every
// text is quoted, whether or not it needs it.
std::string shellQuote(std::string_view text);

}  // namespace zel
