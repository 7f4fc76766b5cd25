/*
 * Checks how SettingsFrom turns a parsed configuration into the service's settings: values are
 * carried over from their sections, a default Settings agrees with the default configuration, and
 * sign-in gives way when the pages are off.
 */
#include <gtest/gtest.h>

#include "server/approval/approval.h"
#include "server/config/config.h"

namespace zel::server::approval {
namespace {

TEST(SettingsFrom, TakesEachSettingFromItsPlaceInTheConfiguration) {
  // The numbers 901 to 905 are all different, so two settings swapped in the mapping would fail
  // the test.
  auto c = config::ParseConfig(R"([enrollment]
code_ttl_seconds = 901
[requests]
pending_timeout_seconds = 902
clock_skew_seconds = 903
[certificates]
validity_seconds = 904
backdate_seconds = 905
extensions = ["permit-agent-forwarding"]
pin_source_address = true
[[policy]]
name = "p"
)",
                               "c.toml");
  ASSERT_TRUE(c) << c.error().Text();
  Settings s = SettingsFrom(*c);
  EXPECT_EQ(s.code_ttl.count(), 901);
  EXPECT_EQ(s.pending_timeout.count(), 902);
  EXPECT_EQ(s.clock_skew.count(), 903);
  EXPECT_EQ(s.validity.count(), 904);
  EXPECT_EQ(s.backdate.count(), 905);
  EXPECT_EQ(s.extensions, std::vector<std::string>{"permit-agent-forwarding"});
  EXPECT_TRUE(s.pin_source_address);
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].name, "p");

  // Unset, the service runs on the configuration's defaults.
  Settings d;
  // The defaults are written in two places, and this comparison fails if one of those checked
  // changes alone.
  Settings from_defaults = SettingsFrom(config::Defaults());
  EXPECT_EQ(d.code_ttl, from_defaults.code_ttl);
  EXPECT_EQ(d.validity, from_defaults.validity);
  EXPECT_EQ(d.extensions, from_defaults.extensions);
  EXPECT_EQ(d.sign_in, from_defaults.sign_in);
  EXPECT_EQ(d.sign_in, config::kSignInOff);
}

// The link leads to the pages: with them off there is none to give.
TEST(SettingsFrom, SignInNeedsThePages) {
  // With no [web] section the pages count as on, so "approve" survives. Turned off, the file still
  // parses, and SettingsFrom answers "off" in place of the configured word.
  for (const auto& [web, want] : {std::pair{"", "approve"}, std::pair{"[web]\nenabled = false\n", "off"}}) {
    auto c = config::ParseConfig(std::string("[enrollment]\nsign_in = \"approve\"\n") + web, "c.toml");
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(SettingsFrom(*c).sign_in, want) << web;
  }
}

}  // namespace
}  // namespace zel::server::approval
