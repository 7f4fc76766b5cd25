// People signing in to the approvers' pages through the company's OpenID
// provider, in the system's Chromium (provider_signin.mjs): the real test
// provider (tests/support/identity_provider.h), a real zel-gateway on each
// storage engine, the real zel client and a throwaway sshd. This side
// makes the world; the script signs people in, changes them at the
// provider between steps and checks what the pages let them do.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/fs.h"
#include "support/gateway_server.h"
#include "support/identity_provider.h"
#include "support/node.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {
namespace {

class ProviderSignIn : public ::testing::TestWithParam<std::string> {};

// The parameter picks the storage engine. The order of the world matters: provider, gateway
// configuration, gateway, host with its sshd, local accounts, enrolled device, then the browser
// script. A broken step ends the test there, since later ones would fail for misleading reasons.
TEST_P(ProviderSignIn, GroupsFromTheProviderDecideWhoApprovesAndForHowLong) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on this machine";
  // An empty string means the packages are in place. Unlike a missing Chromium or provider, which
  // skips the test, a failure here fails it.
  ASSERT_EQ(EnsureBrowserPackages(), "");
  if (auto why = IdentityProvider::Unavailable(); !why.empty()) GTEST_SKIP() << why;

  // The port is chosen before either server exists because each needs the other's address: the
  // provider registers the gateway's callback URL, and the gateway's configuration holds the
  // provider's issuer. Start(port) below must get this same number, or the registered callback
  // would point elsewhere.
  const int port = Sshd::FreePort();
  const std::string pages = "http://127.0.0.1:" + std::to_string(port);
  // Ann and Ben share the group that the configuration maps to "ops"; Ben has a second, unmapped
  // one, and Olga has none at all.
  IdentityProvider idp(
      {.clients = {{"zel", "zel-client-secret", {pages + "/ui/oidc/callback"}}},
       .users = {{.id = "u-ann",
                  .password = "ann-idp-pass",
                  .email = "ann@example.com",
                  .name = "Ann Example",
                  .groups = {"zel-approvers"}},
                 {.id = "u-ben",
                  .password = "ben-idp-pass",
                  .email = "ben@example.com",
                  .name = "Ben Example",
                  .groups = {"zel-approvers", "staff"}},
                 // Their address names a local account: never merged into it.
                 {.id = "u-olga", .password = "olga-idp-pass", .email = "olga@example.com", .groups = {}}}});
  ASSERT_TRUE(idp.ok()) << idp.Error();

  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  {
    // The configuration names the secret by path. The file ends in a newline, while the provider
    // was given the bare secret.
    const std::string secret = gw.StateDir() + "/oidc.secret";
    ASSERT_TRUE(WriteFile(secret, "zel-client-secret\n", 0600));
    const std::string path = gw.StateDir() + "/config.toml";
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    const std::size_t at = text->find("#refresh_seconds = 3");
    ASSERT_NE(at, std::string::npos);
    // 20 is the length of the commented-out default being replaced, so its line break stays and
    // both new settings remain in the same table.
    text->replace(at, 20, "refresh_seconds = 1\nlocal_login_group = \"break-glass\"");
    const std::size_t enrollment = text->find("[enrollment]\n");
    ASSERT_NE(enrollment, std::string::npos);
    // 13 is the length of the header with its newline, which puts the setting on the first line
    // inside that table.
    text->insert(enrollment + 13, "sign_in = \"wait\"\n");
    // Both provider entries share this tail. It ends by opening the groups sub-table, so an
    // entry's own keys, such as session_seconds, have to stand before it; after it, TOML would
    // read them as group mappings.
    const std::string provider = "issuer = \"" + idp.Issuer() + "\"\nclient_id = \"zel\"\nclient_secret_file = \"" +
                                 secret + "\"\n[identity_provider.groups]\n\"zel-approvers\" = \"ops\"\n";
    *text += "\n[[policy]]\nname = \"ops\"\nhosts = [\"*\"]\ngroups = [\"ops\"]\nlogins = [\"" + CurrentUser() +
             "\"]\n[[identity_provider]]\nname = \"corp\"\ndisplay_name = \"Corp\"\n" + provider +
             "[[identity_provider]]\nname = \"short\"\nsession_seconds = 2\n" + provider;
    // For "sqlite" the storage table stays as it was generated. For "postgres" the settings go in
    // 11 characters after the match: the leading newline, the nine of the header and its own
    // newline. The leading newline ties the match to the start of a line.
    if (GetParam() == "postgres") {
      std::string why;
      const std::string db = PostgresServer::Shared().CreateDatabase(&why);
      ASSERT_FALSE(db.empty()) << why;
      const std::size_t storage = text->find("\n[storage]\n");
      ASSERT_NE(storage, std::string::npos);
      text->insert(storage + 11, "engine = \"postgres\"\nurl = \"" + db + "\"\n");
    }
    // All edits are made in memory and written once, before Start, so the gateway comes up with
    // the complete configuration.
    ASSERT_TRUE(WriteFile(path, *text, 0600));
  }
  ASSERT_TRUE(gw.Start(port)) << gw.Error() << gw.Log();
  auto host_dir = TempDir::Create("zel-signin-host-");
  ASSERT_TRUE(host_dir);
  auto host = SetUpHost(gw, "127.0.0.1", host_dir->Path(), Sshd::FreePort());
  ASSERT_TRUE(host) << host.error().Text();
  Sshd sshd(gw.CAPublicKeyLine(), SshdOptions{}, *host);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  // Break-glass: a local account in the group, and one outside it.
  for (auto [name, group] : {std::pair{"root1", "break-glass"}, {"olga", "ops"}}) {
    // Olga's local password is olga-local-pass and her provider password olga-idp-pass, so a
    // sign-in shows which of her two accounts was meant.
    auto a =
        gw.Admin({"approver", "add", name, "--group", group, "--password-stdin"}, std::string(name) + "-local-pass\n");
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }
  ASSERT_EQ(gw.Admin({"person", "add", "deploy"}).exit_code, 0);

  auto dir = TempDir::Create("zel-signin-");
  ASSERT_TRUE(dir);
  const std::string wrapper = WriteZelRunner(dir->Path(), ZEL_BINARY, gw.URL(), sshd.ShimDir());
  ASSERT_FALSE(wrapper.empty());
  // The device is deploy's, approved by the admin by its code.
  RunOptions quick;
  quick.timeout = std::chrono::seconds(30);
  // RunProgram returns when the client has ended, and the approval comes after that. Enrolling
  // must therefore print its code and exit with 0 while the device is still unapproved.
  auto enrolled = RunProgram({wrapper, "enroll"}, quick);
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  std::smatch code;
  // The match holds iterators into enrolled.out, so that string must outlive code. code[1] is the
  // bare number, such as 1234-5678, without the label.
  ASSERT_TRUE(std::regex_search(enrolled.out, code, std::regex("Verification code: (\\d{4}-\\d{4})")));
  auto approved = gw.Admin({"device", "approve", code[1], "--owner", "deploy"});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;

  RunOptions o;
  o.cwd = BrowserDir();
  o.timeout = std::chrono::seconds(150);
  // The script opens the pages at the same origin as the registered callback. The control token
  // lets it change people at the provider while it runs.
  o.env = {{"ZEL_URL", pages},        {"ZEL_RUN", wrapper},
           {"ZEL_WORK", dir->Path()}, {"ZEL_TARGET", CurrentUser() + "@127.0.0.1"},
           {"ZEL_IDP", idp.Issuer()}, {"ZEL_IDP_TOKEN", idp.ControlToken()},
           {"ZEL_CHROMIUM", chromium}};
  auto r = RunProgram({"/usr/bin/env", "node", "provider_signin.mjs"}, o);
  // An EXPECT, so the audit checks below still run after a failed script and add to what the logs
  // show.
  EXPECT_EQ(r.exit_code, 0) << "--- script ---\n"
                            << r.out << r.err << "\n--- gateway log ---\n"
                            << gw.Log() << "\n--- provider log ---\n"
                            << idp.Log();
  std::fputs(r.out.c_str(), stdout);

  // Every decision names the person as the provider knows them; the
  // secrets are in no record.
  auto audit = gw.Admin({"audit", "--json"}).out;
  for (const char* action : {"identity.linked", "identity.groups_changed", "identity.refused", "approver.login",
                             "approver.login_failed", "request.approved"}) {
    // The closing quote is part of the search: without it, a record of approver.login_failed would
    // also satisfy approver.login.
    EXPECT_NE(audit.find(std::string("\"action\":\"") + action + "\""), std::string::npos) << action;
  }
  // The pattern cannot cross a newline, so an approval in one line and the oidc factor in another
  // do not match. It also relies on the action being written before the factor.
  EXPECT_TRUE(std::regex_search(audit, std::regex("\"action\":\"request\\.approved\"[^\\n]*\"factor\":\"oidc\"")))
      << audit;
  EXPECT_NE(audit.find("\"subject\":\"u-ann\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      audit, std::regex("\"action\":\"device\\.confirmed\"[^\\n]*\"factor\":\"oidc\"[^\\n]*\"provider\":\"corp\"")))
      << audit;
  EXPECT_EQ((audit + gw.Log()).find("zel-client-secret"), std::string::npos);
  // The shared ending covers all three provider passwords with one search.
  EXPECT_EQ((audit + gw.Log()).find("-idp-pass"), std::string::npos);
}

// The engine's name becomes the end of the test's name, which works because both consist of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Engines, ProviderSignIn, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace zel::testing
