#include "server/store/sqlite/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "server/store/sqlite/sqlite_store.h"
#include "server/store/store.h"

namespace zel::server::store {
namespace {

// How long the copy waits for a writer holding the database.
constexpr int kBusyMillis = 10000;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

Error Failed(sqlite3* db, std::string_view what) {
  return Error::Of(StorageError{std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory")});
}

Result<DbPtr> Open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) return Fail(Failed(raw, "open " + path));
  sqlite3_busy_timeout(raw, kBusyMillis);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// The first column of the first row a statement answers with (a PRAGMA's
// value), as text.
Result<std::string> Answer(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return Fail(Failed(db, sql));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, sqlite3_finalize);
  if (sqlite3_step(st) != SQLITE_ROW) return Fail(Failed(db, sql));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  return std::string(p != nullptr ? p : "");
}

// Every page of `from` into `to`, in one step: one read transaction on the
// source, so the copy is of one moment, and one write on the destination.
Result<void> Copy(sqlite3* from, sqlite3* to, const std::string& what) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) return Fail(Failed(to, what));
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Fail(Error::Of(StorageError{what + ": " + sqlite3_errstr(rc)}));
  return {};
}

Result<void> SyncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid() || ::fsync(fd.Get()) != 0) return Fail(SysError("sync", path, errno));
  return {};
}

Result<void> SyncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return SyncFile(dir.empty() ? "." : dir);
}

}  // namespace

Result<void> BackupSqlite(const std::string& db, const std::string& to) {
  ZEL_TRY_ASSIGN(auto src, Open(db, SQLITE_OPEN_READWRITE));
  ZEL_TRY_ASSIGN(const std::string suffix, crypto::RandomHex(6));
  const std::string tmp = to + ".part-" + suffix;
  // Made here, owner-only, before SQLite sees it: the copy holds everything
  // the database does.
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SysError("create", tmp, errno));
  fd.Reset();
  auto made = [&]() -> Result<void> {
    {
      ZEL_TRY_ASSIGN(auto dst, Open(tmp, SQLITE_OPEN_READWRITE));
      ZEL_TRY(Copy(src.get(), dst.get(), "back up " + db));
      // A file complete in itself: no -wal file to carry along with it.
      ZEL_TRY_ASSIGN(auto mode, Answer(dst.get(), "PRAGMA journal_mode = DELETE"));
    }
    ZEL_TRY(SyncFile(tmp));
    // A hard link, not a rename, so that a file made at `to` meanwhile is
    // never replaced.
    if (::link(tmp.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return Fail(Errorf("%s already exists", to.c_str()));
      return Fail(SysError("create", to, errno));
    }
    return SyncDir(to);
  }();
  for (const char* end : {"", "-journal", "-wal", "-shm"}) ::unlink((tmp + end).c_str());
  return made;
}

Result<void> RestoreSqlite(const std::string& from, const std::string& db) {
  ZEL_TRY_ASSIGN(auto src, Open(from, SQLITE_OPEN_READONLY));
  ZEL_TRY_ASSIGN_WRAP(auto check, Answer(src.get(), "PRAGMA quick_check"), "check " + from);
  if (check != "ok") return Fail(Errorf("%s is damaged: %s", from.c_str(), check.c_str()));
  ZEL_TRY_ASSIGN_WRAP(auto text, Answer(src.get(), "PRAGMA user_version"), "check " + from);
  long long version = 0;
  std::from_chars(text.data(), text.data() + text.size(), version);
  if (version < 1) return Fail(Errorf("%s is not a zel-gateway database", from.c_str()));
  if (version > SqliteSchemaVersion()) {
    return Fail(Errorf("%s is of schema version %lld, newer than this program's (%d)", from.c_str(), version,
                       SqliteSchemaVersion()));
  }
  UniqueFd fd(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) return Fail(SysError("open database", db, errno));
  fd.Reset();
  {
    ZEL_TRY_ASSIGN(auto dst, Open(db, SQLITE_OPEN_READWRITE));
    // Through the database's own journal, so its -wal file holds nothing of
    // what was there before once the copy is in.
    ZEL_TRY(Copy(src.get(), dst.get(), "restore " + db));
  }
  // An older copy is brought up to this program's schema.
  ZEL_TRY_ASSIGN(auto migrated, OpenSqlite(db, {.must_exist = true}));
  return {};
}

}  // namespace zel::server::store
