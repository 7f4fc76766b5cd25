#include "server/store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/fs.h"
#include "server/store/sql_tx.h"

namespace zel::server::store {
namespace {

// After a failure the rollback only tidies up: the failure being returned is
// what the caller needs, and a connection the rollback left in a transaction
// is not pooled (see Release).
constexpr std::string_view kRollbackFailure = "the work's own failure is returned; the connection is not reused";

// SQLite's words. Its integers are 64-bit whatever the declared type; its
// text compares as bytes already.
constexpr Dialect kDialect{
    .placeholder = '?',
    .blob = "BLOB",
    .integer = "INTEGER",
    .key_text = "TEXT",
    .assigned_id = "INTEGER PRIMARY KEY AUTOINCREMENT",
    .key_ordered = " WITHOUT ROWID",
    .position = "instr",
    .skip_locked = "",
    .lock_row = "",
    .share_row = "",
    .fence = "",
    .notify_open = "",
    .notify_close = "",
};

// Call this straight after the failing SQLite call: the next call on the same connection may
// replace the message.
Error DbError(sqlite3* db, std::string_view what) {
  return Error::Of(StorageError{std::string(what) + ": " + sqlite3_errmsg(db)});
}

// One connection with its prepared statements. Used by one thread at a time.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() {
    // Statements are finalized first, because sqlite3_close_v2 keeps a connection alive for as
    // long as one of its statements remains.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }

  // Runs text that may hold several statements, as the migrations do. It stops at the first
  // failure and leaves the earlier statements done, so undoing them is up to the surrounding
  // transaction.
  Result<void> Exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The message is copied before it is freed; SQLite allocated it, so sqlite3_free must
      // release it.
      std::string text = msg != nullptr ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return Fail(Error::Of(StorageError{text}));
    }
    return {};
  }

  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      return Fail(DbError(db_, "prepare"));
    }
    stmts_.emplace(sql, st);
    return st;
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// Runs statements on one connection inside its open transaction.
class SqliteDriver final : public Driver, private Cells {
 public:
  explicit SqliteDriver(Conn& c) : c_(c) {}

  Result<std::int64_t> Run(const std::string& sql, std::span<const Value> params, const Sink& row) override {
    ZEL_TRY_ASSIGN(auto prepared, c_.Prepare(sql));
    st_ = prepared;
    // Leave the statement reset and unbound, however this ends.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st_};
    int n = 0;
    for (const Value& v : params) bind(++n, v);
    std::int64_t rows = 0;
    for (;;) {
      int rc = sqlite3_step(st_);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        if ((rc & 0xff) == SQLITE_CONSTRAINT) return Fail(Error::Fixed(ErrConflict).Wrap(sqlite3_errmsg(c_.db())));
        return Fail(DbError(c_.db(), "step"));
      }
      ++rows;
      // Every row is stepped through even when nobody reads it: a change
      // with RETURNING is only complete at the end.
      if (row) {
        ZEL_TRY(row(*this));
      }
    }
    return sqlite3_stmt_readonly(st_) ? rows : sqlite3_changes64(c_.db());
  }

  Result<void> Script(const std::string& sql) override { return c_.Exec(sql.c_str()); }

 private:
  void bind(int i, const Value& v) {
    if (auto* n = std::get_if<std::int64_t>(&v)) {
      sqlite3_bind_int64(st_, i, *n);
    } else if (auto* s = std::get_if<std::string_view>(&v)) {
      sqlite3_bind_text(st_, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (auto* o = std::get_if<std::string>(&v)) {
      sqlite3_bind_text(st_, i, o->data(), static_cast<int>(o->size()), SQLITE_TRANSIENT);
    } else if (auto* b = std::get_if<std::span<const std::uint8_t>>(&v)) {
      // A zero-length blob, not NULL, for an empty value.
      sqlite3_bind_blob(st_, i, b->empty() ? "" : static_cast<const void*>(b->data()), static_cast<int>(b->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }

  bool Null(int i) const override { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::int64_t Int(int i) const override { return sqlite3_column_int64(st_, i); }
  std::string Text(int i) const override {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  Bytes Blob(int i) const override {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
    return p != nullptr ? Bytes(p, p + sqlite3_column_bytes(st_, i)) : Bytes();
  }

  Conn& c_;
  sqlite3_stmt* st_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, SqliteOptions options) : path_(std::move(path)), options_(options) {}

  Result<std::unique_ptr<Conn>> Connect() {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      Error e = Error::Of(StorageError{"open " + path_ + ": " + (db ? sqlite3_errmsg(db) : "out of memory")});
      sqlite3_close_v2(db);
      return Fail(e);
    }
    auto c = std::make_unique<Conn>(db);
    sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout.count()));
    sqlite3_extended_result_codes(db, 1);
    // FULL: a commit is on disk before the answer goes out, so an issued
    // serial or a decision survives even a power cut.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON",
                               "PRAGMA trusted_schema = OFF"}) {
      ZEL_TRY_WRAP(c->Exec(pragma), "open " + path_);
    }
    return c;
  }

  Result<void> Migrate() {
    ZEL_TRY_ASSIGN(auto c, Connect());
    auto ok = Transact(*c, "BEGIN IMMEDIATE", [&](Tx&) -> Result<void> {
      SqliteDriver db(*c);
      std::int64_t version = 0;
      auto read = db.Run("PRAGMA user_version", {}, [&](const Cells& row) -> Result<void> {
        version = row.Int(0);
        return {};
      });
      if (!read) return Fail(read.error());
      if (version > SchemaVersion()) {
        return Fail(Error::Of(StorageError{Sprintf("database schema version %lld is newer than this program's (%d)",
                                                   static_cast<long long>(version), SchemaVersion())}));
      }
      if (version == SchemaVersion()) return {};
      ZEL_TRY(MigrateFrom(db, kDialect, static_cast<int>(version)));
      // PRAGMA takes no bound parameters; the value is our own constant.
      return db.Script(Sprintf("PRAGMA user_version = %d", SchemaVersion()));
    });
    ZEL_TRY(ok);
    Release(std::move(c));
    return {};
  }

  Result<void> Write(const Work& work) override { return Run("BEGIN IMMEDIATE", work); }
  Result<void> Read(const Work& work) override { return Run("BEGIN DEFERRED", work); }
  // One Gateway writes a file, so its own writes are every change there is
  // but the admin commands' (processes of their own, unheard here).
  Subscription OnRequestChanged(RequestChanged tell) override { return notices_.Subscribe(std::move(tell)); }

 private:
  Result<void> Run(const char* begin, const Work& work) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!c) {
      ZEL_TRY_ASSIGN(auto made, Connect());
      c = std::move(made);
    }
    auto r = Transact(*c, begin, work);
    Release(std::move(c));
    return r;
  }

  Result<void> Transact(Conn& c, const char* begin, const Work& work) {
    ZEL_TRY_WRAP(c.Exec(begin), "begin transaction");
    SqliteDriver db(c);
    SqlTx tx(db, *statements_);
    auto r = work(tx);
    if (!r) {
      IgnoreError(c.Exec("ROLLBACK"), kRollbackFailure);
      return r;
    }
    if (auto ok = c.Exec("COMMIT"); !ok) {
      IgnoreError(c.Exec("ROLLBACK"), kRollbackFailure);
      return Fail(ok.error().Wrap("commit"));
    }
    for (const std::string& id : tx.Changed()) notices_.Tell(id);
    return {};
  }

  // A connection still inside a transaction (its rollback failed) is closed,
  // which ends the transaction, rather than handed to the next work.
  void Release(std::unique_ptr<Conn> c) {
    if (sqlite3_get_autocommit(c->db()) == 0) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < 16) idle_.push_back(std::move(c));
  }

  std::string path_;
  SqliteOptions options_;
  std::shared_ptr<const Statements> statements_ = MakeStatements(kDialect);
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  RequestNotices notices_;
};

}  // namespace

int SqliteSchemaVersion() { return SchemaVersion(); }

Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path, const SqliteOptions& options) {
  // The file is made here, owner-only, before SQLite sees it: SQLite would
  // create it with the umask's mode, and its -wal and -shm files copy the
  // main file's mode.
  int flags = O_RDWR | O_CLOEXEC | (options.must_exist ? 0 : O_CREAT);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.Valid()) return Fail(SysError("open database", path, errno));
  fd.Reset();
  auto store = std::make_unique<SqliteStore>(path, options);
  ZEL_TRY_WRAP(store->Migrate(), "open database " + path);
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace zel::server::store
