/*
 * Drives completionHosts in a temporary home against a development Gateway and checks when it asks
 * for the server list and when it answers from its cache file. The single test is one sequence:
 * each step starts from the cache file the step before left behind. Age sets that file's times
 * back to make it stale, Cache reads it raw, and ServerListCalls counts the list requests in the
 * Gateway's log.
 */
#include "client/cli/hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "client/device/key_store.h"
#include "support/devgw.h"
#include "support/temp_home.h"

namespace zel::cli {
namespace {

class HostsTest : public zel::testing::TempHomeTest {
 protected:
  // A missing file reads as an empty string.
  static std::string Cache() {
    std::ifstream f(hostsCachePath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The cache file must already exist, or utime fails and the assertion reports it.
  static void Age(int seconds) {
    struct utimbuf t {};
    t.actime = t.modtime = std::time(nullptr) - seconds;
    ASSERT_EQ(::utime(hostsCachePath().c_str(), &t), 0);
  }
  static int ServerListCalls(const zel::testing::DevGateway& gw) {
    int n = 0;
    auto log = gw.RequestLog();
    EXPECT_TRUE(log.has_value());
    // A log that cannot be read gives -1, which cannot pass for "no calls".
    if (!log) return -1;
    for (const auto& r : *log) n += r.path == "/v1/servers" ? 1 : 0;
    return n;
  }
};

TEST_F(HostsTest, CacheIsRefreshedWhenOldAndUnsafeNamesNeverReachTheShell) {
  zel::testing::DevGateway gw({"--server", "db1=22", "--server", "web.lan=22", "--server", "$(touch pwned)=22",
                               "--server", "-rf=22", "--server", "db1=2222"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Settings s;
  s.gatewayURL = gw.URL();

  // Not enrolled: nothing, silently.
  EXPECT_TRUE(completionHosts(s).empty());
  // The Age call after this needs a cache file, so the call made before enrolment must have left
  // one; at an hour old it no longer counts as fresh.
  ASSERT_TRUE(device::createSoftwareSigner());
  Age(3600);

  // Five servers become two names: the second db1 is folded into the first, and the names with a
  // command substitution or a leading dash are dropped.
  EXPECT_EQ(completionHosts(s), (std::vector<std::string>{"db1", "web.lan"}));
  // The filter runs before the write too, so the dropped names are not stored.
  EXPECT_EQ(Cache(), "db1\nweb.lan\n");
  struct stat st {};
  ASSERT_EQ(::stat(hostsCachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Fresh: the Gateway is not asked.
  ASSERT_TRUE(gw.ClearLog());
  EXPECT_EQ(completionHosts(s), (std::vector<std::string>{"db1", "web.lan"}));
  EXPECT_EQ(ServerListCalls(gw), 0);

  // Old and the Gateway gone: the old names, at once, and no new try for a while.
  Age(600);
  gw.Stop();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(completionHosts(s), (std::vector<std::string>{"db1", "web.lan"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The file was just set back 600 seconds, so a time within the last minute shows that the failed
  // try renewed it. That is what holds off the next try.
  ASSERT_EQ(::stat(hostsCachePath().c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, std::time(nullptr) - 60);

  // What a cache file says is filtered too.
  std::ofstream(hostsCachePath()) << "ok.host\n`id`\n\nx y\n";
  // Of the four lines only the first passes: backticks, an empty line and a space each rule a name
  // out.
  EXPECT_EQ(completionHosts(s), (std::vector<std::string>{"ok.host"}));
}

}  // namespace
}  // namespace zel::cli
