#include "base/look_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace zel {
namespace {

using testing::ScopedEnv;

// The program stands in the working directory and in a "bin" below it, so
// that only a relative PATH entry could find it there; an absolute entry
// that also holds it shows where the search goes on.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("zel-lookpath-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    for (const char* sub : {"/bin", "/abs"}) std::filesystem::create_directory(dir_->Path() + sub);
    for (const char* file : {"/prog", "/bin/prog", "/abs/prog"}) {
      ASSERT_TRUE(WriteFile(dir_->Path() + file, "#!/bin/sh\n", 0755));
    }
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->Path());
  }
  void TearDown() override { std::filesystem::current_path(cwd_); }

  std::optional<TempDir> dir_;
  std::filesystem::path cwd_;
};

TEST_F(LookPathTest, EmptyAndRelativeEntriesAreNeverSearched) {
  const std::string abs = dir_->Path() + "/abs";
  struct Case {
    std::string path;
    std::string want;  // "" when nothing may be found
  };
  const Case cases[] = {
      {":" + abs, abs + "/prog"},
      {".:" + abs, abs + "/prog"},
      {"bin:" + abs, abs + "/prog"},
      {abs + "::bin", abs + "/prog"},
      {"", ""},
      {":", ""},
      {".", ""},
      {"bin:./bin:.:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ScopedEnv env("PATH", c.path);
    auto got = LookPath("prog");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "exec: \"prog\": executable file not found in $PATH");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want);
    }
  }
}

TEST_F(LookPathTest, NameWithSlashIsTakenAsItIs) {
  ScopedEnv env("PATH", std::nullopt);
  EXPECT_EQ(LookPath("./prog").value_or("<none>"), "./prog");
  EXPECT_EQ(LookPath(dir_->Path() + "/bin/prog").value_or("<none>"), dir_->Path() + "/bin/prog");
  auto dir = LookPath("./bin");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "exec: \"./bin\": not an executable file");
  EXPECT_FALSE(LookPath("./missing"));
}

}  // namespace
}  // namespace zel
