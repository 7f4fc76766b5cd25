#include <gtest/gtest.h>

#include "client/cli/main.h"

namespace zel::cli {
namespace {

using Argv = std::vector<std::string>;

TEST(RewriteArgs, FollowsTheTargetShortcutRules) {
  struct Case {
    Argv in;
    Argv want;
  };
  const Case cases[] = {
      {{"zel", "alice@db1"}, {"zel", "connect", "alice@db1"}},
      {{"zel", "db1", "-p", "222"}, {"zel", "connect", "db1", "-p", "222"}},
      {{"zel", "alice@db1:22"}, {"zel", "connect", "alice@db1:22"}},  // "@" decides first
      {{"zel", "alice@db1", "--gateway", "u"}, {"zel", "connect", "alice@db1", "--gateway", "u"}},
      {{"zel", "web_01.lan-2"}, {"zel", "connect", "web_01.lan-2"}},
      {{"zel", "Status"}, {"zel", "connect", "Status"}},  // known words are case-sensitive
      {{"zel", "db1:22"}, {"zel", "db1:22"}},
      {{"zel", "-p", "222", "db1"}, {"zel", "-p", "222", "db1"}},
      {{"zel", "--gateway", "u", "alice@db1"}, {"zel", "--gateway", "u", "alice@db1"}},
      {{"zel", "status"}, {"zel", "status"}},
      {{"zel", "completion"}, {"zel", "completion"}},
      {{"zel", "./db1"}, {"zel", "./db1"}},
      {{"zel", "a\\b"}, {"zel", "a\\b"}},
      {{"zel", "a/b@c"}, {"zel", "a/b@c"}},  // a path separator beats "@"
      {{"zel"}, {"zel"}},
      {{"zel", ""}, {"zel", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(rewriteArgs(c.in), c.want);
  }
}

TEST(LooksLikeTarget, ChecksEveryCodePoint) {
  EXPECT_TRUE(looksLikeTarget("db-1.example_x"));
  EXPECT_TRUE(looksLikeTarget("ü@höst"));    // "@" admits anything but separators
  EXPECT_FALSE(looksLikeTarget("höst"));     // non-ASCII letter
  EXPECT_FALSE(looksLikeTarget("db1\xff"));  // invalid UTF-8
  EXPECT_FALSE(looksLikeTarget("[::1]"));
  EXPECT_FALSE(looksLikeTarget("db 1"));
  EXPECT_FALSE(looksLikeTarget(""));
}

}  // namespace
}  // namespace zel::cli
