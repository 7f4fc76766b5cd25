#pragma once
// A Gateway store in a new SQLite file, and a clock the test moves: the base
// of the server tests that run their subsystem on a real database. The file's
// directory goes away when the test ends, after the store is closed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/time.h"
#include "server/store/sqlite/sqlite_store.h"

namespace zel::testing {

class GatewayStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("zel-gateway-store-");
    ASSERT_TRUE(d) << d.error().Text();
    dir_.emplace(std::move(*d));
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }

  std::string DbPath() const { return dir_->Path() + "/gateway.db"; }

  // Another handle on the same file; null (and a failed test) when it cannot be opened.
  std::unique_ptr<server::store::Store> Open() const {
    auto s = server::store::OpenSqlite(DbPath());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // Reads now_.
  std::function<Time()> Clock() {
    return [this] { return now_; };
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<server::store::Store> store_;
  Time now_ = Time::FromUnix(1'800'000'000);
};

}  // namespace zel::testing
