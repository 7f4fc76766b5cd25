#pragma once
// Helpers for device tests: a private HOME with helpers for the key store's
// two files, test data files and a shell runner.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace zel::device::testing {

// A file of tests/testdata/device.
inline std::string TestData(const std::string& name) {
  auto text = ReadFile(std::string(ZEL_TESTDATA_DIR) + "/device/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

using zel::testing::Capture;
using zel::testing::Shell;

// A private HOME with the key store's paths, under umask 022.
class KeyHomeTest : public zel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    TempHomeTest::TearDown();
  }

  std::string KeyDir() const { return Home() + "/.zel"; }
  std::string KeyPath() const { return KeyDir() + "/device_key"; }
  std::string BackupPath() const { return KeyPath() + ".bak"; }

  // The content of a file, or nullopt when it does not exist.
  static std::optional<std::string> Content(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto text = ReadFile(path);
    return text ? *text : std::string("<unreadable>");
  }
  void Put(const std::string& path, const std::string& text) {
    ::mkdir(KeyDir().c_str(), 0700);
    ASSERT_TRUE(WriteFile(path, text, 0600));
  }
  // Names of the entries in the key directory, sorted, joined by spaces.
  std::string Listing() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(KeyDir().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

 private:
  mode_t old_umask_ = 022;
};

}  // namespace zel::device::testing
