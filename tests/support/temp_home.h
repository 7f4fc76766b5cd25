#pragma once
// A private HOME for one test: a new temporary directory that HOME names
// until the test ends; then HOME gets its old value back and the directory
// goes away with everything in it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace zel::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-home-");
    ASSERT_TRUE(dir) << dir.error().Text();
    home_.emplace(std::move(*dir));
    env_.Set("HOME", home_->Path());
  }

  const std::string& Home() const { return home_->Path(); }

 private:
  std::optional<TempDir> home_;
  ScopedEnv env_;  // declared after home_: HOME is put back before the directory goes
};

}  // namespace zel::testing
