/*
 * Feeds TOML text held in the tests straight to ParseConfig, whose second argument is the file
 * name that its errors carry. One test takes a valid text with two providers and compares what
 * comes out: filled-in defaults, tidied lists and the group mapping. The other runs a table of
 * refused texts and looks for a telling fragment in each error. A result holds either a
 * configuration or an error, and the ASSERT lines stop a test before it reads the wrong one.
 */
#include <gtest/gtest.h>

#include "server/config/config.h"

namespace zel::server::config {
namespace {

// The two providers complement each other: corp leaves out display_name, scopes and
// username_claim, which lab-2 sets, while lab-2 leaves out the session length, domains and groups
// that corp sets. The capitals in the domain and the repeated "dba" are what the normalising
// checks work on, so tidying this text would empty them.
constexpr std::string_view kCorp = R"toml(
[web]
local_login_group = "break-glass"

[[identity_provider]]
name = "corp"
issuer = "https://sso.example.com/realms/corp"
client_id = "zel-gateway"
client_secret_env = "ZEL_OIDC_SECRET"
allowed_domains = ["Example.COM"]
session_seconds = 900
[identity_provider.groups]
"zel-approvers" = "ops"
"Platform Team" = ["dba", "ops", "dba"]

[[identity_provider]]
name = "lab-2"
display_name = "Lab sign-in"
issuer = "http://127.0.0.1:9000"
client_id = "zel"
client_secret_file = "/etc/zel-gateway/lab.secret"
scopes = ["email", "groups"]
username_claim = "preferred_username"
)toml";

TEST(IdentityProviders, AreReadWithTheirDefaultsAndMapping) {
  auto c = ParseConfig(kCorp, "config.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->web.local_login_group, "break-glass");
  ASSERT_EQ(c->identity_providers.size(), 2u);
  const IdentityProvider& corp = c->identity_providers[0];
  EXPECT_EQ(corp.display_name, "corp");
  EXPECT_EQ(corp.scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  EXPECT_EQ(corp.groups_claim, "groups");
  EXPECT_EQ(corp.username_claim, "email");
  // Domains come out in lower case, whatever the file uses.
  EXPECT_EQ(corp.allowed_domains, (std::vector<std::string>{"example.com"}));
  EXPECT_EQ(corp.session, std::chrono::seconds(900));
  // A single string becomes a list of one, so the mapping has one shape for both spellings.
  EXPECT_EQ(corp.groups.at("zel-approvers"), (std::vector<std::string>{"ops"}));
  // Provider groups are kept as the provider spells them.
  EXPECT_EQ(corp.groups.at("Platform Team"), (std::vector<std::string>{"dba", "ops"}));
  const IdentityProvider& lab = c->identity_providers[1];
  EXPECT_EQ(lab.display_name, "Lab sign-in");
  EXPECT_EQ(lab.session, std::chrono::seconds(3600));
  // "openid" is always asked for.
  EXPECT_EQ(lab.scopes, (std::vector<std::string>{"openid", "email", "groups"}));
  EXPECT_TRUE(lab.groups.empty());
  // Empty text is a valid configuration without providers, not an error.
  EXPECT_TRUE(ParseConfig("", "empty.toml")->identity_providers.empty());
}

TEST(IdentityProviders, RefuseWhatCouldNotWorkOrWouldBeUnsafe) {
  // The fragment has no table header, so a case can append a setting to the same provider or
  // repeat the whole block. Used twice it gives two providers called corp, which draws "named
  // twice".
  const std::string ok =
      "name = \"corp\"\nissuer = \"https://sso.example.com\"\nclient_id = \"z\"\nclient_secret_env = \"S\"\n";
  struct Case {
    std::string text;
    std::string_view says;
  } cases[] = {
      {"[[identity_provider]]\n" + ok + "colour = \"blue\"\n", "unknown setting"},
      {"[[identity_provider]]\n" + ok + "[[identity_provider]]\n" + ok, "named twice"},
      {"[[identity_provider]]\nname = \"Corp\"\nissuer = \"https://a\"\nclient_id = \"z\"\nclient_secret_env = \"S\"\n",
       "name"},
      {"[[identity_provider]]\nname = \"c\"\nissuer = \"http://sso.example.com\"\nclient_id = \"z\"\n"
       "client_secret_env = \"S\"\n",
       "loopback"},
      {"[[identity_provider]]\nname = \"c\"\nissuer = \"https://u:p@sso.example.com\"\nclient_id = \"z\"\n"
       "client_secret_env = \"S\"\n",
       "user or password"},
      {"[[identity_provider]]\nname = \"c\"\nissuer = \"https://sso.example.com?x=1\"\nclient_id = \"z\"\n"
       "client_secret_env = \"S\"\n",
       "query"},
      {"[[identity_provider]]\nname = \"c\"\nissuer = \"https://sso.example.com\"\nclient_id = \"z\"\n",
       "one of client_secret_file and client_secret_env"},
      {"[[identity_provider]]\n" + ok + "client_secret_file = \"/s\"\n",
       "one of client_secret_file and client_secret_env"},
      {"[[identity_provider]]\nname = \"c\"\nissuer = \"https://sso.example.com\"\nclient_secret_env = \"S\"\n",
       "client_id"},
      {"[[identity_provider]]\n" + ok + "allowed_domains = [\"ex ample.com\"]\n", "invalid domain"},
      {"[[identity_provider]]\n" + ok + "session_seconds = 0\n", "between"},
      {"[[identity_provider]]\n" + ok + "[identity_provider.groups]\n\"g\" = \"Ops Team\"\n", "invalid zel group"},
      {"[[identity_provider]]\n" + ok + "[identity_provider.groups]\n\"g\" = 3\n", "must name a zel group"},
      {"[[identity_provider]]\n" + ok + "groups = \"ops\"\n", "must be a table"},
      {"identity_provider = 3\n", "list of [[identity_provider]]"},
      {"[web]\nlocal_login_group = \"Break Glass\"\n", "local_login_group"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.text, "config.toml");
    // Stops at the first text that parses, since error() below needs a failed result.
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Text().find(c.says), std::string::npos) << got.error().Text();
    // The file name and a colon must be in the message too, so an error naming only the setting
    // fails here.
    EXPECT_NE(got.error().Text().find("config.toml:"), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace zel::server::config
