/*
 * Checks the name and version a client presents, the warning it prints when a gateway announces a
 * coming minimum version, and the message for a client that is already too old. Header values pass
 * through the parser and the token filter before they reach the warning. The identity, the notice
 * output and the once-per-run mark are shared by the whole process, so tests that touch them use a
 * fixture that sets and restores them. Tests of the pure text functions need no fixture.
 */
#include "client/gateway/identity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace zel::gateway {
namespace {

// Saves and restores the process-wide identity and captures the notice.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ClientIdentity();
    ASSERT_TRUE(SetClientIdentity("zel-cli/0.5.0"));
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    SetUpdateNoticeOutput(out_);
    // The notice is printed once per run. Without this reset, a notice from an earlier test would
    // silence the one expected here.
    ResetUpdateNoticeForTesting();
  }
  void TearDown() override {
    // The output has to be redirected before the file is closed, or a later notice could write to
    // a closed stream.
    SetUpdateNoticeOutput(nullptr);
    std::fclose(out_);
    ResetUpdateNoticeForTesting();
    EXPECT_TRUE(SetClientIdentity(saved_));
  }
  // Returns everything printed since SetUp, not just what is new, because it rewinds first.
  // Reading on to end of file leaves the stream at its end, where C allows writing to resume, so a
  // test may call this, trigger more notices and call it again.
  std::string Notices() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) text.append(buf, n);
    return text;
  }
  static std::vector<http::Header> Announce(std::string value) { return {{"X-Zel-Update", std::move(value)}}; }

  std::string saved_;
  std::FILE* out_ = nullptr;
};

// Unwanted characters are dropped first and the length is cut afterwards: ten spaces followed by
// 100 z give 64 z, so dropped characters don't use up the limit.
TEST(SafeToken, KeepsOnlyTheTokenAlphabetUpToSixtyFourCharacters) {
  struct Case {
    std::string in, want;
  };
  const std::string d64(64, 'd');
  const Case cases[] = {
      {"0.6.0", "0.6.0"},
      {"\"0.6.0\"", "0.6.0"},
      {"a b/c;d=e\t\n", "abcde"},
      {"2026-11-01T00:00:00+02:00", "2026-11-01T00:00:00+02:00"},
      {"v1.0_rc+build.7", "v1.0_rc+build.7"},
      {"caf\xc3\xa9 \xff\xfe!", "caf"},  // é, invalid bytes
      {d64, d64},
      {d64 + "x", d64},
      {std::string(10, ' ') + std::string(100, 'z'), std::string(64, 'z')},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeToken(c.in), c.want);
  }
}

// The text is split at the first slash and each half is filtered on its own: "a/b/c" gives "a"
// and, from "b/c", "bc". If either half ends up empty the call returns false and the old identity
// stays.
TEST_F(IdentityTest, SetClientIdentitySanitisesBothHalvesOrChangesNothing) {
  struct Case {
    const char* in;
    bool ok;
    const char* name;
    const char* version;
  };
  const Case cases[] = {
      {"my tool/2.1 beta", true, "mytool", "2.1beta"},
      {"a/b/c", true, "a", "bc"},
      {"  ci-runner/7\n", true, "ci-runner", "7"},
      {"noslash", false, "zel-cli", "0.5.0"},
      {"/7", false, "zel-cli", "0.5.0"},
      {"name/", false, "zel-cli", "0.5.0"},
      {"\xc3\xa9/1", false, "zel-cli", "0.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts each case from a known identity, so a refused value is seen to leave it unchanged and
    // no case depends on the one before.
    ASSERT_TRUE(SetClientIdentity("zel-cli/0.5.0"));
    EXPECT_EQ(SetClientIdentity(c.in), c.ok);
    EXPECT_EQ(ClientName(), c.name);
    EXPECT_EQ(ClientVersion(), c.version);
  }
}

TEST_F(IdentityTest, InitSetsTheVersionThenAppliesZelClientId) {
  struct Case {
    const char* env;  // null: unset
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "zel-cli/0.5.0"},     {"", "zel-cli/0.5.0"},   {"ci-runner/7", "ci-runner/7"},
      {"ci-runner", "zel-cli/0.5.0"}, {"/7", "zel-cli/0.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // The version "dev" differs from the expected results, so "zel-cli/0.5.0" can only come from
    // InitClientIdentity. Unusable ZEL_CLIENT_ID values fall back to it as well.
    ASSERT_TRUE(SetClientIdentity("zel-cli/dev"));
    zel::testing::ScopedEnv env("ZEL_CLIENT_ID", c.env);
    InitClientIdentity("0.5.0");
    EXPECT_EQ(ClientIdentity(), c.want);
  }
}

// Pieces are split at semicolons and then at their first equals sign. Keys are trimmed but matched
// by exact case, and values go through the token filter: "min=a=b" has the value "a=b", which
// loses its equals sign and becomes "ab".
TEST(ParseUpdateHeader, PiecesKeysAndSanitising) {
  struct Case {
    std::string in, min, deadline;
  };
  const Case cases[] = {
      {"min=0.6.0; deadline=2026-11-01", "0.6.0", "2026-11-01"},
      {"  min = 0.6.0 ;deadline= 2026-11-01T00:00:00Z ", "0.6.0", "2026-11-01T00:00:00Z"},
      {"MIN=0.6.0; Min=0.7.0", "", ""},
      {"min=\"0.6.0\"", "0.6.0", ""},
      {"min=0.6.0;min=0.7.0", "0.7.0", ""},
      {"min=0.6.0;min=\"\"", "", ""},  // a later piece wins even when empty
      {"min;deadline=x;=y;;", "", "x"},
      {"min=" + std::string(100, '9'), std::string(64, '9'), ""},
      {"min=a=b", "ab", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    UpdateAnnouncement a = parseUpdateHeader(c.in);
    EXPECT_EQ(a.min_version, c.min);
    EXPECT_EQ(a.deadline, c.deadline);
  }
}

// Announcements without a usable min print nothing and don't use up the single notice, so the
// 0.6.0 one still appears. The later 0.9.0 is dropped even though it asks for more.
TEST_F(IdentityTest, NoticeOnlyForAMinimumVersionAndOncePerRun) {
  noteUpdateHeader({});
  noteUpdateHeader(Announce("deadline=2026-11-01"));
  noteUpdateHeader(Announce("Min=0.6.0"));
  EXPECT_EQ(Notices(), "");

  noteUpdateHeader(Announce("min=0.6.0"));
  noteUpdateHeader(Announce("min=0.9.0; deadline=2027-01-01"));
  EXPECT_EQ(Notices(),
            "warning: this zel-cli (0.5.0) is older than version 0.6.0, which your gateway will require soon.\n"
            "         Update: " ZEL_DOWNLOADS_URL "\n");
}

TEST_F(IdentityTest, NoticeWithDeadlineNamesTheIdentity) {
  ASSERT_TRUE(SetClientIdentity("ci-runner/7"));
  // The header is found whatever the case of its name and its place in the list. A deadline
  // changes the ending from "soon" to "after" that date.
  noteUpdateHeader({{"Content-Type", "text/plain"}, {"x-zel-update", "min=0.6.0; deadline=2026-11-01"}});
  EXPECT_EQ(Notices(),
            "warning: this ci-runner (7) is older than version 0.6.0, which your gateway will require after "
            "2026-11-01.\n"
            "         Update: " ZEL_DOWNLOADS_URL "\n");
}

// Any of the eight threads may print first, so the version isn't checked, only that exactly one
// warning exists: one at position 0 and none from position 1 on.
TEST_F(IdentityTest, NoticeWrittenOnceWhenAnswersArriveTogether) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { noteUpdateHeader(Announce("min=0." + std::to_string(i) + ".0")); });
  }
  // All threads have to finish before the file is read, or a late second notice would be missed.
  for (auto& t : threads) t.join();
  std::string text = Notices();
  EXPECT_EQ(text.find("warning: "), 0u);
  EXPECT_EQ(text.find("warning: ", 1), std::string::npos) << text;
}

// The member name matches in any case, but a value that isn't a clean token is not repaired:
// "0.6.0 beta" yields the general wording instead of "0.6.0beta". Bodies that aren't JSON do the
// same, so there is always a message to show.
TEST_F(IdentityTest, UpdateRequiredMessage) {
  const std::string prefix = "this zel-cli (0.5.0) is too old: your gateway requires ";
  const std::string suffix = ". Update: " ZEL_DOWNLOADS_URL;
  struct Case {
    const char* body;
    const char* requirement;
  };
  const Case cases[] = {
      {R"({"min_version":"0.6.0"})", "version 0.6.0 or newer"},
      {R"({"MIN_VERSION":"0.6.0","error":"too old"})", "version 0.6.0 or newer"},
      {R"({"min_version":"0.6.0 beta"})", "a newer version"},
      {R"({"min_version":""})", "a newer version"},
      {R"({"min_version":null})", "a newer version"},
      {R"({"min_version":6})", "a newer version"},
      {R"({})", "a newer version"},
      {"<html>Upgrade</html>", "a newer version"},
      {"", "a newer version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(updateRequiredMessage(c.body), prefix + c.requirement + suffix);
  }
  // One character over the limit of 64. Here the value is rejected, whereas the header parser
  // would cut it to 64.
  const std::string long_min(65, '1');
  EXPECT_EQ(updateRequiredMessage(R"({"min_version":")" + long_min + "\"}"), prefix + "a newer version" + suffix);
}

// Callers recognise the error by its identity, which survives wrapping, and not by its text: a new
// error that merely reads "update required" doesn't match.
TEST(UpdateRequiredError, MatchesTheFixedValueButShowsItsOwnText) {
  Error e = updateRequiredError("this zel-cli (0.5.0) is too old");
  EXPECT_TRUE(e.Is(ErrUpdateRequired));
  EXPECT_EQ(e.Text(), "this zel-cli (0.5.0) is too old");
  EXPECT_TRUE(e.Wrap("status").Is(ErrUpdateRequired));
  EXPECT_FALSE(Error::New("update required").Is(ErrUpdateRequired));
}

TEST(DownloadsURL, IsAnHttpsDownloadsPage) {
  EXPECT_TRUE(DownloadsURL().starts_with("https://"));
  EXPECT_TRUE(DownloadsURL().ends_with("/downloads"));
}

}  // namespace
}  // namespace zel::gateway
