#include "base/strings.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndUnprintables) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"P256", R"("P256")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace zel
