/*
 * Checks how a bare target on the command line becomes a connect command: the word right after the
 * program name decides, and "connect" is put before it when it looks like a target and is no known
 * command. The known words are gathered from the command tree itself, so the tests compare the
 * rewriting with that tree as well as with fixed examples.
 */
#include <gtest/gtest.h>

#include "client/cli/main.h"
#include "client/cli/root.h"

namespace zel::cli {
namespace {

using Argv = std::vector<std::string>;

// Built once from a temporary tree and shared by the table's cases; the words are held by value,
// so they outlive the tree.
const std::vector<std::string>& Known() {
  static const std::vector<std::string> known = knownCommands(NewRootCmd()->Root());
  return known;
}

TEST(RewriteArgs, FollowsTheTargetShortcutRules) {
  struct Case {
    Argv in;
    Argv want;
  };
  // A flag in first place stops the rewriting even if a target follows: "-p 222 db1" stays as it
  // is, while "db1 -p 222" gains connect.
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
    EXPECT_EQ(rewriteArgs(c.in, Known()), c.want);
  }
}

// The known words come from the tree, so a command added to it can never be
// taken for a target and rewritten into connect.
TEST(RewriteArgs, NeverRewritesACommandWordOfTheTree) {
  auto root = NewRootCmd();
  // Added to this tree alone, so the word list is computed anew from root below; the cached
  // Known() would lack "audit".
  root->Root().AddCommand(std::make_unique<Command>("audit", "a command added later"));
  std::vector<std::string> words;
  for (const auto& child : root->Root().Children()) words.push_back(child->Name());
  EXPECT_EQ(knownCommands(root->Root()), words);
  // The full list in tree order: adding, removing or moving a command changes this expectation.
  EXPECT_EQ(knownCommands(NewRootCmd()->Root()),
            (Argv{"enroll", "connect", "status", "config", "version", "update", "trust", "ssh-config", "ls", "scp",
                  "proxy", "grants", "sessions", "play", "doctor", "__complete-hosts", "help", "completion"}));
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    // A word that does not look like a target would be left alone anyway, known or not.
    ASSERT_TRUE(looksLikeTarget(word)) << "the test would prove nothing for this word";
    EXPECT_EQ(rewriteArgs({"zel", word, "x"}, knownCommands(root->Root())), (Argv{"zel", word, "x"}));
  }
}

// Without "@", the name may hold ASCII letters, digits, dots, dashes and underscores; one other
// character anywhere refuses it.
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
