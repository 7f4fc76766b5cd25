// The reuse windows kept on the device: the newest per Gateway, login and
// host, ended ones dropped, owner-only, a damaged file started anew.

#include "client/session/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/fs.h"
#include "support/temp_home.h"

namespace zel::session {
namespace {

class GrantsTest : public testing::TempHomeTest {};

Grant Window(std::string host, const Time& until, std::int64_t remaining, std::string gateway = "https://gw") {
  return Grant{std::move(gateway), "alice", std::move(host), "ops", "req-" + std::to_string(remaining), until,
               remaining};
}

TEST_F(GrantsTest, NewestPerTargetAndOnlyTheLiveOnes) {
  ASSERT_TRUE(MakeDirs(Home() + "/.zel", 0700).has_value());
  auto path = grantsPath();
  ASSERT_TRUE(path.has_value());
  const Time now = Time::FromUnix(1'800'000'000);
  auto at = [&](int s) { return now.Add(std::chrono::seconds(s)); };

  EXPECT_TRUE(liveGrants(*path, now).value().empty()) << "no file: no windows";
  ASSERT_TRUE(recordGrant(*path, Window("db1", at(600), 9), now).has_value());
  ASSERT_TRUE(recordGrant(*path, Window("db2", at(60), 4), now).has_value());
  ASSERT_TRUE(recordGrant(*path, Window("db1", at(590), 8), now).has_value());  // the same window, used once more
  ASSERT_TRUE(recordGrant(*path, Window("db1", at(300), 1, "https://other"), now).has_value());

  auto live = liveGrants(*path, now);
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ((*live)[0].host, "db2");  // soonest end first
  EXPECT_EQ((*live)[1].gateway, "https://other");
  EXPECT_EQ((*live)[2].remaining, 8);
  EXPECT_EQ((*live)[2].first_request, "req-8");
  EXPECT_EQ((*live)[2].rule, "ops");
  EXPECT_TRUE((*live)[2].until == at(590));
  EXPECT_EQ(liveGrants(*path, at(100)).value().size(), 2u);
  EXPECT_TRUE(liveGrants(*path, at(600)).value().empty());

  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ended windows go when the next one is written; a damaged file too.
  ASSERT_TRUE(recordGrant(*path, Window("db3", at(1000), 2), at(700)).has_value());
  EXPECT_EQ(liveGrants(*path, now).value().size(), 1u);
  ASSERT_TRUE(WriteFile(*path, "{not json", 0600).has_value());
  EXPECT_FALSE(liveGrants(*path, now).has_value());
  ASSERT_TRUE(recordGrant(*path, Window("db4", at(10), 1), now).has_value());
  EXPECT_EQ(liveGrants(*path, now).value().size(), 1u);
}

}  // namespace
}  // namespace zel::session
