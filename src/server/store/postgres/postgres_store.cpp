#include "server/store/postgres/postgres_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "server/store/postgres/conn.h"
#include "server/store/postgres/listener.h"
#include "server/store/sql_tx.h"

namespace zel::server::store {
namespace {

using pg::Conn;
using pg::Params;
using pg::PgError;
using pg::Row;
using pg::Trimmed;

// After a failure the rollback only tidies up: the failure being returned is
// what the caller needs, and a connection the rollback left in a transaction
// is not pooled (see release).
constexpr std::string_view kRollbackFailure = "the work's own failure is returned; the connection is not reused";

// Advisory lock keys ("zel-writ", "zel-migr"). Every write transaction
// holds the first in shared mode, so writers do not wait for each other; the
// fence takes it exclusively. The second is for the schema migration.
constexpr std::int64_t kWriteLock = 0x7a656c2d77726974;
constexpr std::int64_t kMigrateLock = 0x7a656c2d6d696772;
#define ZEL_WRITE_LOCK "8819574387808299380"
static_assert(kWriteLock == 8819574387808299380);

// How far past the statement timeout a transaction may run before the
// client gives up on a server that stopped answering at all.
constexpr std::chrono::milliseconds kPastStatementTimeout{1000};

// PostgreSQL's words. Text that is ordered or compared uses the "C"
// collation, so order is by bytes whatever the database's locale, as in the
// embedded engine. Instances listening on pg::kRequestChannel hear a
// request's ID when its change commits.
constexpr Dialect kDialect{
    .placeholder = '$',
    .blob = "BYTEA",
    .integer = "BIGINT",
    .key_text = "TEXT COLLATE \"C\"",
    .assigned_id = "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
    .key_ordered = "",
    .position = "strpos",
    .skip_locked = " FOR UPDATE SKIP LOCKED",
    .lock_row = " FOR UPDATE",
    .share_row = " FOR SHARE",
    .fence = "SELECT pg_advisory_xact_lock(" ZEL_WRITE_LOCK ")",
    .notify_open = "WITH changed AS (",
    .notify_close = " RETURNING id) SELECT pg_notify('zel_requests', id) FROM changed",
};
static_assert(kDialect.notify_close.find(std::string_view("'zel_requests'")) != std::string_view::npos &&
              pg::kRequestChannel == "zel_requests");

// SQLSTATEs after which the whole transaction may simply run again.
bool Retryable(std::string_view state) { return state == "40001" || state == "40P01"; }

// Runs statements on one connection inside its open transaction.
class PostgresDriver final : public Driver {
 public:
  explicit PostgresDriver(Conn& c) : c_(c) {}

  Result<std::int64_t> Run(const std::string& sql, std::span<const Value> params, const Sink& row) override {
    ZEL_TRY_ASSIGN(auto res, c_.Run(sql, Params(params)));
    if (row) {
      const int n = PQntuples(res.get());
      for (int i = 0; i < n; ++i) {
        ZEL_TRY(row(Row(res.get(), i)));
      }
    }
    // Rows changed, or for a query rows returned.
    return std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
  }

  Result<void> Script(const std::string& sql) override {
    auto res = c_.Exec(sql.c_str());
    if (!res) return Fail(res.error());
    return {};
  }

 private:
  Conn& c_;
};

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(PostgresOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<Conn>> Connect(Conn::Clock::time_point deadline) {
    return pg::Connect(options_, deadline, "zel-gateway");
  }

  Result<void> Migrate() {
    ZEL_TRY_ASSIGN(auto c, Connect(Conn::Clock::now() + options_.connect_timeout + options_.statement_timeout));
    Conn& conn = *c;
    // One instance migrates at a time; the others then find the work done.
    // Migrating a large table may take long, and so may waiting for the
    // instance that does: no time limit on either.
    conn.SetDeadline(Conn::Clock::now() + std::chrono::hours(1));
    auto begin = conn.Exec(Sprintf("BEGIN; SET LOCAL statement_timeout = 0; SET LOCAL lock_timeout = 0; "
                                   "SELECT pg_advisory_xact_lock(%lld); "
                                   "CREATE TABLE IF NOT EXISTS zel_schema (version INTEGER NOT NULL)",
                                   static_cast<long long>(kMigrateLock))
                               .c_str());
    if (!begin) return Fail(begin.error().Wrap("migrate schema"));
    auto ok = [&]() -> Result<void> {
      ZEL_TRY_ASSIGN(auto row, conn.Run("SELECT version FROM zel_schema", Params()));
      int version = 0;
      if (PQntuples(row.get()) > 0) {
        version = static_cast<int>(Row(row.get(), 0).Int(0));
      } else if (auto ins = conn.Exec("INSERT INTO zel_schema VALUES (0)"); !ins) {
        return Fail(ins.error());
      }
      if (version > SchemaVersion()) {
        return Fail(Error::Of(StorageError{
            Sprintf("database schema version %d is newer than this program's (%d)", version, SchemaVersion())}));
      }
      if (version == SchemaVersion()) return {};
      PostgresDriver db(conn);
      ZEL_TRY(MigrateFrom(db, kDialect, version));
      const Value to[] = {std::int64_t{SchemaVersion()}};
      if (auto r = db.Run("UPDATE zel_schema SET version = $1", to, {}); !r) return Fail(r.error());
      return {};
    }();
    if (!ok) {
      IgnoreError(conn.Exec("ROLLBACK"), "the connection is closed on return, which ends the transaction too");
      return ok;
    }
    if (auto r = conn.Exec("COMMIT"); !r) return Fail(r.error().Wrap("migrate schema"));
    release(std::move(c));
    return {};
  }

  Result<void> Write(const Work& work) override { return run(begin_write_.c_str(), work); }
  // Repeatable read gives all queries of one work the same snapshot, so an approver and the groups
  // read after it fit together. Readers take no advisory lock and so do not wait for writers, and
  // the server refuses any write.
  Result<void> Read(const Work& work) override { return run("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", work); }

  // The listener starts with the first subscriber: the admin commands,
  // which subscribe to nothing, run without its thread and connection.
  Subscription OnRequestChanged(RequestChanged tell) override {
    Subscription s = notices_.Subscribe(std::move(tell));
    std::call_once(listening_, [this] { listener_ = std::make_unique<pg::ChangeListener>(options_, notices_); });
    return s;
  }

  // A live client ends its transaction by the deadline (statement timeout
  // and a second); one whose process stopped is ended by the server once
  // idle for the idle timeout set in Connect, after a last statement that
  // may itself run a statement timeout. Ids come from a sequence in the
  // order they are handed out, not committed.
  std::chrono::nanoseconds TransactionBound() const override {
    const auto ms = options_.statement_timeout;
    return (ms + kPastStatementTimeout) + ms + (2 * ms + std::chrono::milliseconds(1000));
  }

 private:
  // The client-side bound on a whole transaction sits a little past the
  // server's statement timeout, which should fire first and leave the
  // connection usable; it ends the wait for a server that stopped answering.
  Result<void> run(const char* begin, const Work& work) {
    const auto deadline = Conn::Clock::now() + options_.statement_timeout + kPastStatementTimeout;
    for (int attempt = 0;; ++attempt) {
      bool pooled = false;
      ZEL_TRY_ASSIGN(auto c, acquire(pooled, deadline));
      Conn& conn = *c;
      conn.SetDeadline(deadline);
      if (auto ok = conn.Exec(begin); !ok) {
        // An idle connection found dead (the database restarted): the work
        // has not run, so try once more on a new connection.
        if (conn.Broken() && pooled) {
          dropIdle();
          continue;
        }
        if (!conn.Broken()) IgnoreError(conn.Exec("ROLLBACK"), kRollbackFailure);
        release(std::move(c));
        return Fail(ok.error().Wrap("begin transaction"));
      }
      PostgresDriver db(conn);
      SqlTx tx(db, *statements_, begin == begin_write_.c_str());
      auto r = work(tx);
      if (r) {
        if (auto ok = conn.Exec("COMMIT"); !ok) r = Fail(ok.error().Wrap("commit"));
        // Heard by the listener too, a moment later: this process's own
        // subscribers need not wait for the round trip.
        if (r) {
          for (const std::string& id : tx.Changed()) notices_.Tell(id);
        }
      } else if (!conn.Broken()) {
        IgnoreError(conn.Exec("ROLLBACK"), kRollbackFailure);
      }
      // A serialisation failure or a deadlock left nothing behind: run again.
      const bool again = !r && Retryable(conn.State()) && attempt < 3;
      release(std::move(c));
      if (!again) return r;
    }
  }

  Result<std::unique_ptr<Conn>> acquire(bool& pooled, Conn::Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        pooled = true;
        return c;
      }
    }
    pooled = false;
    return Connect(deadline);
  }

  // A connection still inside a transaction (its rollback failed) is closed,
  // which ends the transaction, rather than handed to the next work.
  void release(std::unique_ptr<Conn> c) {
    if (c->Broken() || !c->Idle()) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.idle_connections) idle_.push_back(std::move(c));
  }

  // One dead connection means the others from before are dead too.
  void dropIdle() {
    // Declared before the lock and so destroyed after it: the connections are closed once the
    // mutex is free again.
    std::vector<std::unique_ptr<Conn>> old;
    std::lock_guard lock(mu_);
    old.swap(idle_);
  }

  PostgresOptions options_;
  std::shared_ptr<const Statements> statements_ = MakeStatements(kDialect);
  const std::string begin_write_ =
      "BEGIN ISOLATION LEVEL READ COMMITTED; SELECT pg_advisory_xact_lock_shared(" ZEL_WRITE_LOCK ")";
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  RequestNotices notices_;
  std::once_flag listening_;
  std::unique_ptr<pg::ChangeListener> listener_;  // after notices_, which it tells
};

}  // namespace

int PostgresSchemaVersion() { return SchemaVersion(); }

Result<std::unique_ptr<Store>> OpenPostgres(const PostgresOptions& options) {
  // Check the string before connecting; its text is never repeated (it may
  // hold a password).
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.conninfo.c_str(), &err);
  if (parsed == nullptr) {
    // libpq's reason, without the part it quotes from the string.
    std::string why = err != nullptr ? Trimmed(err) : "out of memory";
    why = Trimmed(why.substr(0, why.find('"')).c_str());
    PQfreemem(err);
    return Fail(PgError("invalid connection string: " + why));
  }
  PQconninfoFree(parsed);
  auto store = std::make_unique<PostgresStore>(options);
  ZEL_TRY_WRAP(store->Migrate(), "open database");
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace zel::server::store
