// The storage suite on SQLite, and what only the SQLite engine does.

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "server/store/sqlite/sqlite_store.h"
#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Each open gets a fresh directory; reopen opens the last one again.
struct SqliteFiles {
  // Keeps every TempDir for the rest of the run, since a store may still be open in it or be
  // reopened later.
  std::vector<TempDir> dirs;
  std::string last;
};
// The factories below capture nothing, so this one static object is how reopen learns which path
// open used last.
SqliteFiles& Files() {
  static SqliteFiles f;
  return f;
}

// On failure it records the error and returns null, which StoreSuite::SetUp turns into a fatal
// failure.
std::unique_ptr<Store> OpenAt(const std::string& path) {
  auto s = OpenSqlite(path);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

Engine SqliteEngine() {
  return {"sqlite",
          [] {
            auto d = TempDir::Create("zel-store-");
            EXPECT_TRUE(d);
            // The path is taken before d is moved into the list on the next line.
            Files().last = d->Path() + "/gateway.db";
            Files().dirs.push_back(std::move(*d));
            return OpenAt(Files().last);
          },
          [] { return OpenAt(Files().last); }};
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreSuite, ::testing::Values(SqliteEngine()),
                         [](const auto& p) { return p.param.name; });

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, leaving only the permissions to compare.
  return st.st_mode & 0777;
}

TEST(SqliteStore, FilesAreOwnerOnlyAndDataOutlivesTheHandle) {
  auto dir = TempDir::Create("zel-store-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/gateway.db";
  {
    auto s = OpenAt(path);
    ASSERT_TRUE(s->Write([](Tx& tx) { return tx.PutServer({"db1", {22}}); }));
    EXPECT_EQ(Mode(path), 0600u);
    // Checked while the store is open, because SQLite normally deletes the -wal file when the last
    // connection closes.
    EXPECT_EQ(Mode(path + "-wal"), 0600u);
  }
  auto s = OpenAt(path);
  ASSERT_TRUE(s->Read([](Tx& tx) -> Result<void> {
    EXPECT_EQ(tx.ListServers()->size(), 1u);
    return {};
  }));
}

TEST(SqliteStore, RefusesADatabaseFromANewerProgramAndAMissingOne) {
  auto dir = TempDir::Create("zel-store-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/gateway.db";
  // Creates a valid database and closes it at once, so that only the version number changed below
  // can be the cause of the refusal.
  OpenAt(path).reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // One above the program's own version is the smallest that counts as newer.
  ASSERT_EQ(sqlite3_exec(db, Sprintf("PRAGMA user_version = %d", SqliteSchemaVersion() + 1).c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto newer = OpenSqlite(path);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().Text().find("newer than this program"), std::string::npos) << newer.error().Text();
  EXPECT_NE(newer.error().As<StorageError>(), nullptr);

  auto missing = OpenSqlite(dir->Path() + "/none.db", {.must_exist = true});
  ASSERT_FALSE(missing);
}

TEST(StoredStatus, EveryStatusRoundTripsThroughItsWordAndAnUnknownWordIsAStorageError) {
  for (DeviceStatus st : {DeviceStatus::kPending, DeviceStatus::kApproved, DeviceStatus::kRevoked}) {
    EXPECT_EQ(DeviceStatusFromWord(StatusWord(st)), st) << StatusWord(st);
  }
  for (RequestStatus st :
       {RequestStatus::kPending, RequestStatus::kApproved, RequestStatus::kDenied, RequestStatus::kExpired}) {
    EXPECT_EQ(RequestStatusFromWord(StatusWord(st)), st) << StatusWord(st);
  }
  // The words are what databases already hold.
  EXPECT_EQ(StatusWord(DeviceStatus::kRevoked), "revoked");
  EXPECT_EQ(StatusWord(RequestStatus::kDenied), "denied");
  // denied is a word for requests only, so the device lookup must not know it. The next line shows
  // that case matters.
  EXPECT_EQ(DeviceStatusFromWord("denied"), std::nullopt);
  EXPECT_EQ(RequestStatusFromWord("Pending"), std::nullopt);

  auto dir = TempDir::Create("zel-store-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/gateway.db";
  const std::string dev(64, 'a');
  {
    auto s = OpenAt(path);
    Device d;
    d.id = dev;
    d.status = DeviceStatus::kApproved;
    Request r;
    r.id = "req_1";
    r.device_id = dev;
    r.status = RequestStatus::kPending;
    // The device goes in first because the request refers to it; ZEL_TRY returns early if that
    // fails.
    ASSERT_TRUE(s->Write([&](Tx& tx) -> Result<void> {
      ZEL_TRY(tx.PutDevice(d));
      return tx.InsertRequest(r);
    }));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Writes past the store, which has no status for these words and so could not put them there
  // itself.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE devices SET status = 'suspended'; UPDATE requests SET status = 'signing'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Opening must still succeed: the unknown words come to light only when the rows are read, and
  // then as a StorageError and not as some default status.
  auto s = OpenAt(path);
  ASSERT_TRUE(s->Read([&](Tx& tx) -> Result<void> {
    auto d = tx.GetDevice(dev);
    EXPECT_TRUE(!d && d.error().As<StorageError>() != nullptr);
    auto r = tx.GetRequest("req_1");
    EXPECT_TRUE(!r && r.error().As<StorageError>() != nullptr);
    return {};
  }));
}

}  // namespace
}  // namespace zel::server::store::testing
