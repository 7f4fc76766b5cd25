/*
 * Keeps the store's data in PostgreSQL through libpq. OpenPostgres checks the connection string
 * and brings the schema up to date; after that Write and Read each borrow a connection, open a
 * transaction, hand the caller's work a PostgresTx, and commit, or roll back when the work fails.
 * PostgresTx turns operations into SQL, with Params encoding the values and Row decoding the
 * binary results, while Conn prepares statements, bounds the wait for an answer and notes when it
 * is broken. Write transactions queue on one advisory lock, so they run one after another even
 * across server instances.
 */
#include "server/store/postgres/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "server/store/rows.h"

namespace zel::server::store {
namespace {

// Advisory lock keys ("zel-writ", "zel-migr"): one for every write
// transaction, one for the schema migration at start.
constexpr std::int64_t kWriteLock = 0x7a656c2d77726974;
// The server knows advisory locks only by number, so every instance on a database must use the
// same keys: changing one would let old and new instances run side by side unaware of each other.
// The two differ, so a migration does not take the write lock.
constexpr std::int64_t kMigrateLock = 0x7a656c2d6d696772;

// Each entry moves the schema one version up. Never edit an entry once it
// has shipped: add another. Text that is ordered or compared (IDs, names)
// uses the "C" collation, so order is by bytes whatever the database's
// locale, as in the embedded engine. Times are nanoseconds since the epoch,
// NULL for none.
constexpr const char* kMigrations[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE devices (
  id              TEXT COLLATE "C" PRIMARY KEY,
  public_key      BYTEA NOT NULL,
  key_type        TEXT NOT NULL,
  key_source      TEXT NOT NULL,
  fallback_reason TEXT NOT NULL,
  name            TEXT NOT NULL,
  hostname        TEXT NOT NULL,
  os_type         TEXT NOT NULL,
  os_version      TEXT NOT NULL,
  status          TEXT NOT NULL,
  code            TEXT COLLATE "C" NOT NULL,
  code_expires    BIGINT,
  enrolled_at     BIGINT,
  decided_at      BIGINT,
  decided_by      TEXT NOT NULL,
  address         TEXT NOT NULL
);
CREATE INDEX devices_by_code ON devices(code) WHERE code <> '';

CREATE TABLE requests (
  id           TEXT COLLATE "C" PRIMARY KEY,
  device_id    TEXT COLLATE "C" NOT NULL REFERENCES devices(id),
  target_user  TEXT NOT NULL,
  target_host  TEXT NOT NULL,
  public_key   BYTEA NOT NULL,
  status       TEXT NOT NULL,
  message      TEXT NOT NULL,
  created_at   BIGINT,
  expires_at   BIGINT,
  decided_at   BIGINT,
  decided_by   TEXT NOT NULL,
  address      TEXT NOT NULL,
  version      BIGINT NOT NULL,
  serial       BIGINT NOT NULL,
  certificate  BYTEA NOT NULL,
  valid_after  BIGINT,
  valid_before BIGINT
);
CREATE INDEX requests_pending ON requests(expires_at) WHERE status = 'pending';
CREATE INDEX requests_by_created ON requests(created_at);

CREATE TABLE certificates (
  serial       BIGINT PRIMARY KEY,
  request_id   TEXT COLLATE "C" NOT NULL UNIQUE REFERENCES requests(id),
  principal    TEXT NOT NULL,
  valid_after  BIGINT,
  valid_before BIGINT,
  issued_at    BIGINT
);

CREATE TABLE counters (name TEXT COLLATE "C" PRIMARY KEY, value BIGINT NOT NULL);
INSERT INTO counters VALUES ('certificate_serial', 0);

CREATE TABLE seen_keys (digest BYTEA PRIMARY KEY, seen_at BIGINT);

CREATE TABLE servers (name TEXT COLLATE "C" PRIMARY KEY, ports TEXT NOT NULL);

CREATE TABLE audit (
  id      BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  at      BIGINT NOT NULL,
  action  TEXT NOT NULL,
  actor   TEXT NOT NULL,
  address TEXT NOT NULL,
  subject TEXT NOT NULL,
  details TEXT NOT NULL
);
CREATE INDEX audit_by_at ON audit(at);
)sql",
    // 2: approvers, their groups and their web sessions.
    R"sql(
CREATE TABLE approvers (
  name           TEXT COLLATE "C" PRIMARY KEY,
  password_hash  TEXT NOT NULL,
  totp_sealed    BYTEA NOT NULL,
  totp_last_step BIGINT NOT NULL,
  created_at     BIGINT
);
CREATE TABLE approver_groups (
  approver TEXT COLLATE "C" NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  grp      TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (approver, grp)
);
CREATE INDEX approver_groups_by_group ON approver_groups(grp);
CREATE TABLE web_sessions (
  id         TEXT COLLATE "C" PRIMARY KEY,
  approver   TEXT COLLATE "C" NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  address    TEXT NOT NULL,
  created_at BIGINT,
  last_seen  BIGINT
);
CREATE INDEX web_sessions_by_approver ON web_sessions(approver);
)sql",
    // 3: approval policies: a device's owner, the rule a request came under
    // with its approvals and escalation, the requester's reason.
    R"sql(
ALTER TABLE devices ADD COLUMN owner TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN rule TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN approvals_needed BIGINT NOT NULL DEFAULT 1;
ALTER TABLE requests ADD COLUMN approvals BIGINT NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN approver_groups TEXT NOT NULL DEFAULT '[]';
ALTER TABLE requests ADD COLUMN escalate_to TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN escalate_at BIGINT;
ALTER TABLE requests ADD COLUMN escalated_at BIGINT;
ALTER TABLE requests ADD COLUMN validity_seconds BIGINT NOT NULL DEFAULT 0;
CREATE INDEX requests_escalating ON requests(escalate_at) WHERE status = 'pending' AND escalate_at IS NOT NULL;

CREATE TABLE approvals (
  request_id TEXT COLLATE "C" NOT NULL REFERENCES requests(id),
  approver   TEXT COLLATE "C" NOT NULL,
  at         BIGINT NOT NULL,
  PRIMARY KEY (request_id, approver)
);
)sql",
    // 4: notices the admin commands leave for a running server to send.
    R"sql(
CREATE TABLE outgoing (
  id      BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  body    TEXT NOT NULL,
  at      BIGINT
);
)sql",
};
// Counted from the array, so adding an entry raises the version by itself; with the four entries
// above it is 4.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Type OIDs of the parameters we send (from the server's catalogue; fixed).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// SQLSTATEs after which the whole transaction may simply run again.
bool Retryable(std::string_view state) { return state == "40001" || state == "40P01"; }

Error PgError(std::string text) { return Error::Of(StorageError{"PostgreSQL: " + std::move(text)}); }

// libpq ends its messages with a newline, which would break up a log line or a wrapped error. Null
// gives an empty string.
std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// Parameters of one statement, all sent in binary.
class Params {
 public:
  // Each value is copied into this object, so the caller's data need not outlive the call. The
  // order of the Bind calls is the numbering: the first is $1.
  Params& Bind(std::string_view s) { return add(kTextOid, std::string(s)); }
  Params& Bind(const char* s) { return Bind(std::string_view(s)); }
  Params& Bind(const std::string& s) { return Bind(std::string_view(s)); }
  // A std::string serves as a plain byte buffer here. Zero bytes survive, because Arrays passes
  // the length along.
  Params& Bind(std::span<const std::uint8_t> b) { return add(kByteaOid, std::string(b.begin(), b.end())); }
  Params& Bind(const Bytes& b) { return Bind(std::span<const std::uint8_t>(b)); }
  Params& Bind(std::int64_t v) {
    std::string be(8, '\0');
    auto u = static_cast<std::uint64_t>(v);
    // Binary int8 is eight bytes, highest first, whatever the machine's own order. The loop fills
    // from the end: 258 ends in the bytes 1 and 2 after six zeros, and -1 becomes eight bytes of
    // 0xff.
    for (int i = 7; i >= 0; --i, u >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    return add(kInt8Oid, std::move(be));
  }
  // The zero time is NULL.
  Params& Bind(const Time& t) {
    if (!t.IsZero()) return Bind(t.UnixNano());
    // A NULL still carries the int8 type: a statement is prepared with the types of its first
    // call, and later calls may bring a real time in the same place.
    types_.push_back(kInt8Oid);
    values_.emplace_back();
    null_.push_back(true);
    return *this;
  }

  int Count() const { return static_cast<int>(values_.size()); }
  const Oid* Types() const { return types_.data(); }
  // Pointers into this object: valid while it lives and is not changed.
  void Arrays(std::vector<const char*>& values, std::vector<int>& lengths, std::vector<int>& formats) const {
    // The three lists grow together, one entry per parameter. A null pointer is what tells libpq
    // to send NULL, so an empty string, whose pointer is not null, stays an empty string. Format 1
    // means binary.
    for (std::size_t i = 0; i < values_.size(); ++i) {
      values.push_back(null_[i] ? nullptr : values_[i].c_str());
      lengths.push_back(static_cast<int>(values_[i].size()));
      formats.push_back(1);
    }
  }

 private:
  Params& add(Oid type, std::string value) {
    types_.push_back(type);
    values_.push_back(std::move(value));
    null_.push_back(false);
    return *this;
  }
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> null_;
};

// One row of a binary result.
class Row {
 public:
  // Only borrows the result, so a Row must not outlive the ResultPtr it was made from. Text and
  // Blob return copies, which may.
  Row(const PGresult* r, int row) : r_(r), row_(row) {}
  // Read by length, not up to a zero byte. libpq gives a NULL column as an empty value, so it
  // reads as an empty string.
  std::string Text(int i) const { return std::string(data(i), len(i)); }
  Bytes Blob(int i) const {
    auto p = reinterpret_cast<const std::uint8_t*>(data(i));
    return Bytes(p, p + len(i));
  }
  // Takes the width from the column, since the schema has both BIGINT (8 bytes) and INTEGER (4
  // bytes, the version in zel_schema). Needs a binary result, as Conn::Run returns; digits in text
  // form would be read as raw bytes.
  std::int64_t Int(int i) const {
    std::uint64_t u = 0;
    const char* p = data(i);
    for (std::size_t k = 0; k < len(i); ++k) u = (u << 8) | static_cast<std::uint8_t>(p[k]);
    // A four-byte integer is sign-extended.
    if (len(i) == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    return static_cast<std::int64_t>(u);
  }
  Time TimeAt(int i) const {
    // The reverse of Bind for times: NULL comes back as the zero time. Otherwise 1,500,000,000 is
    // split into 1 second and 500,000,000 nanoseconds.
    if (PQgetisnull(r_, row_, i)) return Time();
    std::int64_t ns = Int(i);
    return Time::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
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
  // Takes ownership of the connection, and the destructor closes it. Closing also makes the server
  // end a transaction left open and free its locks.
  Conn(PGconn* pg, std::chrono::milliseconds wait) : pg_(pg), wait_(wait) {}
  ~Conn() { PQfinish(pg_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // How long to wait for an answer (see await).
  void SetWait(std::chrono::milliseconds wait) { wait_ = wait; }
  // True once the connection can no longer be used.
  bool Broken() const { return broken_ || PQstatus(pg_) != CONNECTION_OK; }
  // The SQLSTATE of the last failure, empty when there was none.
  const std::string& State() const { return state_; }

  // Runs text of our own (no parameters; may hold several statements).
  Result<ResultPtr> Exec(const char* sql) {
    // The simple query protocol is used because it accepts several statements in one text, which a
    // prepared statement does not. Its results come as text, so they must not be read through Row.
    if (PQsendQuery(pg_, sql) == 0) return Fail(lost());
    return await();
  }

  // Runs a statement with parameters, prepared on first use on this
  // connection; results come back in binary.
  Result<ResultPtr> Run(const char* sql, const Params& p) {
    // The lookup compares pointers, not text, so sql must be a string literal or otherwise live
    // unchanged as long as the connection. A temporary's address could be used again for other
    // text and run the wrong statement.
    auto it = names_.find(sql);
    if (it == names_.end()) {
      // Names count up as s0, s1 and so on. Entries are never removed from the map, so a name is
      // not given twice on a connection.
      std::string name = "s" + std::to_string(names_.size());
      if (PQsendPrepare(pg_, name.c_str(), sql, p.Count(), p.Types()) == 0) return Fail(lost());
      if (auto ok = await(); !ok) return Fail(ok.error());
      // Recorded only after the server accepted it, so a statement that failed to prepare is
      // prepared again at the next call. Prepared statements belong to the session and outlast a
      // rollback, so the map stays true after one.
      it = names_.emplace(sql, std::move(name)).first;
    }
    // These hold pointers into p, which the caller keeps alive through the send.
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    p.Arrays(values, lengths, formats);
    // The final 1 asks for binary results, the form that Row decodes.
    if (PQsendQueryPrepared(pg_, it->second.c_str(), p.Count(), values.data(), lengths.data(), formats.data(), 1) ==
        0) {
      return Fail(lost());
    }
    return await();
  }

 private:
  // For failures of the connection itself, not of a statement: it marks the connection broken, so
  // run skips the rollback on it and release does not keep it.
  Error lost() {
    broken_ = true;
    return PgError(Trimmed(PQerrorMessage(pg_)));
  }

  // Waits for every result of the query sent, no longer than the bound: the
  // server cancels a slow statement itself, this catches a server that
  // stopped answering at all. Returns the last result, or the first error.
  Result<ResultPtr> await() {
    state_.clear();
    // One deadline covers all results of the query, so a text with several statements gets no more
    // time than a single one.
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    ResultPtr last, failed;
    for (;;) {
      while (PQisBusy(pg_) != 0) {
        // Worked out anew in each round, so interrupted polls and answers arriving in pieces do
        // not stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          // The late answer may still arrive, and the next query would then take it for its own,
          // so the connection must not be used again.
          broken_ = true;
          return Fail(PgError(Sprintf("no answer within %lld ms", static_cast<long long>(wait_.count()))));
        }
        pollfd pfd{PQsocket(pg_), POLLIN, 0};
        // A timeout gives 0 and an interrupting signal gives EINTR; both fall through to the loop,
        // where the deadline is checked again. Input that has arrived must be consumed, or
        // PQisBusy would never change.
        int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return Fail(lost());
        if (n > 0 && PQconsumeInput(pg_) == 0) return Fail(lost());
      }
      // libpq accepts no new query until PQgetResult has returned null, so the loop reads to the
      // end even after an error.
      ResultPtr r(PQgetResult(pg_));
      if (!r) break;
      auto status = PQresultStatus(r.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        last = std::move(r);
      } else if (!failed) {
        // Only the first error is kept, as the one that names the cause.
        failed = std::move(r);
      }
    }
    if (failed) {
      const char* state = PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE);
      state_ = state != nullptr ? state : "";
      // The primary message only: the detail may quote the row's values.
      const char* primary = PQresultErrorField(failed.get(), PG_DIAG_MESSAGE_PRIMARY);
      std::string text = primary != nullptr ? primary : Trimmed(PQresultErrorMessage(failed.get()));
      // SQLSTATE class 23 is a broken constraint, such as 23505 for a duplicate key or 23503 for a
      // missing referenced row. Callers get it as ErrConflict, to tell it from a storage failure.
      if (state_.starts_with("23")) return Fail(Error::Fixed(ErrConflict).Wrap(text));
      return Fail(PgError(text));
    }
    // No result at all, not even an error, is treated as a lost connection.
    if (!last) return Fail(lost());
    return last;
  }

  PGconn* pg_;
  std::chrono::milliseconds wait_;
  bool broken_ = false;
  std::string state_;
  std::map<const char*, std::string> names_;  // keyed by the literal's address
};

// Macros rather than strings built at run time: adjacent literals are joined by the compiler, so
// each full statement is one constant with a fixed address, which Conn::Run needs as its key.
#define ZEL_DEVICE_SELECT "SELECT " ZEL_DEVICE_COLUMNS " FROM devices "
#define ZEL_REQUEST_SELECT "SELECT " ZEL_REQUEST_COLUMNS " FROM requests "

class PostgresTx final : public Tx {
 public:
  // Borrows the connection for one transaction, which run begins and ends; no method here commits.
  // After a failed statement PostgreSQL refuses the rest of the transaction, so the work should
  // return the error rather than carry on.
  explicit PostgresTx(Conn& c) : c_(c) {}

  Result<std::optional<Device>> GetDevice(std::string_view id) override {
    return One<Device>(ZEL_DEVICE_SELECT "WHERE id = $1", ReadDevice<Row>, id);
  }
  Result<std::optional<Device>> FindDeviceByCode(std::string_view code) override {
    // An empty code is what the column holds when there is none (it is NOT NULL, and the index
    // leaves '' out), so it must not match a device.
    if (code.empty()) return std::optional<Device>();
    return One<Device>(ZEL_DEVICE_SELECT "WHERE code = $1 AND status = 'pending'", ReadDevice<Row>, code);
  }
  // For the prefix "ab" the first two characters of each id are compared with "ab". An empty
  // prefix matches every device, up to the limit. Asking for two rows is enough to learn whether a
  // prefix is ambiguous.
  Result<std::vector<Device>> FindDevicesByPrefix(std::string_view prefix, std::size_t limit) override {
    // left() instead of LIKE: the prefix is data, never a pattern.
    return Many<Device>(ZEL_DEVICE_SELECT "WHERE left(id, length($1)) = $1 ORDER BY id LIMIT $2", ReadDevice<Row>,
                        prefix, static_cast<std::int64_t>(limit));
  }
  Result<std::vector<Device>> ListDevices() override {
    return Many<Device>(ZEL_DEVICE_SELECT "ORDER BY enrolled_at, id", ReadDevice<Row>);
  }
  Result<void> PutDevice(const Device& d) override {
    Params p;
    BindDevice(p, d);
    // Inserts the device or overwrites all its columns except the id. The row itself stays, so
    // requests that refer to it remain valid. The numbers follow the order in which BindDevice
    // binds, which must match the column list.
    return Done(c_.Run("INSERT INTO devices (" ZEL_DEVICE_COLUMNS
                       ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17) "
                       "ON CONFLICT (id) DO UPDATE SET public_key = $2, key_type = $3, key_source = $4, "
                       "fallback_reason = $5, name = $6, hostname = $7, os_type = $8, os_version = $9, status = $10, "
                       "code = $11, code_expires = $12, enrolled_at = $13, decided_at = $14, decided_by = $15, "
                       "address = $16, owner = $17",
                       p));
  }

  Result<std::optional<Request>> GetRequest(std::string_view id) override {
    return One<Request>(ZEL_REQUEST_SELECT "WHERE id = $1", ReadRequest<Row>, id);
  }
  Result<void> InsertRequest(const Request& r) override {
    Params p;
    BindRequest(p, r);
    // The literal 1 is the starting version, in the place of the 13th column, so from there on
    // each parameter number is one less than its column's position: 26 columns take 25 parameters.
    return Done(c_.Run("INSERT INTO requests (" ZEL_REQUEST_COLUMNS
                       ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, 1, $13, $14, $15, $16, $17, $18, "
                       "$19, $20, $21, $22, $23, $24, $25)",
                       p));
  }
  // Overwrites every column except the id and raises the version by one in the database itself, so
  // the version in r is neither needed nor updated. The caller's copy is behind by one afterwards.
  Result<void> UpdateRequest(const Request& r) override {
    Params p;
    BindRequest(p, r);
    // Instances that LISTEN on "zel_request" hear the request's ID when the
    // change commits.
    auto res = c_.Run(
        "WITH changed AS (UPDATE requests SET device_id = $2, target_user = $3, target_host = $4, "
        "public_key = $5, status = $6, message = $7, created_at = $8, expires_at = $9, decided_at = $10, "
        "decided_by = $11, address = $12, serial = $13, certificate = $14, valid_after = $15, valid_before = $16, "
        "rule = $17, reason = $18, approvals_needed = $19, approvals = $20, approver_groups = $21, "
        "escalate_to = $22, escalate_at = $23, escalated_at = $24, validity_seconds = $25, "
        "version = version + 1 WHERE id = $1 RETURNING id) "
        "SELECT pg_notify('zel_request', id) FROM changed",
        p);
    if (!res) return Fail(res.error());
    // The outer SELECT gives one row for each request changed, so no row means the id does not
    // exist. That is an error here, not a silent no-op.
    if (PQntuples(res->get()) != 1) return Fail(Error::New("update request " + r.id + ": no such request"));
    return {};
  }
  Result<std::vector<Request>> ListRequests(const RequestFilter& f) override {
    if (f.pending_only) {
      return Many<Request>(ZEL_REQUEST_SELECT "WHERE status = 'pending' ORDER BY created_at DESC, id LIMIT $1",
                           ReadRequest<Row>, static_cast<std::int64_t>(f.limit));
    }
    return Many<Request>(ZEL_REQUEST_SELECT "ORDER BY created_at DESC, id LIMIT $1", ReadRequest<Row>,
                         static_cast<std::int64_t>(f.limit));
  }
  // A status that no request has is absent from the list rather than present with 0.
  Result<std::vector<std::pair<std::string, std::int64_t>>> CountRequests() override {
    return Many<std::pair<std::string, std::int64_t>>(
        "SELECT status, count(*) FROM requests GROUP BY status ORDER BY status",
        [](const Row& q) { return std::pair(q.Text(0), q.Int(1)); });
  }
  // Returns requests past their expiry or their escalation time, without saying which, so the
  // caller has to look at each. A NULL escalate_at compares as unknown and so never makes a
  // request due.
  Result<std::vector<std::string>> DuePendingRequests(const Time& now) override {
    return Many<std::string>(
        "SELECT id FROM requests WHERE status = 'pending' AND (expires_at <= $1 OR escalate_at <= $1) ORDER BY id",
        [](const Row& q) { return q.Text(0); }, now);
  }

  Result<void> AddApproval(const Approval& a) override {
    Params p;
    p.Bind(a.request_id).Bind(a.approver).Bind(a.at);
    // A plain insert on purpose of the key (request_id, approver): a second approval by the same
    // person fails as ErrConflict and cannot be counted twice.
    return Done(c_.Run("INSERT INTO approvals (" ZEL_APPROVAL_COLUMNS ") VALUES ($1, $2, $3)", p));
  }
  Result<std::vector<Approval>> ListApprovals(std::string_view request_id) override {
    return Many<Approval>(
        "SELECT " ZEL_APPROVAL_COLUMNS " FROM approvals WHERE request_id = $1 ORDER BY at, approver",
        [](const Row& q) {
          return Approval{q.Text(0), q.Text(1), q.TimeAt(2)};
        },
        request_id);
  }

  Result<bool> RememberKey(std::span<const std::uint8_t> digest, const Time& at) override {
    Params p;
    p.Bind(digest).Bind(at);
    auto res = c_.Run("INSERT INTO seen_keys (digest, seen_at) VALUES ($1, $2) ON CONFLICT DO NOTHING", p);
    if (!res) return Fail(res.error());
    // One row inserted means the digest is new and gives true. A digest already there inserts
    // none, gives false and keeps its first seen_at.
    return std::strcmp(PQcmdTuples(res->get()), "1") == 0;
  }

  // The counter is a table row, not a database sequence, so a rollback also takes back the serial.
  // It starts at 0, which makes the first serial 1.
  Result<std::int64_t> NextSerial() override {
    auto v =
        One<std::int64_t>("UPDATE counters SET value = value + 1 WHERE name = 'certificate_serial' RETURNING value",
                          [](const Row& q) { return q.Int(0); });
    if (!v) return Fail(v.error());
    // The first migration inserts the counter row; without it the update changes nothing, and no
    // serial may be made up in its place.
    if (!*v) return Fail(Error::Of(StorageError{"certificate serial counter missing"}));
    return **v;
  }
  Result<void> InsertCertificate(const IssuedCert& c) override {
    Params p;
    BindCertificate(p, c);
    // Both the serial and the request_id are unique in the table, so a second certificate for the
    // same request fails with ErrConflict.
    return Done(c_.Run("INSERT INTO certificates (" ZEL_CERTIFICATE_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6)", p));
  }
  Result<std::optional<IssuedCert>> GetCertificate(std::int64_t serial) override {
    return One<IssuedCert>("SELECT " ZEL_CERTIFICATE_COLUMNS " FROM certificates WHERE serial = $1",
                           ReadCertificate<Row>, serial);
  }

  Result<std::vector<Server>> ListServers() override {
    auto rows = Many<std::pair<std::string, std::string>>("SELECT name, ports FROM servers ORDER BY name",
                                                          [](const Row& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!rows) return Fail(rows.error());
    std::vector<Server> out;
    for (auto& [name, ports] : *rows) {
      auto s = DecodeServer(name, ports);
      // One entry that cannot be decoded fails the whole list, so the caller never works from a
      // list that silently lacks a server.
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }
  Result<void> PutServer(const Server& s) override {
    auto text = EncodePorts(s.ports);
    if (!text) return Fail(text.error());
    Params p;
    p.Bind(s.name).Bind(*text);
    // The ports are stored as one encoded text, so putting a known server replaces its whole port
    // list and merges nothing.
    return Done(
        c_.Run("INSERT INTO servers (name, ports) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET ports = $2", p));
  }
  Result<bool> RemoveServer(std::string_view name) override {
    Params p;
    p.Bind(name);
    auto res = c_.Run("DELETE FROM servers WHERE name = $1", p);
    if (!res) return Fail(res.error());
    return std::strcmp(PQcmdTuples(res->get()), "0") != 0;
  }

  Result<std::optional<Approver>> GetApprover(std::string_view name) override {
    auto a = One<Approver>("SELECT " ZEL_APPROVER_COLUMNS " FROM approvers WHERE name = $1", ReadApprover<Row>, name);
    // Covers both an error and an unknown name; only a found approver needs the second query for
    // the groups.
    if (!a || !*a) return a;
    auto groups = Many<std::string>(
        "SELECT grp FROM approver_groups WHERE approver = $1 ORDER BY grp", [](const Row& q) { return q.Text(0); },
        name);
    if (!groups) return Fail(groups.error());
    (*a)->groups = std::move(*groups);
    return a;
  }
  Result<std::vector<Approver>> ListApprovers() override {
    auto list = Many<Approver>("SELECT " ZEL_APPROVER_COLUMNS " FROM approvers ORDER BY name", ReadApprover<Row>);
    if (!list) return list;
    // All groups are fetched with one more query instead of one per approver, then spread over the
    // list by name.
    auto groups =
        Many<std::pair<std::string, std::string>>("SELECT approver, grp FROM approver_groups ORDER BY approver, grp",
                                                  [](const Row& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!groups) return Fail(groups.error());
    AttachGroups(*list, *groups);
    return list;
  }
  Result<void> PutApprover(const Approver& a) override {
    Params p;
    BindApprover(p, a);
    // Updates in place when the name exists. Deleting and inserting again would cascade to the
    // approver's web sessions and sign them out.
    if (auto ok = Done(c_.Run("INSERT INTO approvers (" ZEL_APPROVER_COLUMNS
                              ") VALUES ($1, $2, $3, $4, $5) ON CONFLICT (name) DO UPDATE SET password_hash = $2, "
                              "totp_sealed = $3, totp_last_step = $4, created_at = $5",
                              p));
        !ok) {
      return ok;
    }
    // The stored groups are replaced, not merged: all are removed, then those in a.groups added,
    // so an empty list leaves none. The transaction keeps others from seeing the state in between.
    if (auto ok = Exec("DELETE FROM approver_groups WHERE approver = $1", a.name); !ok) return Done(ok);
    for (const std::string& g : a.groups) {
      // The conflict clause lets a group named twice in the list pass as one.
      auto ok = Exec("INSERT INTO approver_groups (approver, grp) VALUES ($1, $2) ON CONFLICT DO NOTHING", a.name, g);
      if (!ok) return Done(ok);
    }
    return {};
  }
  Result<bool> RemoveApprover(std::string_view name) override {
    // The foreign keys cascade, so the approver's groups and web sessions go as well. Approvals
    // already given stay, since that table does not refer to approvers. The count is of approver
    // rows only, so 0 means no such name.
    auto n = Exec("DELETE FROM approvers WHERE name = $1", name);
    if (!n) return Fail(n.error());
    return *n > 0;
  }

  Result<void> InsertWebSession(const WebSession& s) override {
    Params p;
    BindWebSession(p, s);
    return Done(c_.Run("INSERT INTO web_sessions (" ZEL_WEB_SESSION_COLUMNS ") VALUES ($1, $2, $3, $4, $5)", p));
  }
  Result<std::optional<WebSession>> GetWebSession(std::string_view id) override {
    return One<WebSession>("SELECT " ZEL_WEB_SESSION_COLUMNS " FROM web_sessions WHERE id = $1", ReadWebSession<Row>,
                           id);
  }
  Result<void> TouchWebSession(std::string_view id, const Time& last_seen) override {
    // A session that is already gone changes no row, and that is not an error.
    return Done(Exec("UPDATE web_sessions SET last_seen = $1 WHERE id = $2", last_seen, id));
  }
  Result<void> DeleteWebSession(std::string_view id) override {
    return Done(Exec("DELETE FROM web_sessions WHERE id = $1", id));
  }
  Result<void> DeleteWebSessionsOf(std::string_view approver) override {
    return Done(Exec("DELETE FROM web_sessions WHERE approver = $1", approver));
  }
  Result<std::int64_t> DeleteStaleWebSessions(const Time& idle_since, const Time& created_since) override {
    // Either limit is enough: idle too long or created too long ago. A zero time is bound as NULL,
    // which no row compares below, so it turns its half of the condition off.
    return Exec("DELETE FROM web_sessions WHERE last_seen < $1 OR created_at < $2", idle_since, created_since);
  }

  Result<void> AppendAudit(const AuditEvent& e) override {
    auto details = EncodeDetails(e.details);
    if (!details) return Fail(details.error());
    Params p;
    // The time is bound as a number, not as a Time: the column is NOT NULL, and a zero Time would
    // be sent as NULL and refused.
    p.Bind(e.at.UnixNano()).Bind(e.action).Bind(e.actor).Bind(e.address).Bind(e.subject).Bind(*details);
    return Done(
        c_.Run("INSERT INTO audit (at, action, actor, address, subject, details) VALUES ($1, $2, $3, $4, $5, $6)", p));
  }
  Result<void> AddOutgoing(const Outgoing& o) override {
    return Done(Exec("INSERT INTO outgoing (event, subject, body, at) VALUES ($1, $2, $3, $4)", o.event, o.subject,
                     o.body, o.at));
  }
  // Taking is deleting: the rows are gone once the transaction commits and are back if it rolls
  // back.
  Result<std::vector<Outgoing>> TakeOutgoing(std::size_t limit) override {
    // Rows another server is taking are skipped, not waited for; each goes
    // to one taker.
    auto rows = Many<Outgoing>(
        "DELETE FROM outgoing WHERE id IN (SELECT id FROM outgoing ORDER BY id LIMIT $1 FOR UPDATE SKIP LOCKED) "
        "RETURNING " ZEL_OUTGOING_COLUMNS,
        ReadOutgoing<Row>, static_cast<std::int64_t>(limit));
    // DELETE ... RETURNING promises no order, although the inner SELECT has one, so the rows are
    // put back in the order they were added.
    if (rows) std::sort(rows->begin(), rows->end(), [](const Outgoing& a, const Outgoing& b) { return a.id < b.id; });
    return rows;
  }
  Result<std::vector<AuditEvent>> ListAudit(const Time& since, std::size_t limit) override {
    // A zero since means from the beginning. Bound as a Time it would be NULL and match nothing,
    // so the smallest integer is sent instead. Events come in the order of their ids, not of their
    // times.
    return Many<AuditEvent>("SELECT " ZEL_AUDIT_COLUMNS " FROM audit WHERE at >= $1 ORDER BY id LIMIT $2",
                            ReadAudit<Row>, since.IsZero() ? std::int64_t{INT64_MIN} : since.UnixNano(),
                            static_cast<std::int64_t>(limit));
  }

 private:
  static Result<void> Done(const Result<ResultPtr>& r) {
    if (!r) return Fail(r.error());
    return {};
  }
  static Result<void> Done(const Result<std::int64_t>& r) {
    if (!r) return Fail(r.error());
    return {};
  }
  // Runs a statement that returns no rows; how many rows it changed.
  template <class... Args>
  Result<std::int64_t> Exec(const char* sql, const Args&... args) {
    Params p;
    (p.Bind(args), ...);
    auto res = c_.Run(sql, p);
    if (!res) return Fail(res.error());
    // libpq gives the count as text, and an empty text for commands that have none, which reads as
    // 0.
    return std::strtoll(PQcmdTuples(res->get()), nullptr, 10);
  }

  template <class T, class F, class... Args>
  Result<std::vector<T>> Many(const char* sql, F read, const Args&... args) {
    Params p;
    (p.Bind(args), ...);
    auto res = c_.Run(sql, p);
    if (!res) return Fail(res.error());
    std::vector<T> out;
    const int n = PQntuples(res->get());
    out.reserve(static_cast<std::size_t>(n));
    // Each row is decoded into a value of its own, because the result, and the memory that Row
    // points into, is freed on return.
    for (int i = 0; i < n; ++i) out.push_back(read(Row(res->get(), i)));
    return out;
  }
  template <class T, class F, class... Args>
  Result<std::optional<T>> One(const char* sql, F read, const Args&... args) {
    // Keeps three outcomes apart: an error, no row (an empty optional) and a value. Should several
    // rows match, the first is taken and the others dropped, so the SQL has to make the match
    // unique where that matters.
    auto rows = Many<T>(sql, read, args...);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<T>();
    return std::optional<T>(std::move(rows->front()));
  }

  Conn& c_;
};

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(PostgresOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<Conn>> Connect() {
    const std::string timeout = std::to_string(options_.connect_timeout.count());
    // Ours first: what the connection string says wins.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {timeout.c_str(), "zel-gateway", options_.conninfo.c_str(), nullptr};
    // The last argument lets libpq expand "dbname" as a whole connection string; with 0 the string
    // would be taken for a database's name.
    PGconn* pg = PQconnectdbParams(keys, values, 1);
    if (pg == nullptr) return Fail(PgError("out of memory"));
    // The server's notices ("already exists, skipping") are not ours to print.
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
    // The Conn owns the connection from here on, so the failure returns below close it too.
    auto c = std::make_unique<Conn>(pg, wait());
    if (PQstatus(pg) != CONNECTION_OK) {
      // libpq's message names the server and the user, never the password.
      return Fail(PgError("connect: " + Trimmed(PQerrorMessage(pg))));
    }
    const long long ms = options_.statement_timeout.count();
    // A session stuck inside a transaction (its process stopped) would hold
    // the write lock: the server ends it.
    const std::string settings = Sprintf(
        "SET statement_timeout = %lld; SET lock_timeout = %lld; SET idle_in_transaction_session_timeout = %lld; "
        "SET client_encoding = 'UTF8'",
        ms, ms, 2 * ms + 1000);
    // These are session settings, made once per connection, so they still hold each time the pool
    // hands it out. With a statement timeout of 5000 ms, an idle transaction is ended after 11000
    // ms.
    if (auto ok = c->Exec(settings.c_str()); !ok) return Fail(ok.error().Wrap("connect"));
    return c;
  }

  Result<void> Migrate() {
    auto c = Connect();
    if (!c) return Fail(c.error());
    Conn& conn = **c;
    // One instance migrates at a time; the others then find the work done.
    // Migrating a large table may take long, and so may waiting for the
    // instance that does: no time limit on either.
    conn.SetWait(std::chrono::hours(1));
    // The order matters: the time limits go before the lock is waited for, and the lock is held
    // before the table is created, as two instances creating it at once could collide. SET LOCAL
    // and the lock both end with the transaction, so the pooled connection keeps its usual limits.
    auto begin = conn.Exec(Sprintf("BEGIN; SET LOCAL statement_timeout = 0; SET LOCAL lock_timeout = 0; "
                                   "SELECT pg_advisory_xact_lock(%lld); "
                                   "CREATE TABLE IF NOT EXISTS zel_schema (version INTEGER NOT NULL)",
                                   static_cast<long long>(kMigrateLock))
                               .c_str());
    if (!begin) return Fail(begin.error().Wrap("migrate schema"));
    auto ok = [&]() -> Result<void> {
      // Read after the lock is held, so it already shows what another instance has just migrated.
      auto row = conn.Run("SELECT version FROM zel_schema", Params());
      if (!row) return Fail(row.error());
      int version = 0;
      // An empty table is a new database. Its row is inserted as version 0, so that the UPDATE at
      // the end has a row to change.
      if (PQntuples(row->get()) > 0) {
        version = static_cast<int>(Row(row->get(), 0).Int(0));
      } else if (auto ins = conn.Exec("INSERT INTO zel_schema VALUES (0)"); !ins) {
        return Fail(ins.error());
      }
      // Tables from a newer program may not fit the statements here, so the store refuses to open
      // and changes nothing.
      if (version > kSchemaVersion) {
        return Fail(Error::Of(StorageError{
            Sprintf("database schema version %d is newer than this program's (%d)", version, kSchemaVersion)}));
      }
      // Entry v leads from version v to v + 1. A database at version 2 runs the entries at index 2
      // and 3 and ends at 4; one already at 4 runs none.
      for (int v = version; v < kSchemaVersion; ++v) {
        // Schema changes are transactional in PostgreSQL, so a failure in any step undoes all of
        // them, and the next start begins from the old version.
        if (auto r = conn.Exec(kMigrations[v]); !r) {
          return Fail(r.error().Wrap(Sprintf("migrate schema to version %d", v + 1)));
        }
      }
      if (version != kSchemaVersion) {
        Params p;
        p.Bind(std::int64_t{kSchemaVersion});
        if (auto r = conn.Run("UPDATE zel_schema SET version = $1", p); !r) return Fail(r.error());
      }
      return {};
    }();
    if (!ok) {
      (void)conn.Exec("ROLLBACK");
      return ok;
    }
    if (auto r = conn.Exec("COMMIT"); !r) return Fail(r.error().Wrap("migrate schema"));
    // The usual wait is restored before the connection joins the pool; otherwise a later query on
    // it could hang for an hour.
    conn.SetWait(wait());
    release(std::move(*c));
    return {};
  }

  Result<void> Write(const Work& work) override { return run(begin_write_.c_str(), work); }
  // Repeatable read gives all queries of one work the same snapshot, so an approver and the groups
  // read after it fit together. Readers take no advisory lock and so do not wait for writers, and
  // the server refuses any write.
  Result<void> Read(const Work& work) override { return run("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", work); }

 private:
  // The client-side bound on an answer sits a little past the server's
  // statement timeout, which should fire first and leave the connection
  // usable.
  std::chrono::milliseconds wait() const { return options_.statement_timeout + std::chrono::seconds(2); }

  Result<void> run(const char* begin, const Work& work) {
    for (int attempt = 0;; ++attempt) {
      bool pooled = false;
      auto c = acquire(pooled);
      if (!c) return Fail(c.error());
      Conn& conn = **c;
      if (auto ok = conn.Exec(begin); !ok) {
        // An idle connection found dead (the database restarted): the work
        // has not run, so try once more on a new connection.
        if (conn.Broken() && pooled) {
          dropIdle();
          continue;
        }
        // BEGIN may have succeeded and only the wait for the write lock failed, which leaves an
        // aborted transaction open. It has to be closed before the connection goes back to the
        // pool.
        if (!conn.Broken()) (void)conn.Exec("ROLLBACK");
        release(std::move(*c));
        return Fail(ok.error().Wrap("begin transaction"));
      }
      // Lives for this one round only: the work must not keep a reference to it, since the
      // connection soon serves others.
      PostgresTx tx(conn);
      auto r = work(tx);
      if (r) {
        // Until this succeeds nothing is stored, so a failed commit turns the work's success into
        // an error. Effects outside the database belong after Write has returned, not inside the
        // work.
        if (auto ok = conn.Exec("COMMIT"); !ok) r = Fail(ok.error().Wrap("commit"));
      } else if (!conn.Broken()) {
        (void)conn.Exec("ROLLBACK");
      }
      // A serialisation failure or a deadlock left nothing behind: run again.
      const bool again = !r && Retryable(conn.State()) && attempt < 3;
      release(std::move(*c));
      if (!again) return r;
    }
  }

  Result<std::unique_ptr<Conn>> acquire(bool& pooled) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // The connection returned last is taken first. It leaves the pool while in use, which
        // keeps each connection to one thread at a time.
        auto c = std::move(idle_.back());
        idle_.pop_back();
        pooled = true;
        return c;
      }
    }
    pooled = false;
    // Connecting happens outside the lock, so a slow or unreachable server does not hold up
    // threads that can use an idle connection. The pool limits only idle connections, not how many
    // are open at once.
    return Connect();
  }

  void release(std::unique_ptr<Conn> c) {
    // A broken connection is closed instead of kept, and so is one beyond the idle limit. The
    // caller must have ended its transaction first, or the next user would start inside it.
    if (c->Broken()) return;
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
  // Read committed is needed with this lock. Each statement then sees what earlier writers
  // committed, whereas repeatable read would fix its snapshot at the SELECT that waits for the
  // lock and leave the work with old data. The lock is freed by the commit or rollback.
  const std::string begin_write_ = Sprintf("BEGIN ISOLATION LEVEL READ COMMITTED; SELECT pg_advisory_xact_lock(%lld)",
                                           static_cast<long long>(kWriteLock));
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace

int PostgresSchemaVersion() { return kSchemaVersion; }

Result<std::unique_ptr<Store>> OpenPostgres(const PostgresOptions& options) {
  // Check the string before connecting; its text is never repeated (it may
  // hold a password).
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options.conninfo.c_str(), &err);
  if (parsed == nullptr) {
    // libpq's reason, without the part it quotes from the string.
    std::string why = err != nullptr ? Trimmed(err) : "out of memory";
    // Everything from the first double quote on is cut, as libpq quotes pieces of the string
    // there. A reason without quotes is kept whole, since find then gives npos.
    why = Trimmed(why.substr(0, why.find('"')).c_str());
    PQfreemem(err);
    return Fail(PgError("invalid connection string: " + why));
  }
  PQconninfoFree(parsed);
  auto store = std::make_unique<PostgresStore>(options);
  // Migrating also proves at start that the database can be reached, and on success leaves its
  // connection in the pool if idle ones are kept.
  if (auto ok = store->Migrate(); !ok) return Fail(ok.error().Wrap("open database"));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace zel::server::store
