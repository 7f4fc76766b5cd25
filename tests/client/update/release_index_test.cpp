/*
 * Checks, without any server, how the published index is decoded, how two versions are compared
 * and which address the index is read from. The JSON texts go straight into readLatestIndex, whose
 * second argument selects whether downloads and digests are decoded or only versions; entries are
 * then looked up by component name. The cases draw a line between absent data, which reads as
 * empty, and data of the wrong type, which makes the whole index an error. Version texts, in
 * contrast, never fail: parts that are not numbers count as 0.
 */
#include "client/update/release_index.h"

#include <gtest/gtest.h>

#include <string>

#include "client/update/update_fixture.h"

namespace zel::update {
namespace {

// The first pair of parts that differs decides, and a missing part counts as 0, so "0.5" equals
// "0.5.0". Equal versions are not newer. For "0.5.1-rc1" against "0.5.0" the parts are 0, 5, 0 on
// both sides, hence false.
TEST(NewerVersion, ComparesNumberByNumber) {
  struct Case {
    const char* latest;
    const char* running;
    bool want;
  };
  // Parts compare as numbers, not text: in "0.10.0" against "0.9.0" 10 beats 9, though "10" sorts
  // before "9". In the last row both second parts are capped at 9223372036854775807 and so are
  // equal, which gives false.
  const Case cases[] = {
      {"0.5.1", "0.5.0", true},
      {"0.5.0", "0.5.0", false},
      {"0.5", "0.5.0", false},
      {"0.5.0.1", "0.5.0", true},
      {"0.6", "0.5.9", true},
      {"0.10.0", "0.9.0", true},
      {"0.9.0", "0.10.0", false},
      {"0.5.1-rc1", "0.5.0", false},  // "1-rc1" is not a number: 0
      {"v1.0", "0.9", false},         // "v1" is not a number: 0, then 0 < 9
      {"1.0", "0.99.99", true},
      {"0.4.9", "0.5.0", false},
      {"", "", false},
      {"", "0", false},
      {"1", "", true},
      {"007", "7", false},
      {"+2", "1", true},
      {"-1", "0", false},
      {"0", "-1", true},
      {"+", "0", false},        // a sign alone is not a number
      {"1..2", "1.0.1", true},  // an empty part counts as 0
      {" 1", "0", false},       // no spaces in a number
      {"1_0", "1", false},      // no digit separators
      {"0x10", "1", false},     // decimal only
      // Beyond 64 bits a number counts as the nearest limit.
      {"99999999999999999999", "9223372036854775806", true},
      {"99999999999999999999", "9223372036854775807", false},
      {"9223372036854775808", "9223372036854775807", false},
      {"-9223372036854775808", "-99999999999999999999", false},
      {"-9223372036854775807", "-99999999999999999999", true},
      {"18446744073709551616", "1", true},  // no wrap-around at 2^64
      {"1.99999999999999999999999999999", "1.18446744073709551615", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerVersion(c.latest, c.running), c.want) << '"' << c.latest << "\" vs \"" << c.running << '"';
  }
}

std::string versionOf(const latestIndex& index, std::string_view name = kComponentName) {
  const ComponentEntry* e = index.Find(name);
  return e == nullptr ? "<none>" : e->version;
}

TEST(ReadLatestIndex, ReadsEveryField) {
  // "extra" and "generated" are members the reader does not know; they must be skipped whatever
  // their type.
  auto index = readLatestIndex(R"({"components": {
      "zel-cli": {"version": "0.6.0",
                  "downloads": {"linux-deb-amd64": "https://x/downloads/zel_0.6.0_amd64.deb", "other": "o"},
                  "sha256": {"linux-deb-amd64": "ab"}, "extra": [1, 2]},
      "zel-desktop": {"version": "2.0"}},
    "generated": "2026-01-01"})",
                               IndexFields::kAll);
  ASSERT_TRUE(index) << index.error().Text();
  const ComponentEntry* e = index->Find("zel-cli");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->version, "0.6.0");
  EXPECT_EQ(e->downloads.at("linux-deb-amd64"), "https://x/downloads/zel_0.6.0_amd64.deb");
  EXPECT_EQ(e->downloads.at("other"), "o");
  EXPECT_EQ(e->sha256.at("linux-deb-amd64"), "ab");
  EXPECT_EQ(versionOf(*index, "zel-desktop"), "2.0");
}

TEST(ReadLatestIndex, MemberNamesIgnoreCaseButPreferExactMatch) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The second and third rows hold the same two spellings in opposite order and both want "2.0":
  // the exact name wins wherever it stands, not the first or last one read.
  const Case cases[] = {
      {R"({"COMPONENTS": {"zel-cli": {"Version": "1.0"}}})", "1.0"},
      {R"({"Components": {"zel-cli": {"VERSION": "1.0", "version": "2.0"}}})", "2.0"},
      {R"({"components": {"zel-cli": {"version": "2.0", "VERSION": "1.0"}}})", "2.0"},
      // Component names are keys, not members: they match exactly.
      {R"({"components": {"ZEL-CLI": {"version": "1.0"}}})", "<none>"},
  };
  for (const Case& c : cases) {
    auto index = readLatestIndex(c.body, IndexFields::kVersions);
    ASSERT_TRUE(index) << c.body << ": " << index.error().Text();
    EXPECT_EQ(versionOf(*index), c.want) << c.body;
  }
}

TEST(ReadLatestIndex, NullOrMissingReadsAsEmpty) {
  for (const char* body : {"null", "{}", R"({"components": null})", R"({"components": {"zel-cli": null}})",
                           R"({"components": {"zel-cli": {"version": null, "downloads": null,
                                                          "sha256": {"linux-deb-amd64": null}}}})"}) {
    auto index = readLatestIndex(body, IndexFields::kAll);
    ASSERT_TRUE(index) << body << ": " << index.error().Text();
    const ComponentEntry* e = index->Find(kComponentName);
    // Both outcomes are accepted on purpose: a null component may be left out or read as an entry
    // without a version, and callers must cope with either.
    EXPECT_TRUE(e == nullptr || e->version.empty()) << body;
  }
}

TEST(ReadLatestIndex, WrongTypesMakeTheDocumentUnreadable) {
  struct Case {
    const char* body;
    bool versions_ok;  // the version check does not look at downloads and digests
  };
  // One wrong version spoils the whole document, even in another component: zel-desktop's true
  // makes the index unreadable although zel-cli is well formed. The last three rows are wrong only
  // in downloads or sha256, so a reader that wants versions alone still accepts them.
  const Case cases[] = {
      {R"([])", false},
      {R"("text")", false},
      {R"({"components": []})", false},
      {R"({"components": {"zel-cli": "0.6.0"}})", false},
      {R"({"components": {"zel-cli": {"version": 6}}})", false},
      {R"({"components": {"zel-desktop": {"version": true}, "zel-cli": {"version": "1"}}})", false},
      {R"({"components": {"zel-cli": {"version": "1", "downloads": "https://x"}}})", true},
      {R"({"components": {"zel-cli": {"version": "1", "downloads": {"linux-deb-amd64": 5}}}})", true},
      {R"({"components": {"zel-cli": {"version": "1", "sha256": ["ab"]}}})", true},
  };
  for (const Case& c : cases) {
    auto all = readLatestIndex(c.body, IndexFields::kAll);
    ASSERT_FALSE(all) << c.body;
    // The prefix shows that the type was refused; text that is not JSON at all gives a different
    // message, such as "invalid character".
    EXPECT_TRUE(all.error().Text().starts_with("json: cannot decode ")) << all.error().Text();
    EXPECT_EQ(bool(readLatestIndex(c.body, IndexFields::kVersions)), c.versions_ok) << c.body;
  }
}

TEST(ReadLatestIndex, ReadsOnlyTheFirstValue) {
  auto index =
      readLatestIndex(R"({"components": {"zel-cli": {"version": "1.2"}}} trailing {garbage)", IndexFields::kAll);
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(versionOf(*index), "1.2");

  // The fourth text already contains a full version but lacks its closing braces. A value that is
  // cut off must fail as a whole and not yield what was read so far.
  for (const char* bad : {"", "   ", "{", R"({"components": {"zel-cli": {"version": "1.2")", "nope"}) {
    EXPECT_FALSE(readLatestIndex(bad, IndexFields::kVersions)) << '"' << bad << '"';
  }
}

TEST(LatestURL, EnvironmentWinsUnlessEmpty) {
  ScopedEnv env;
  env.Unset("ZEL_LATEST_URL");
  // Unquoted, ZEL_LATEST_URL is the built-in default address; quoted, it is the environment
  // variable that overrides it. A variable set to the empty string counts as not set.
  EXPECT_EQ(latestURL(), ZEL_LATEST_URL);
  env.Set("ZEL_LATEST_URL", "");
  EXPECT_EQ(latestURL(), ZEL_LATEST_URL);
  env.Set("ZEL_LATEST_URL", "https://mirror.example/latest.json");
  EXPECT_EQ(latestURL(), "https://mirror.example/latest.json");
}

}  // namespace
}  // namespace zel::update
