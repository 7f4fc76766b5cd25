// zel grants' two forms of the same windows.

#include "client/cli/grants.h"

#include <gtest/gtest.h>

#include <chrono>

#include "json/reader.h"

namespace zel::cli {
namespace {

TEST(Grants, TextAndJSONShowTheSameWindows) {
  // Unix time 1'800'000'000 is 2027-01-15T08:00:00Z. Adding 250 seconds gives both expected forms
  // of the first window: "4m10s left" in the text and 08:04:10Z in the JSON.
  const Time now = Time::FromUnix(1'800'000'000);
  std::vector<session::Grant> grants = {
      {"https://gw", "alice", "db1", "burst", "req_1", now.Add(std::chrono::seconds(250)), 9},
      // Texts from the file cannot drive the terminal.
      {"https://gw", "bob", "db\x1b[2J", "", "", now.Add(std::chrono::seconds(7)), 0},
  };
  const std::string text = formatGrants(grants, now);
  EXPECT_NE(text.find("alice@db1  until "), std::string::npos) << text;
  EXPECT_NE(text.find(" (4m10s left)  9 more  rule burst  approved as req_1  (https://gw)\n"), std::string::npos)
      << text;
  // Bob's grant has no rule and no request ID, so both columns drop out of his line, while a
  // remaining count of 0 is still printed.
  EXPECT_NE(text.find("(7s left)  0 more  (https://gw)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(formatGrants({}, now), "No open reuse windows: the next connection asks for approval.\n");

  // The JSON form takes no current time, since it gives the absolute end and leaves the countdown
  // to its reader.
  auto json = json::Parse(formatGrantsJSON(grants));
  ASSERT_TRUE(json && json->IsArray());
  ASSERT_EQ(json->AsArray().size(), 2u);
  const json::Value& first = json->AsArray()[0];
  EXPECT_EQ(first.Find("until")->AsString(), "2027-01-15T08:04:10Z");
  EXPECT_EQ(first.Find("remaining")->AsDouble(), 9);
  EXPECT_EQ(first.Find("host")->AsString(), "db1");
  EXPECT_EQ(formatGrantsJSON({}), "[]\n");
}

}  // namespace
}  // namespace zel::cli
