/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole
 * values. Num and Str start from an empty string and return what the append functions put there,
 * so each table row compares a complete result. Write instead returns either text or an error, and
 * the tests check which before they read it. Member order, escapes and number form are compared
 * byte for byte, so a change in any of them fails here even if the output is still valid JSON.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zel::json {
namespace {

std::string Num(double d) {
  std::string s;
  AppendNumber(s, d);
  return s;
}

std::string Str(std::string_view in) {
  std::string s;
  AppendString(s, in);
  return s;
}

TEST(AppendNumber, ShortestRoundTripInPlainOrExponentForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain digits are used from 1e-6 up to just below 1e21, and exponent form on either side: 1e-6
  // gives 0.000001 but 1e-7 stays 1e-7. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so the literal itself rounds to the ...992 expected here. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-22, "-22"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1700000000, "1700000000"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-1e-10, "-1e-10"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.000001234, "0.000001234"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Num(c.in), c.want);
  }
}

TEST(AppendString, EscapesExactlyTheCanonicalSet) {
  struct Case {
    // Owns its bytes because one row is built from a temporary string, given a length of 4 so that
    // its leading NUL does not end it.
    std::string in;
    std::string_view want;
  };
  // Invalid UTF-8 is replaced byte by byte: the cut sequence E2 80 gives two U+FFFD, not one. The
  // literals around \xFF are split because a following "b" would be read as another hex digit of
  // the escape.
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is written raw
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Str(c.in), c.want);
  }
}

// Plain ASCII is scanned many bytes at a time: each kind of byte that stops
// the scan must be found wherever it falls in a block, including the last
// byte and the tail shorter than a block, and a sequence cut by the end of
// the text must still be replaced.
TEST(AppendString, FindsEveryEscapeWhereverItFalls) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x1b", "\\u001b"},
      {"&", "\\u0026"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x94\x82", "\xE2\x94\x82"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xFF", fffd},
      {"\xC3", fffd},                        // cut: the next byte is ASCII or the end
      {"\xE0\x80\x80", fffd + fffd + fffd},  // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
  };
  for (const Case& c : cases) {
    // Offsets 0 to 33 move the sequence across two full 16-byte spans and past them, while the
    // lengths after it put it last in the text or leave a tail just under, at or over 16 bytes.
    for (size_t before = 0; before <= 33; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        SCOPED_TRACE(testing::Message() << c.want << " after " << before << ", before " << after);
        std::string pre(before, 'a'), post(after, 'z');
        // The padding must come back untouched, so a cut \xC3 followed by "z" yields U+FFFD and
        // still keeps the "z".
        EXPECT_EQ(Str(pre + c.in + post), "\"" + pre + c.want + post + "\"");
      }
    }
  }
  // Appends to what is there.
  std::string out = "[";
  AppendString(out, std::string(40, 'x') + "\t");
  EXPECT_EQ(out, "[\"" + std::string(40, 'x') + "\\t\"");
}

TEST(Write, OrdersMembersByUnsignedBytesAtEveryDepth) {
  Object inner{{"b", 1}, {"a", 2}};
  // Byte order puts "Zeta" (5A) before "a" (61), and "a_b" (5F) before "ab" (62). Signed bytes
  // would move the non-ASCII names to the front, and UTF-16 order would put F0 9F 98 80, a
  // surrogate pair there, before EF BD 81.
  Object o{{"alpha", 1},        {"Zeta", 2},     {"ab", 3}, {"a_b", 4},
           {"a", Value(inner)}, {"\xC3\xA9", 5}, {"z", 6},  {"\xF0\x9F\x98\x80", 7},
           {"\xEF\xBD\x81", 8}};
  auto w = Write(Value(o));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w,
            "{\"Zeta\":2,\"a\":{\"a\":2,\"b\":1},\"a_b\":4,\"ab\":3,\"alpha\":1,\"z\":6,"
            "\"\xC3\xA9\":5,\"\xEF\xBD\x81\":8,\"\xF0\x9F\x98\x80\":7}");
}

TEST(Write, KeepsArrayOrderAndWritesEmptyContainers) {
  auto w = Write(Value(Array{Value(Object{}), Value(Array{}), Value(nullptr), Value("x"), Value(false)}));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, R"([{},[],null,"x",false])");
}

TEST(Write, RefusesNonFiniteNumbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    // The bad number follows a good one inside an array, so the error has to come out of a nested
    // value after writing has begun, and no partial text is returned.
    auto w = Write(Value(Array{Value(1), Value(c.in)}));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zel::json
