#pragma once
// A private HOME for device tests: a temporary directory that HOME points to
// for the duration of one test, with helpers for the key store's two files.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace zel::device::testing {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-home-");
    ASSERT_TRUE(dir);
    home_.emplace(std::move(*dir));
    const char* old = std::getenv("HOME");
    if (old != nullptr) old_home_ = old;
    ::setenv("HOME", home_->Path().c_str(), 1);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::string Home() const { return home_->Path(); }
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
  std::optional<TempDir> home_;
  std::optional<std::string> old_home_;
  mode_t old_umask_ = 022;
};

}  // namespace zel::device::testing
