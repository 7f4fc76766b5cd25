#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace zel::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(Level::kInfo);
  }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, InfoLinesKeepTheirPlainFormAndOthersCarryTheirLevel) {
  Printf("request %s %d", "GET", 200);
  Print("ends in newline\n");
  Warnf("disk %d%% full", 91);
  Logf(Level::kError, "store down");
  ASSERT_EQ(lines_.size(), 4u);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(stamp + "request GET 200\n"))) << lines_[0];
  EXPECT_TRUE(std::regex_match(lines_[1], std::regex(stamp + "ends in newline\n"))) << lines_[1];
  EXPECT_TRUE(std::regex_match(lines_[2], std::regex(stamp + "warning: disk 91% full\n"))) << lines_[2];
  EXPECT_TRUE(std::regex_match(lines_[3], std::regex(stamp + "error: store down\n"))) << lines_[3];
}

TEST_F(LogTest, LinesBelowTheLevelAreDropped) {
  Debugf("hidden by default");
  EXPECT_TRUE(lines_.empty());

  SetLevel(Level::kDebug);
  Debugf("now shown");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("debug: now shown"), std::string::npos);

  SetLevel(Level::kWarn);
  EXPECT_FALSE(Enabled(Level::kInfo));
  Printf("info dropped");
  Log(Level::kDebug, "debug dropped");
  Warnf("kept");
  Log(Level::kError, "kept too");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[1].find("warning: kept"), std::string::npos);
  EXPECT_NE(lines_[2].find("error: kept too"), std::string::npos);
}

TEST(LogLevel, ParsesNamesInAnyCaseAndRefusesOthers) {
  struct Case {
    const char* text;
    Level want;
  };
  constexpr Case kCases[] = {{"debug", Level::kDebug},
                             {"INFO", Level::kInfo},
                             {"warn", Level::kWarn},
                             {"Warning", Level::kWarn},
                             {"error", Level::kError}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = ParseLevel(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  for (const char* bad : {"", "verbose", "warn ", "3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLevel(bad));
  }
}

}  // namespace
}  // namespace zel::log
