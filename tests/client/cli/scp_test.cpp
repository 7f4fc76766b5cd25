/*
 * Checks how the words of a copy command are split into local and remote ones and turned into a
 * plan for one user and host. splitScpWord is tested alone on single words; planCopy is then given
 * whole word lists, both good ones and ones it must refuse with an exact message.
 */
#include "client/cli/scp.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace zel::cli {
namespace {

// Colons inside brackets do not split, and the brackets are left out of the target. A word that
// starts with a colon has no host and so stays local, while an empty path after a host is allowed.
TEST(ScpWordTest, RemoteWhenAColonComesBeforeAnySlash) {
  struct Case {
    const char* word;
    bool remote;
    const char* target;
    const char* path;
  } cases[] = {
      {"db1:/etc/hosts", true, "db1", "/etc/hosts"},
      {"Alice@db1:", true, "Alice@db1", ""},
      {"./a:b", false, "", "./a:b"},
      {"dir/a:b", false, "", "dir/a:b"},
      {":odd", false, "", ":odd"},
      {"plain.txt", false, "", "plain.txt"},
      {"[::1]:x", true, "::1", "x"},
      {"bob@[fe80::1]:/tmp", true, "bob@fe80::1", "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto w = splitScpWord(c.word);
    EXPECT_EQ(w.remote, c.remote);
    EXPECT_EQ(w.target, c.target);
    EXPECT_EQ(w.path, c.path);
  }
}

TEST(PlanCopyTest, OneTargetAndTheRemoteWordsNameItsUser) {
  // Remote words without a user take this one in lower case, in the plans and in the error texts
  // below.
  zel::testing::ScopedEnv user("USER", "Bob");
  auto plan = planCopy({"a.txt", "-b", "db1:/srv/"});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->user, "bob");
  EXPECT_EQ(plan->host, "db1");
  // Order is kept and local words pass unchanged, even one that looks like an option; only the
  // remote word gains the user.
  EXPECT_EQ(plan->files, (std::vector<std::string>{"a.txt", "-b", "bob@db1:/srv/"}));

  auto v6 = planCopy({"[::1]:x", "y"});
  ASSERT_TRUE(v6);
  // The brackets have to come back around the address, or its own colons would be read as the end
  // of the host.
  EXPECT_EQ(v6->files[0], "bob@[::1]:x");

  // The user is part of the target, so db1 as bob and db1 as alice count as two.
  struct Bad {
    std::vector<std::string> words;
    const char* error;
  } bad[] = {
      {{"a"}, "zel scp needs a source and a destination: zel scp SRC... DST"},
      {{"a", "b"}, "zel scp needs a remote file (host:path) on one side"},
      {{"db1:a", "db2:b"}, "zel scp copies to or from one host, but \"bob@db1\" and \"bob@db2\" are named"},
      {{"db1:a", "alice@db1:b"}, "zel scp copies to or from one host, but \"bob@db1\" and \"alice@db1\" are named"},
      {{"scp://db1/a", "b"}, "\"scp://db1/a\": write remote files as host:path"},
      {{"alice@:a", "b"}, "\"alice@:a\" names no host"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto r = planCopy(b.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

}  // namespace
}  // namespace zel::cli
