#pragma once
// Unicode case handling over UTF-8 text, for user and host names. Simple
// (one code point to one code point) mappings from the Unicode character
// database; invalid UTF-8 bytes read as U+FFFD.

#include <string>
#include <string_view>

namespace zel {

// The lower-case form of one code point (itself when it has none).
char32_t LowerRune(char32_t r);
// The simple case folding of one code point: two code points that fold to
// the same value are equal ignoring case ("K", "k" and the Kelvin sign).
char32_t FoldRune(char32_t r);

// Every code point lower-cased; ASCII-only text takes a fast path.
std::string ToLower(std::string_view s);
// Whether two texts are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the code point at s[i], advancing i; an invalid or truncated
// sequence yields U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, std::size_t& i);
// Decodes the code point at s[i] without advancing: len is its byte length,
// or 0 when the bytes there are not valid UTF-8 (the result is then U+FFFD).
char32_t DecodeRuneAt(std::string_view s, std::size_t i, std::size_t& len);
// Appends r in UTF-8 (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether r is an invisible format character (Unicode category Cf: bidi
// embeddings, overrides and isolates, zero-width spaces and joiners, the
// byte order mark, tag characters, ...) or a line or paragraph separator.
// Such characters change how the text around them reads without being
// seen, so texts from peers are shown escaped or stored without them.
bool IsFormatRune(char32_t r);

}  // namespace zel
