#pragma once
// Helpers for device tests: a private HOME (a temporary directory that HOME
// points to for the duration of one test, with helpers for the key store's two
// files), test data files, a shell runner and a stream capture.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"

namespace zel::device::testing {

// A file of tests/testdata/device.
inline std::string TestData(const std::string& name) {
  auto text = ReadFile(std::string(ZEL_TESTDATA_DIR) + "/device/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Runs a shell command and returns its standard output and wait status.
inline std::pair<std::string, int> Shell(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p)};
}

// Everything fn writes to the stream it is given.
inline std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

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
