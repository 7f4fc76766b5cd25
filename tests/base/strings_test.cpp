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

TEST(ShellQuote, QuotesEveryPathAndEscapesSingleQuotes) {
  EXPECT_EQ(shellQuote("/tmp/zel-update-1/zel_0.6.0_amd64.deb"), "'/tmp/zel-update-1/zel_0.6.0_amd64.deb'");
  EXPECT_EQ(shellQuote("/tmp/d/it's.deb"), R"('/tmp/d/it'\''s.deb')");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("''"), R"(''\'''\''')");
  EXPECT_EQ(shellQuote("$(rm -rf ~) `x` \"y\" \\ *"), "'$(rm -rf ~) `x` \"y\" \\ *'");
}

TEST(Trim, CutsOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view in, cutset, want;
  };
  constexpr Case kCases[] = {
      {" \tv a l\t ", " \t", "v a l"},
      {" \t \t", " \t", ""},
      {"", " ", ""},
      {"\r value\r\n", " \t", "\r value\r\n"},  // only what the cutset names
      {"\xC2\xA0x\xC2\xA0", " \t", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in, c.cutset), c.want);
  }
}

}  // namespace
}  // namespace zel
