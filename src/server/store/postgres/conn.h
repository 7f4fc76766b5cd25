#pragma once
// One libpq connection used without blocking past a deadline, what its
// statements are sent with and read from, and how a connection is made: the
// pieces the store's pool and its change listener share.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "server/store/columns.h"
#include "server/store/postgres/postgres_store.h"

namespace zel::server::store::pg {

// A StorageError saying "PostgreSQL: " and `text`.
Error PgError(std::string text);
// libpq's message without its trailing newline and spaces.
std::string Trimmed(const char* text);

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// Parameters of one statement, all sent in binary. A NULL's type is the
// server's to infer from where it stands.
class Params {
 public:
  Params() = default;
  explicit Params(std::span<const Value> values);

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  // Pointers into this object: valid while it lives and is not changed.
  void Arrays(std::vector<const char*>& values, std::vector<int>& lengths, std::vector<int>& formats) const;

 private:
  void add(Oid type, std::string value);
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
  Bytes Blob(int i) const override;
  std::int64_t Int(int i) const override;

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

  PGconn* raw() const { return pg_; }
  // When to stop waiting for answers (see await).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // A descriptor that, once readable, ends every wait at once as a failure
  // (the connection is then broken); -1: none.
  void SetStop(int fd) { stop_ = fd; }

  // Completes the connection without blocking past the deadline (libpq's
  // own connect_timeout counts whole seconds, two at least).
  Result<void> Finish();
  // True once the connection can no longer be used.
  bool Broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  // True when no transaction is open (none begun, or it ended).
  bool Idle() const { return PQtransactionStatus(pg_) == PQTRANS_IDLE; }
  // The SQLSTATE of the last failure, empty when there was none.
  const std::string& State() const { return state_; }

  // Runs text of our own (no parameters; may hold several statements).
  Result<ResultPtr> Exec(const char* sql);
  // Runs a statement with parameters, prepared on first use on this
  // connection; results come back in binary.
  Result<ResultPtr> Run(const std::string& sql, const Params& p);

  // Marks the connection broken and returns libpq's reason.
  Error Lost();

 private:
  Result<void> wait(short events);
  Result<ResultPtr> await();

  PGconn* pg_;
  Clock::time_point deadline_ = Clock::now();
  int stop_ = -1;
  bool broken_ = false;
  std::string state_;
  std::unordered_map<std::string, std::string> names_;  // statement names by text
};

// A new connection, made and set up before `deadline` (and within the
// connect timeout), named `application_name` on the server, waits ended
// early by `stop` (see Conn::SetStop).
Result<std::unique_ptr<Conn>> Connect(const PostgresOptions& options, Conn::Clock::time_point deadline,
                                      const char* application_name, int stop = -1);

}  // namespace zel::server::store::pg
