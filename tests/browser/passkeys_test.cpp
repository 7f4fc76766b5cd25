// Passkeys in a real browser, on both storage engines: the system's
// headless Chromium with its virtual authenticator (WebAuthn over CDP),
// driven by passkeys.mjs, against a real zel-gateway whose pages are at
// http://localhost:PORT (the relying party "localhost": browsers refuse
// IP addresses), the real zel client and a throwaway sshd. One browser
// start per engine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "support/gateway_server.h"
#include "support/node.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {
namespace {

// Replaces the first `from` of the file's text; false when there is none.
bool Replace(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

class PasskeyBrowser : public ::testing::TestWithParam<std::string> {};

TEST_P(PasskeyBrowser, RegisterSignInAndApproveARealRequestWithAPasskey) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on this machine";
  const std::string packages = EnsureBrowserPackages();
  ASSERT_TRUE(packages.empty()) << packages;

  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  {
    const std::string path = gw.StateDir() + "/config.toml";
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    ASSERT_TRUE(Replace(*text, "#refresh_seconds = 3", "refresh_seconds = 1"));
    ASSERT_TRUE(Replace(*text, "[web]\n", "[web]\npasskey_rp_id = \"localhost\"\n"));
    if (GetParam() == "postgres") {
      std::string why;
      const std::string db = PostgresServer::Shared().CreateDatabase(&why);
      ASSERT_FALSE(db.empty()) << why;
      ASSERT_TRUE(Replace(*text, "[storage]\n", "[storage]\nengine = \"postgres\"\nurl = \"" + db + "\"\n"));
    }
    // Every approval here needs the approver's passkey.
    *text += "\n[[policy]]\nname = \"guarded\"\nhosts = [\"*\"]\napprove_with = \"passkey\"\nlogins = [\"" +
             CurrentUser() + "\"]\n";
    ASSERT_TRUE(WriteFile(path, *text, 0600));
  }
  ASSERT_TRUE(gw.Start()) << gw.Error();
  auto host_dir = TempDir::Create("zel-passkey-host-");
  ASSERT_TRUE(host_dir);
  auto host = SetUpHost(gw, "127.0.0.1", host_dir->Path(), Sshd::FreePort());
  ASSERT_TRUE(host) << host.error().Text();
  Sshd sshd(gw.CAPublicKeyLine(), SshdOptions{}, *host);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  for (const char* name : {"alice", "bob"}) {
    auto a = gw.Admin({"approver", "add", name, "--password-stdin"}, std::string(name) + "-browser-pass\n");
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }
  ASSERT_EQ(gw.Admin({"person", "add", "carol"}).exit_code, 0);

  auto dir = TempDir::Create("zel-passkey-");
  ASSERT_TRUE(dir);
  const std::string wrapper = WriteZelRunner(dir->Path(), ZEL_BINARY, gw.URL(), sshd.ShimDir());
  ASSERT_FALSE(wrapper.empty());

  // The pages by the name the passkeys are bound to; the browser maps it
  // to the loopback address the Gateway listens on.
  std::string pages = gw.URL();
  ASSERT_TRUE(Replace(pages, "127.0.0.1", "localhost"));
  RunOptions o;
  o.cwd = BrowserDir();
  o.timeout = std::chrono::seconds(120);
  o.env = {{"ZEL_URL", pages},
           {"ZEL_RUN", wrapper},
           {"ZEL_WORK", dir->Path()},
           {"ZEL_TARGET", CurrentUser() + "@127.0.0.1"},
           {"ZEL_CHROMIUM", chromium}};
  auto r = RunProgram({"/usr/bin/env", "node", "passkeys.mjs"}, o);
  EXPECT_EQ(r.exit_code, 0) << "--- script ---\n" << r.out << r.err << "\n--- gateway log ---\n" << gw.Log();
  std::fputs(r.out.c_str(), stdout);

  auto audit = gw.Admin({"audit", "--json"}).out;
  for (const char* action : {"passkey.registered", "passkey.refused", "request.approved", "passkey.removed"}) {
    EXPECT_NE(audit.find(std::string("\"action\":\"") + action + "\""), std::string::npos) << action;
  }
  EXPECT_NE(audit.find("\"factor\":\"passkey\""), std::string::npos);
  // Two approvals refused: the cookie alone, and the unverified assertion.
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = audit.find("\"action\":\"passkey.refused\"", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 2u);
  EXPECT_EQ((audit + gw.Log()).find("-browser-pass"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, PasskeyBrowser, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace zel::testing
