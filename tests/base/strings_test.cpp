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

TEST(TerminalSafe, RendersControlsVisiblyAndLeavesOrdinaryTextAlone) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"approved", "approved"},
      {"", ""},
      {"Zugriff verweigert \xE2\x80\x94 r\xC3\xA9seau \xE6\x9C\xAC \xF0\x9F\x94\x91",
       "Zugriff verweigert \xE2\x80\x94 r\xC3\xA9seau \xE6\x9C\xAC \xF0\x9F\x94\x91"},
      {R"(say "no" to C:\tmp)", R"(say "no" to C:\tmp)"},
      // Screen clearing, a window title, a clipboard write (OSC 52).
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"\x1b]0;title\x07", R"(\x1b]0;title\a)"},
      {"\x1b]52;c;cm0gLXJmIH4=\x1b\\", R"(\x1b]52;c;cm0gLXJmIH4=\x1b\)"},
      // A forged second line, a carriage return over the line, tab and DEL.
      {"denied\n  Verification code: 1234", R"(denied\n  Verification code: 1234)"},
      {"x\rapproved\t\x7f", R"(x\rapproved\t\x7f)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      // C1 controls as UTF-8 and as raw bytes (0x9b is CSI on some terminals).
      {"\xC2\x9B"
       "31m",
       R"(\u009b31m)"},
      {"\x9B"
       "31m",
       R"(\x9b31m)"},
      // Invalid and cut-off UTF-8, direction overrides.
      {"\xFF\xE2\x80", R"(\xff\xe2\x80)"},
      {"abc\xE2\x80\xAEgpj.exe", R"(abc\u202egpj.exe)"},
      // Isolates, zero-width characters and a tag character past U+FFFF.
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8B\xEF\xBB\xBF\xF3\xA0\x80\x81", R"(\u2066x\u2069\u200b\ufeff\U000e0001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TerminalSafe(c.in), c.want);
    // What comes out is safe as it is: a second pass changes nothing.
    EXPECT_EQ(TerminalSafe(TerminalSafe(c.in)), c.want);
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

TEST(Join, PutsTheSeparatorOnlyBetweenParts) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"ops"}, ", "), "ops");
  EXPECT_EQ(Join({"dba", "", "ops"}, ", "), "dba, , ops");
}

}  // namespace
}  // namespace zel
