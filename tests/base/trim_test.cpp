#include "base/trim.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\v\fx\f", "x"},
      {"\xc2\xa0nbsp\xe3\x80\x80", "nbsp"},              // U+00A0, U+3000
      {"\xe2\x80\xa8line\xe2\x80\xa9\xc2\x85", "line"},  // U+2028, U+2029, U+0085
      {"\xe2\x80\x8b"
       "zero-width",
       "\xe2\x80\x8b"
       "zero-width"},              // U+200B is not white space
      {"\xc0\xa0x", "\xc0\xa0x"},  // overlong space stays
      {"\xa0x\xa0", "\xa0x\xa0"},  // lone continuation bytes stay
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace zel
