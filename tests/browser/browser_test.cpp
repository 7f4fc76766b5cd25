// The approvers' pages in a real browser: the system's headless Chromium,
// driven by approver_pages.mjs (playwright-core, pinned in package.json),
// against a real zel-gateway, the real zel client and a throwaway sshd.
// This side makes the world and hands the script what it needs: the
// Gateway's address, a wrapper that runs zel in the test's HOME, and the
// state directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/gateway_server.h"
#include "support/node.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {
namespace {

TEST(Browser, ApproversDecideFromAPhoneSizedScreen) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on this machine";
  // The packages as the lock file pins them; fetched once.
  const std::string why = EnsureBrowserPackages();
  ASSERT_TRUE(why.empty()) << why;

  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  {
    // Pages ask for news every second.
    const std::string path = gw.StateDir() + "/config.toml";
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    const std::size_t at = text->find("#refresh_seconds = 3");
    ASSERT_NE(at, std::string::npos);
    text->replace(at, 20, "refresh_seconds = 1");
    // Every connection here takes two approvers; the device's owner may
    // ask for the test user's login.
    *text += "\n[[policy]]\nname = \"two\"\nhosts = [\"*\"]\napprovals = 2\nlogins = [\"" + CurrentUser() + "\"]\n";
    ASSERT_TRUE(WriteFile(path, *text, 0600));
  }
  ASSERT_TRUE(gw.Start()) << gw.Error();
  auto host_dir = TempDir::Create("zel-browser-host-");
  ASSERT_TRUE(host_dir);
  auto host = SetUpHost(gw, "127.0.0.1", host_dir->Path(), Sshd::FreePort());
  ASSERT_TRUE(host) << host.error().Text();
  Sshd sshd(gw.CAPublicKeyLine(), SshdOptions{}, *host);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  for (const char* name : {"alice", "bob", "carol", "dave"}) {
    auto a = gw.Admin({"approver", "add", name, "--password-stdin"}, std::string(name) + "-browser-pass\n");
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }

  auto dir = TempDir::Create("zel-browser-");
  ASSERT_TRUE(dir);
  const std::string wrapper = WriteZelRunner(dir->Path(), ZEL_BINARY, gw.URL(), sshd.ShimDir());
  ASSERT_FALSE(wrapper.empty());

  RunOptions o;
  o.cwd = BrowserDir();
  o.timeout = std::chrono::seconds(120);
  o.env = {{"ZEL_URL", gw.URL()},
           {"ZEL_RUN", wrapper},
           {"ZEL_WORK", dir->Path()},
           {"ZEL_STATE", gw.StateDir()},
           {"ZEL_TARGET", CurrentUser() + "@127.0.0.1"},
           {"ZEL_CHROMIUM", chromium}};
  auto r = RunProgram({"/usr/bin/env", "node", "approver_pages.mjs"}, o);
  EXPECT_EQ(r.exit_code, 0) << "--- script ---\n" << r.out << r.err << "\n--- gateway log ---\n" << gw.Log();
  std::fputs(r.out.c_str(), stdout);

  // The browser's log-ins and decisions are on record, the passwords not.
  auto audit = gw.Admin({"audit", "--json"}).out;
  for (const char* action : {"approver.login", "approver.login_failed", "device.code_refused", "device.approved",
                             "request.approved", "request.denied", "approver.logout"}) {
    EXPECT_NE(audit.find(std::string("\"action\":\"") + action + "\""), std::string::npos) << action;
  }
  EXPECT_EQ((audit + gw.Log()).find("-browser-pass"), std::string::npos);
}

}  // namespace
}  // namespace zel::testing
