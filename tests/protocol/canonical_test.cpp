#include "protocol/canonical.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/fs.h"
#include "json/reader.h"

namespace zel::protocol {
namespace {

std::string Testdata(const std::string& name) {
  auto text = ReadFile(std::string(ZEL_TESTDATA_DIR) + "/protocol/canonical/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

std::string Canonical(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return "parse error: " + v.error().Text();
  auto c = CanonicalJSON(*v);
  if (!c) return "canonical error: " + c.error().Text();
  return *c;
}

// Expected texts were written by hand from the writer rules, not produced by
// our writer: numbers, escapes, member order, nesting, unknown members.
TEST(CanonicalJSON, MatchesHandWrittenVectors) {
  for (const char* name : {"numbers", "strings", "order", "nested", "poll", "empty"}) {
    SCOPED_TRACE(name);
    std::string want = Testdata(std::string(name) + ".canonical");
    std::string got = Canonical(Testdata(std::string(name) + ".in.json"));
    EXPECT_EQ(got, want);
    // The canonical text is a fixed point.
    EXPECT_EQ(Canonical(got), want);
  }
}

TEST(CanonicalJSON, RemovesOnlyTheTopLevelGatewaySig) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"({"b":1,"gateway_sig":{"signature":"x"},"a":{"gateway_sig":2}})", R"({"a":{"gateway_sig":2},"b":1})"},
      {R"({"gateway_sig":null})", "{}"},
      {R"({"Gateway_Sig":1})", R"({"Gateway_Sig":1})"},  // only the exact name goes
      {R"([{"gateway_sig":1}])", R"([{"gateway_sig":1}])"},
      {R"("a<b")", R"("a\u003cb")"},
      {"null", "null"},
      {"1.0", "1"},
      {"true", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Canonical(c.in), c.want);
  }
}

TEST(CanonicalJSON, NormalisesValuesMadeInCode) {
  // Invalid UTF-8 becomes U+FFFD, so two names that differ only in invalid
  // bytes collapse into one member, as they would for the Gateway.
  json::Object o{{"k\xFF", 1}, {"k\xFE", 2}, {"x", json::Value(std::string("a\xC0"))}};
  auto c = CanonicalJSON(json::Value(o));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "{\"k\xEF\xBF\xBD\":1,\"x\":\"a\xEF\xBF\xBD\"}");
}

TEST(CanonicalJSON, PassesWriterErrorsThroughUnwrapped) {
  auto c = CanonicalJSON(json::Value(json::Array{json::Value(std::numeric_limits<double>::infinity())}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace zel::protocol
