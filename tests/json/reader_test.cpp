#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"

namespace zel::json {
namespace {

std::string RoundTrip(std::string_view text) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().Text();
  auto w = Write(*v);
  if (!w) return "write error: " + w.error().Text();
  return *w;
}

TEST(Parse, ReadsEveryKindAndUndoesEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" { \"b\" : [1, true, false, null] , \"a\" : {} } \n", R"({"a":{},"b":[1,true,false,null]})"},
      {R"("\u00e9\/\"\\\b\f\n\r\t")", "\"\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},  // surrogate pair
      {"[]", "[]"},
      {"\"\"", "\"\""},
      {"-0", "-0"},
      {"0.0", "0"},
      {"1E+2", "100"},
      {"1e-400", "0"},  // rounds to zero, not an error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.want);
  }
}

TEST(Parse, ReplacesInvalidUTF8AndLoneSurrogatesWithReplacementCharacter) {
  constexpr std::string_view kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + std::string(kFFFD) + "b"},
      // Each byte of a broken sequence is replaced on its own.
      {"\"\xE2\x82"
       "A\"",
       std::string(kFFFD) + std::string(kFFFD) + "A"},
      {"\"\xC0\x80\"", std::string(kFFFD) + std::string(kFFFD)},                           // overlong
      {"\"\xED\xA0\x80\"", std::string(kFFFD) + std::string(kFFFD) + std::string(kFFFD)},  // encoded surrogate
      {R"("\ud800")", std::string(kFFFD)},                                                 // lone high
      {R"("\udc00x")", std::string(kFFFD) + "x"},                                          // lone low
      {R"("\ud800\u0041")", std::string(kFFFD) + "A"},                                     // high, then no low
      {R"("\ud800\ud83d\ude00")", std::string(kFFFD) + "\xF0\x9F\x98\x80"},                // high, then a pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->AsString(), c.want);
  }
}

TEST(Parse, KeepsNumberLiteralAndLastDuplicateMember) {
  auto v = Parse(R"({"n": 9007199254740993, "d": 1, "d": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("n")->AsNumber().literal, "9007199254740993");
  EXPECT_EQ(v->Find("n")->AsDouble(), 9007199254740992.0);
  EXPECT_EQ(v->Find("d")->AsDouble(), 2);
}

TEST(Parse, RejectsMalformedTextWithReaderMessages) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"1e400", "json: cannot decode number 1e400 into value of type float64"},
      {"-1e400", "json: cannot decode number -1e400 into value of type float64"},
      // A syntax error later in the text wins over a number out of range.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.want);
  }
}

TEST(Parse, SyntaxErrorIsTypedWithOffset) {
  auto v = Parse("[1, x]");
  ASSERT_FALSE(v);
  const SyntaxError* e = v.error().As<SyntaxError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset, 4u);
}

TEST(Parse, LimitsNestingDepthWithoutCrashing) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));

  for (std::string open : {"[", "{\"a\":"}) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += open;
    auto v = Parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "exceeded max depth");
  }
}

TEST(ParseFirst, IgnoresWhatFollowsTheFirstValue) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"({"a":1} trailing garbage {)", R"({"a":1})"},
      {"1x", "1"},
      {"[] []", "[]"},
      {"  true,", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseFirst(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*Write(*v), c.want);
  }
  EXPECT_FALSE(ParseFirst(""));
  EXPECT_FALSE(ParseFirst("{\"a\":"));
}

TEST(FirstValueEnd, FindsTheEndOfTheFirstValueAcrossPieces) {
  struct Case {
    std::string_view in;
    std::size_t end;  // npos: not ended within the text
  };
  constexpr std::size_t kOpen = std::string_view::npos;
  const Case cases[] = {
      {R"(  {"a":"}]{[\"","b":[1,{}]} {"next")", 27},
      {R"([[],"]"] x)", 8},
      {R"("a\"b" more)", 6},
      {"true,", 4},
      {"-12.5e+3 ", 8},
      {"<html>", 1},  // nothing can begin there: the reader reports it
      {"zzzzzzzz", 1},
      {"nullnullnull", 5},  // no literal is longer than five letters
      {"{]", 2},
      {R"({"a":[1,1,1)", kOpen},
      {R"({"a":"})", kOpen},
      {"123", kOpen},  // a number at the top ends only with what follows it
      {"   ", kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Whole, then one byte at a time: the same end.
    FirstValueEnd whole;
    std::size_t used = whole.Feed(c.in);
    EXPECT_EQ(whole.Done() ? used : kOpen, c.end);
    FirstValueEnd bytes;
    std::size_t total = 0;
    for (std::size_t k = 0; k < c.in.size() && !bytes.Done(); ++k) total += bytes.Feed(c.in.substr(k, 1));
    EXPECT_EQ(bytes.Done() ? total : kOpen, c.end);
  }
}

TEST(ParseMembersBeforeFailure, KeepsTheMembersReadWholeBeforeTheTextWentWrong) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"({"code":"AB-12","expires_at":"2026-)", R"({"code":"AB-12"})"},
      {R"({"error":"device revoked","detail":{"why":[1,)", R"({"error":"device revoked"})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"a":1} junk)", R"({"a":1})"},
      {R"({"a":1,"b":tru)", R"({"a":1})"},
      {R"({"a")", "{}"},
      {"[1,2]", "{}"},
      {"", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(*Write(Value(ParseMembersBeforeFailure(c.in))), c.want);
  }
}

}  // namespace
}  // namespace zel::json
