#include "server/store/postgres/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "server/store/sql_tx.h"

namespace zel::server::store {
namespace {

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
// embedded engine. Instances that LISTEN on "zel_request" hear a request's
// ID when its change commits.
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
    .notify_close = " RETURNING id) SELECT pg_notify('zel_request', id) FROM changed",
};

// Type OIDs of the parameters we send (from the server's catalogue; fixed).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// SQLSTATEs after which the whole transaction may simply run again.
bool Retryable(std::string_view state) { return state == "40001" || state == "40P01"; }

Error PgError(std::string text) { return Error::Of(StorageError{"PostgreSQL: " + std::move(text)}); }

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// Parameters of one statement, all sent in binary. A NULL's type is the
// server's to infer from where it stands.
class Params {
 public:
  Params() = default;
  explicit Params(std::span<const Value> values) {
    for (const Value& v : values) {
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        std::string be(8, '\0');
        auto u = static_cast<std::uint64_t>(*n);
        for (int i = 7; i >= 0; --i, u >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
        add(kInt8Oid, std::move(be));
      } else if (auto* s = std::get_if<std::string_view>(&v)) {
        add(kTextOid, std::string(*s));
      } else if (auto* o = std::get_if<std::string>(&v)) {
        add(kTextOid, *o);
      } else if (auto* b = std::get_if<std::span<const std::uint8_t>>(&v)) {
        add(kByteaOid, std::string(b->begin(), b->end()));
      } else {
        add(0, std::string());
        null_.back() = true;
      }
    }
  }

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  // Pointers into this object: valid while it lives and is not changed.
  void Arrays(std::vector<const char*>& values, std::vector<int>& lengths, std::vector<int>& formats) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values.push_back(null_[i] ? nullptr : values_[i].c_str());
      lengths.push_back(static_cast<int>(values_[i].size()));
      formats.push_back(1);
    }
  }

 private:
  void add(Oid type, std::string value) {
    types_.push_back(type);
    values_.push_back(std::move(value));
    null_.push_back(false);
  }
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> null_;
};

// One row of a binary result.
class Row final : public Cells {
 public:
  Row(const PGresult* r, int row) : r_(r), row_(row) {}
  bool Null(int i) const override { return PQgetisnull(r_, row_, i) != 0; }
  std::string Text(int i) const override { return std::string(data(i), len(i)); }
  Bytes Blob(int i) const override {
    auto p = reinterpret_cast<const std::uint8_t*>(data(i));
    return Bytes(p, p + len(i));
  }
  std::int64_t Int(int i) const override {
    std::uint64_t u = 0;
    const char* p = data(i);
    for (std::size_t k = 0; k < len(i); ++k) u = (u << 8) | static_cast<std::uint8_t>(p[k]);
    // A four-byte integer is sign-extended.
    if (len(i) == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    return static_cast<std::int64_t>(u);
  }

 private:
  const char* data(int i) const { return PQgetvalue(r_, row_, i); }
  std::size_t len(int i) const { return static_cast<std::size_t>(PQgetlength(r_, row_, i)); }
  const PGresult* r_;
  int row_;
};

// One connection with its prepared statements. Used by one thread at a time.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Conn(PGconn* pg) : pg_(pg) {}
  ~Conn() { PQfinish(pg_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // When to stop waiting for answers (see await).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Completes the connection without blocking past the deadline (libpq's
  // own connect_timeout counts whole seconds, two at least).
  Result<void> Finish() {
    for (;;) {
      const PostgresPollingStatusType st = PQconnectPoll(pg_);
      if (st == PGRES_POLLING_OK) return {};
      if (st == PGRES_POLLING_FAILED) return Fail(lost());
      if (auto ok = wait(st == PGRES_POLLING_READING ? POLLIN : POLLOUT); !ok) return ok;
    }
  }
  // True once the connection can no longer be used.
  bool Broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  // True when no transaction is open (none begun, or it ended).
  bool Idle() const { return PQtransactionStatus(pg_) == PQTRANS_IDLE; }
  // The SQLSTATE of the last failure, empty when there was none.
  const std::string& State() const { return state_; }

  // Runs text of our own (no parameters; may hold several statements).
  Result<ResultPtr> Exec(const char* sql) {
    if (broken_) return Fail(PgError("connection lost"));
    if (PQsendQuery(pg_, sql) == 0) return Fail(lost());
    return await();
  }

  // Runs a statement with parameters, prepared on first use on this
  // connection; results come back in binary.
  Result<ResultPtr> Run(const std::string& sql, const Params& p) {
    if (broken_) return Fail(PgError("connection lost"));
    auto it = names_.find(sql);
    if (it == names_.end()) {
      std::string name = "s" + std::to_string(names_.size());
      if (PQsendPrepare(pg_, name.c_str(), sql.c_str(), p.Count(), p.Types()) == 0) return Fail(lost());
      if (auto ok = await(); !ok) return Fail(ok.error());
      it = names_.emplace(sql, std::move(name)).first;
    }
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    p.Arrays(values, lengths, formats);
    if (PQsendQueryPrepared(pg_, it->second.c_str(), p.Count(), values.data(), lengths.data(), formats.data(), 1) ==
        0) {
      return Fail(lost());
    }
    return await();
  }

 private:
  Error lost() {
    broken_ = true;
    return PgError(Trimmed(PQerrorMessage(pg_)));
  }

  // Waits until the socket is ready for `events`, no later than the
  // deadline. A connection that missed it is broken: its server may still be
  // working on what was sent, and nothing more is sent on it.
  Result<void> wait(short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        broken_ = true;
        return Fail(PgError("the database did not answer in time"));
      }
      pollfd pfd{PQsocket(pg_), events, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (n < 0 && errno != EINTR) return Fail(lost());
      if (n > 0) return {};
    }
  }

  // Waits for every result of the query sent, no later than the deadline:
  // the server cancels a slow statement itself, this catches a server that
  // stopped answering at all. Returns the last result, or the first error.
  Result<ResultPtr> await() {
    state_.clear();
    ResultPtr last, failed;
    // The query may still sit in libpq's buffer (a full socket).
    for (;;) {
      const int f = PQflush(pg_);
      if (f == 0) break;
      if (f < 0) return Fail(lost());
      if (auto ok = wait(POLLIN | POLLOUT); !ok) return Fail(ok.error());
      if (PQconsumeInput(pg_) == 0) return Fail(lost());
    }
    for (;;) {
      while (PQisBusy(pg_) != 0) {
        if (auto ok = wait(POLLIN); !ok) return Fail(ok.error());
        if (PQconsumeInput(pg_) == 0) return Fail(lost());
      }
      ResultPtr r(PQgetResult(pg_));
      if (!r) break;
      auto status = PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(r);
      } else if (!failed) {
        failed = std::move(r);
      }
    }
    if (failed) {
      const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
      state_ = state != nullptr ? state : "";
      // The primary message only: the detail may quote the row's values.
      const char* primary = PQresultErrorField(failed.get(), PG_DIAG_MESSAGE_PRIMARY);
      std::string text = primary != nullptr ? primary : Trimmed(PQresultErrorMessage(failed.get()));
      if (state_.starts_with("23")) return Fail(Error::Fixed(ErrConflict).Wrap(text));
      return Fail(PgError(text));
    }
    if (!last) return Fail(lost());
    return last;
  }

  PGconn* pg_;
  Clock::time_point deadline_ = Clock::now();
  bool broken_ = false;
  std::string state_;
  std::unordered_map<std::string, std::string> names_;  // statement names by text
};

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

  // A new connection, made and set up before `deadline` (and within the
  // connect timeout).
  Result<std::unique_ptr<Conn>> Connect(Conn::Clock::time_point deadline) {
    const std::string timeout = std::to_string(options_.connect_timeout.count());
    // Ours first: what the connection string says wins. The keepalives
    // notice a peer that vanished while the connection sat in the pool.
    const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "application_name", "dbname",          nullptr};
    const char* values[] = {timeout.c_str(), "1", "30", "10", "3", "zel-gateway", options_.conninfo.c_str(), nullptr};
    PGconn* pg = PQconnectStartParams(keys, values, 1);
    if (pg == nullptr) return Fail(PgError("out of memory"));
    auto c = std::make_unique<Conn>(pg);
    c->SetDeadline(std::min(deadline, Conn::Clock::now() + options_.connect_timeout));
    // libpq's message names the server and the user, never the password.
    if (PQstatus(pg) == CONNECTION_BAD) return Fail(PgError("connect: " + Trimmed(PQerrorMessage(pg))));
    if (auto ok = c->Finish(); !ok) return Fail(ok.error().Wrap("connect"));
    if (PQsetnonblocking(pg, 1) != 0) return Fail(PgError("connect: " + Trimmed(PQerrorMessage(pg))));
    c->SetDeadline(deadline);
    // The server's notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
    const long long ms = options_.statement_timeout.count();
    // A session stuck inside a transaction (its process stopped) would hold
    // its rows' locks: the server ends it.
    const std::string settings = Sprintf(
        "SET statement_timeout = %lld; SET lock_timeout = %lld; SET idle_in_transaction_session_timeout = %lld; "
        "SET client_encoding = 'UTF8'",
        ms, ms, 2 * ms + 1000);
    if (auto ok = c->Exec(settings.c_str()); !ok) return Fail(ok.error().Wrap("connect"));
    return c;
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
  Result<void> Read(const Work& work) override { return run("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", work); }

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
