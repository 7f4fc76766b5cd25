/*
 * Keeps the server's records in one SQLite file and runs each piece of work on them inside a
 * transaction. OpenSqlite makes the file and migrates the schema before it hands the store out.
 * Write and Read then borrow a pooled connection, and Transact puts BEGIN and COMMIT or ROLLBACK
 * around the caller's work, which reaches the tables through a SqliteTx. Its operations bind and
 * step statements cached on that connection. An error returned by the work undoes the whole
 * transaction. Threads share the pool of idle connections, under a mutex, while a borrowed
 * connection belongs to one transaction until it is released.
 */
#include "server/store/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "server/store/rows.h"

namespace zel::server::store {
namespace {

// Each entry moves the schema one version up. Never edit an entry once it
// has shipped: add another.
constexpr const char* kMigrations[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE devices (
  id              TEXT PRIMARY KEY,
  public_key      BLOB NOT NULL,
  key_type        TEXT NOT NULL,
  key_source      TEXT NOT NULL,
  fallback_reason TEXT NOT NULL,
  name            TEXT NOT NULL,
  hostname        TEXT NOT NULL,
  os_type         TEXT NOT NULL,
  os_version      TEXT NOT NULL,
  status          TEXT NOT NULL,
  code            TEXT NOT NULL,
  code_expires    INTEGER,
  enrolled_at     INTEGER,
  decided_at      INTEGER,
  decided_by      TEXT NOT NULL,
  address         TEXT NOT NULL
);
CREATE INDEX devices_by_code ON devices(code) WHERE code <> '';

CREATE TABLE requests (
  id           TEXT PRIMARY KEY,
  device_id    TEXT NOT NULL REFERENCES devices(id),
  target_user  TEXT NOT NULL,
  target_host  TEXT NOT NULL,
  public_key   BLOB NOT NULL,
  status       TEXT NOT NULL,
  message      TEXT NOT NULL,
  created_at   INTEGER,
  expires_at   INTEGER,
  decided_at   INTEGER,
  decided_by   TEXT NOT NULL,
  address      TEXT NOT NULL,
  version      INTEGER NOT NULL,
  serial       INTEGER NOT NULL,
  certificate  BLOB NOT NULL,
  valid_after  INTEGER,
  valid_before INTEGER
);
CREATE INDEX requests_pending ON requests(expires_at) WHERE status = 'pending';
CREATE INDEX requests_by_created ON requests(created_at);

CREATE TABLE certificates (
  serial       INTEGER PRIMARY KEY,
  request_id   TEXT NOT NULL UNIQUE REFERENCES requests(id),
  principal    TEXT NOT NULL,
  valid_after  INTEGER,
  valid_before INTEGER,
  issued_at    INTEGER
);

CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT INTO counters VALUES ('certificate_serial', 0);

CREATE TABLE seen_keys (digest BLOB PRIMARY KEY, seen_at INTEGER) WITHOUT ROWID;

CREATE TABLE servers (name TEXT PRIMARY KEY, ports TEXT NOT NULL);

CREATE TABLE audit (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  at      INTEGER NOT NULL,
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
  name           TEXT PRIMARY KEY,
  password_hash  TEXT NOT NULL,
  totp_sealed    BLOB NOT NULL,
  totp_last_step INTEGER NOT NULL,
  created_at     INTEGER
);
CREATE TABLE approver_groups (
  approver TEXT NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  grp      TEXT NOT NULL,
  PRIMARY KEY (approver, grp)
) WITHOUT ROWID;
CREATE INDEX approver_groups_by_group ON approver_groups(grp);
CREATE TABLE web_sessions (
  id         TEXT PRIMARY KEY,
  approver   TEXT NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  address    TEXT NOT NULL,
  created_at INTEGER,
  last_seen  INTEGER
) WITHOUT ROWID;
CREATE INDEX web_sessions_by_approver ON web_sessions(approver);
)sql",
    // 3: approval policies: a device's owner, the rule a request came under
    // with its approvals and escalation, the requester's reason.
    R"sql(
ALTER TABLE devices ADD COLUMN owner TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN rule TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN approvals_needed INTEGER NOT NULL DEFAULT 1;
ALTER TABLE requests ADD COLUMN approvals INTEGER NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN approver_groups TEXT NOT NULL DEFAULT '[]';
ALTER TABLE requests ADD COLUMN escalate_to TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN escalate_at INTEGER;
ALTER TABLE requests ADD COLUMN escalated_at INTEGER;
ALTER TABLE requests ADD COLUMN validity_seconds INTEGER NOT NULL DEFAULT 0;
CREATE INDEX requests_escalating ON requests(escalate_at) WHERE status = 'pending' AND escalate_at IS NOT NULL;

CREATE TABLE approvals (
  request_id TEXT NOT NULL REFERENCES requests(id),
  approver   TEXT NOT NULL,
  at         INTEGER NOT NULL,
  PRIMARY KEY (request_id, approver)
);
)sql",
    // 4: notices the admin commands leave for a running server to send.
    R"sql(
CREATE TABLE outgoing (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  body    TEXT NOT NULL,
  at      INTEGER
);
)sql",
};
// Entry v takes the schema from version v to v + 1, so the four entries give version 4. Appending
// an entry raises this by itself.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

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

  // Returns the connection's cached statement for this SQL, preparing it on first use. The lookup
  // compares pointers, not text, so pass string literals only: a buffer reused for other SQL would
  // find the old statement. SQL built at run time goes through Exec instead. The Conn keeps
  // ownership, so callers must not finalize the result.
  Result<sqlite3_stmt*> Prepare(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return Fail(DbError(db_, "prepare"));
    }
    stmts_.emplace(sql, st);
    return st;
  }

 private:
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> stmts_;  // keyed by the literal's address
};

// One execution of a prepared statement: binds parameters in order, steps,
// reads columns, and resets the statement when it goes away.
class Query {
 public:
  // The statement is the cached one, so only one Query may use it at a time; a second would rebind
  // and step the same sqlite3_stmt.
  Query(Conn& c, sqlite3_stmt* st) : c_(c), st_(st) {}
  // Leaves the cached statement ready for its next use. Without the reset, binding to a statement
  // that has been stepped is an error; without the clearing, old values would stay in parameters
  // the next user leaves unbound.
  ~Query() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(std::string_view s) {
    // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, so a temporary such as the encoded group names in BindRequest may be
    // gone before the statement is stepped.
    sqlite3_bind_text(st_, ++n_, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // A literal converts equally well to string_view and std::string, so without this exact overload
  // the call would be ambiguous.
  Query& Bind(const char* s) { return Bind(std::string_view(s)); }
  Query& Bind(const std::string& s) { return Bind(std::string_view(s)); }
  Query& Bind(std::span<const std::uint8_t> b) {
    // A zero-length blob, not NULL, for an empty value.
    sqlite3_bind_blob(st_, ++n_, b.empty() ? "" : static_cast<const void*>(b.data()), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Query& Bind(const Bytes& b) { return Bind(std::span<const std::uint8_t>(b)); }
  Query& Bind(std::int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  // The zero time is NULL; others are nanoseconds since the epoch.
  Query& Bind(const Time& t) {
    if (t.IsZero()) {
      sqlite3_bind_null(st_, ++n_);
    } else {
      sqlite3_bind_int64(st_, ++n_, t.UnixNano());
    }
    return *this;
  }

  // True for a row, false when done.
  Result<bool> Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Connect turns on extended result codes, which carry the primary code in the low byte. A
    // unique violation is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Every kind of
    // constraint, including foreign keys and NOT NULL, therefore comes back as ErrConflict, and
    // other failures as a StorageError.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      return Fail(Error::Fixed(ErrConflict).Wrap(sqlite3_errmsg(c_.db())));
    }
    return Fail(DbError(c_.db(), "step"));
  }
  // One step is enough for an INSERT, UPDATE or DELETE without RETURNING: SQLite runs it to the
  // end before it returns.
  Result<void> Run() {
    auto r = Step();
    if (!r) return Fail(r.error());
    return {};
  }

  // The text is fetched before its length, because sqlite3_column_text may convert the value and
  // change its size. Using the length keeps embedded zero bytes, and NULL reads as an empty
  // string.
  std::string Text(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as
  // empty bytes.
  Bytes Blob(int i) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
    return p != nullptr ? Bytes(p, p + sqlite3_column_bytes(st_, i)) : Bytes();
  }
  std::int64_t Int(int i) const { return sqlite3_column_int64(st_, i); }
  // Reverses the binding of times: NULL becomes the zero time, and 1'500'000'000 becomes 1 second
  // and 500'000'000 nanoseconds.
  Time TimeAt(int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return Time();
    std::int64_t ns = sqlite3_column_int64(st_, i);
    return Time::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
  }
  // The count belongs to the connection, not to this statement, so read it right after Run, before
  // another write on the connection replaces it. Rows removed by ON DELETE CASCADE are not
  // counted.
  int Changes() const { return sqlite3_changes(c_.db()); }

 private:
  Conn& c_;
  sqlite3_stmt* st_;
  int n_ = 0;
};

#define ZEL_DEVICE_SELECT "SELECT " ZEL_DEVICE_COLUMNS " FROM devices "

// The operations of one open transaction. It neither begins nor ends the transaction and holds
// only a reference to the connection, so it must not be kept after the work it was passed to
// returns.
class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(Conn& c) : c_(c) {}

  Result<std::optional<Device>> GetDevice(std::string_view id) override {
    return One<Device>(ZEL_DEVICE_SELECT "WHERE id = ?", ReadDevice<Query>, id);
  }
  Result<std::optional<Device>> FindDeviceByCode(std::string_view code) override {
    // Devices without a code store an empty one, so an empty search would match any of them that
    // is still pending.
    if (code.empty()) return std::optional<Device>();
    return One<Device>(ZEL_DEVICE_SELECT "WHERE code = ? AND status = 'pending'", ReadDevice<Query>, code);
  }
  // The prefix is bound once and used twice as ?1. For "ab" the test is substr(id, 1, 2) = 'ab',
  // which finds "ab12" but not "AB12", as this comparison is case-sensitive.
  Result<std::vector<Device>> FindDevicesByPrefix(std::string_view prefix, std::size_t limit) override {
    // substr instead of LIKE: the prefix is data, never a pattern.
    return Many<Device>(ZEL_DEVICE_SELECT "WHERE substr(id, 1, length(?1)) = ?1 ORDER BY id LIMIT ?2",
                        ReadDevice<Query>, prefix, static_cast<std::int64_t>(limit));
  }
  Result<std::vector<Device>> ListDevices() override {
    return Many<Device>(ZEL_DEVICE_SELECT "ORDER BY enrolled_at, id", ReadDevice<Query>);
  }
  // Writes the whole row, replacing one with the same id. REPLACE deletes the old row first, but
  // requests pointing at the device stay valid: SQLite checks these foreign keys when the
  // statement ends, and by then the new row has the id. The placeholders follow ZEL_DEVICE_COLUMNS
  // and BindDevice, so a new column must be added in all three.
  Result<void> PutDevice(const Device& d) override {
    auto st = c_.Prepare("INSERT OR REPLACE INTO devices (" ZEL_DEVICE_COLUMNS
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    BindDevice(q, d);
    return q.Run();
  }

  Result<std::optional<Request>> GetRequest(std::string_view id) override {
    return One<Request>("SELECT " ZEL_REQUEST_COLUMNS " FROM requests WHERE id = ?", ReadRequest<Query>, id);
  }
  // The literal 1 stands where the version column is, because BindRequest leaves the version out.
  // A new request therefore starts at version 1 whatever r.version holds, and an id already in use
  // gives ErrConflict.
  Result<void> InsertRequest(const Request& r) override {
    auto st = c_.Prepare("INSERT INTO requests (" ZEL_REQUEST_COLUMNS
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    BindRequest(q, r);
    return q.Run();
  }
  // Numbered parameters let ?1, the id, serve in both SET and WHERE while BindRequest still binds
  // its 25 values once, in order. The version is counted up from the stored row, not from
  // r.version, so the caller's copy is out of date afterwards.
  Result<void> UpdateRequest(const Request& r) override {
    auto st = c_.Prepare(
        "UPDATE requests SET id = ?1, device_id = ?2, target_user = ?3, target_host = ?4, public_key = ?5, "
        "status = ?6, message = ?7, created_at = ?8, expires_at = ?9, decided_at = ?10, decided_by = ?11, "
        "address = ?12, serial = ?13, certificate = ?14, valid_after = ?15, valid_before = ?16, rule = ?17, "
        "reason = ?18, approvals_needed = ?19, approvals = ?20, approver_groups = ?21, escalate_to = ?22, "
        "escalate_at = ?23, escalated_at = ?24, validity_seconds = ?25, version = version + 1 WHERE id = ?1");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    BindRequest(q, r);
    if (auto ok = q.Run(); !ok) return ok;
    // An UPDATE that matches nothing still succeeds in SQL, so the row count is what reveals an
    // unknown id.
    if (q.Changes() != 1) return Fail(Error::New("update request " + r.id + ": no such request"));
    return {};
  }
  // Newest first, with the id settling equal times so that the order is stable. A limit of 0 gives
  // an empty list.
  Result<std::vector<Request>> ListRequests(const RequestFilter& f) override {
    if (f.pending_only) {
      return Many<Request>("SELECT " ZEL_REQUEST_COLUMNS
                           " FROM requests WHERE status = 'pending' ORDER BY created_at DESC, id LIMIT ?",
                           ReadRequest<Query>, static_cast<std::int64_t>(f.limit));
    }
    return Many<Request>("SELECT " ZEL_REQUEST_COLUMNS " FROM requests ORDER BY created_at DESC, id LIMIT ?",
                         ReadRequest<Query>, static_cast<std::int64_t>(f.limit));
  }
  // A status that no request has is absent from the result rather than listed with a count of 0.
  Result<std::vector<std::pair<std::string, std::int64_t>>> CountRequests() override {
    return Many<std::pair<std::string, std::int64_t>>(
        "SELECT status, count(*) FROM requests GROUP BY status ORDER BY status",
        [](const Query& q) { return std::pair(q.Text(0), q.Int(1)); });
  }
  // Finds pending requests that have reached their expiry or escalation time, the exact moment
  // included. A NULL escalate_at makes its comparison NULL, so such a request is found by expiry
  // alone. The query ignores escalated_at: a request stays in the result until its status or the
  // time that matched changes.
  Result<std::vector<std::string>> DuePendingRequests(const Time& now) override {
    return Many<std::string>(
        "SELECT id FROM requests WHERE status = 'pending' AND (expires_at <= ?1 OR escalate_at <= ?1) ORDER BY id",
        [](const Query& q) { return q.Text(0); }, now);
  }

  // The primary key (request_id, approver) lets each approver count once per request; a second
  // approval by the same one fails with ErrConflict.
  Result<void> AddApproval(const Approval& a) override {
    auto st = c_.Prepare("INSERT INTO approvals (" ZEL_APPROVAL_COLUMNS ") VALUES (?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    q.Bind(a.request_id).Bind(a.approver).Bind(a.at);
    return q.Run();
  }
  Result<std::vector<Approval>> ListApprovals(std::string_view request_id) override {
    return Many<Approval>(
        "SELECT " ZEL_APPROVAL_COLUMNS " FROM approvals WHERE request_id = ? ORDER BY at, approver",
        [](const Query& q) {
          return Approval{q.Text(0), q.Text(1), q.TimeAt(2)};
        },
        request_id);
  }

  // True when the digest is new, false when it was already there. OR IGNORE turns the duplicate
  // into zero changed rows instead of an error, and the first seen_at is kept. Lookup and insert
  // are one statement, so nothing can come between them.
  Result<bool> RememberKey(std::span<const std::uint8_t> digest, const Time& at) override {
    auto st = c_.Prepare("INSERT OR IGNORE INTO seen_keys (digest, seen_at) VALUES (?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    q.Bind(digest).Bind(at);
    if (auto ok = q.Run(); !ok) return Fail(ok.error());
    return q.Changes() == 1;
  }

  // The counter starts at 0, so the first serial is 1. Raising and reading it in one statement
  // gives no two committed transactions the same number. The increment is part of the caller's
  // transaction, so a rollback takes it back and the number is handed out again.
  Result<std::int64_t> NextSerial() override {
    auto v =
        One<std::int64_t>("UPDATE counters SET value = value + 1 WHERE name = 'certificate_serial' RETURNING value",
                          [](const Query& q) { return q.Int(0); });
    if (!v) return Fail(v.error());
    // An empty result means that the row the first migration inserts is gone; failing is better
    // than starting again from 1 and repeating serials.
    if (!*v) return Fail(Error::Of(StorageError{"certificate serial counter missing"}));
    return **v;
  }
  // Needs an existing request and allows one certificate for each: a repeated serial, a second
  // certificate for the same request or an unknown request all give ErrConflict.
  Result<void> InsertCertificate(const IssuedCert& c) override {
    auto st = c_.Prepare("INSERT INTO certificates (" ZEL_CERTIFICATE_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    BindCertificate(q, c);
    return q.Run();
  }
  Result<std::optional<IssuedCert>> GetCertificate(std::int64_t serial) override {
    return One<IssuedCert>("SELECT " ZEL_CERTIFICATE_COLUMNS " FROM certificates WHERE serial = ?",
                           ReadCertificate<Query>, serial);
  }

  Result<std::vector<Server>> ListServers() override {
    auto rows =
        Many<std::pair<std::string, std::string>>("SELECT name, ports FROM servers ORDER BY name",
                                                  [](const Query& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!rows) return Fail(rows.error());
    std::vector<Server> out;
    for (auto& [name, ports] : *rows) {
      auto s = DecodeServer(name, ports);
      // One server with unreadable ports fails the whole list rather than silently going missing
      // from it.
      if (!s) return Fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }
  Result<void> PutServer(const Server& s) override {
    auto text = EncodePorts(s.ports);
    if (!text) return Fail(text.error());
    auto st = c_.Prepare("INSERT OR REPLACE INTO servers (name, ports) VALUES (?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    q.Bind(s.name).Bind(*text);
    return q.Run();
  }
  Result<bool> RemoveServer(std::string_view name) override {
    auto st = c_.Prepare("DELETE FROM servers WHERE name = ?");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    q.Bind(name);
    if (auto ok = q.Run(); !ok) return Fail(ok.error());
    return q.Changes() > 0;
  }

  Result<std::optional<Approver>> GetApprover(std::string_view name) override {
    auto a = One<Approver>("SELECT " ZEL_APPROVER_COLUMNS " FROM approvers WHERE name = ?", ReadApprover<Query>, name);
    // Passes on both a failure and an empty result, so the groups are read only for an approver
    // that exists.
    if (!a || !*a) return a;
    auto groups = Many<std::string>(
        "SELECT grp FROM approver_groups WHERE approver = ? ORDER BY grp", [](const Query& q) { return q.Text(0); },
        name);
    if (!groups) return Fail(groups.error());
    (*a)->groups = std::move(*groups);
    return a;
  }
  // Two queries instead of one per approver. Both must be ordered by name, because AttachGroups
  // merges them in one pass, and SQLite's default byte order agrees with the std::string
  // comparison used there.
  Result<std::vector<Approver>> ListApprovers() override {
    auto list = Many<Approver>("SELECT " ZEL_APPROVER_COLUMNS " FROM approvers ORDER BY name", ReadApprover<Query>);
    if (!list) return list;
    auto groups =
        Many<std::pair<std::string, std::string>>("SELECT approver, grp FROM approver_groups ORDER BY approver, grp",
                                                  [](const Query& q) { return std::pair(q.Text(0), q.Text(1)); });
    if (!groups) return Fail(groups.error());
    AttachGroups(*list, *groups);
    return list;
  }
  // Updates in place with ON CONFLICT rather than REPLACE, which would delete the old row and,
  // through ON DELETE CASCADE, the approver's web sessions with it. The groups are then replaced
  // as a whole. These are several statements, so the work must pass an error on for Transact to
  // undo the earlier ones.
  Result<void> PutApprover(const Approver& a) override {
    auto st = c_.Prepare("INSERT INTO approvers (" ZEL_APPROVER_COLUMNS
                         ") VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET password_hash = ?2, "
                         "totp_sealed = ?3, totp_last_step = ?4, created_at = ?5");
    if (!st) return Fail(st.error());
    {
      // The block ends the Query, and so resets the upsert, before the group statements run.
      Query q(c_, *st);
      BindApprover(q, a);
      if (auto ok = q.Run(); !ok) return ok;
    }
    if (auto ok = Exec("DELETE FROM approver_groups WHERE approver = ?", a.name); !ok) return Done(ok);
    // A group listed twice is stored once, thanks to OR IGNORE.
    for (const std::string& g : a.groups) {
      if (auto ok = Exec("INSERT OR IGNORE INTO approver_groups (approver, grp) VALUES (?, ?)", a.name, g); !ok) {
        return Done(ok);
      }
    }
    return {};
  }
  // The foreign keys remove the approver's groups and web sessions too. The count covers the
  // approvers row alone, so the answer is true exactly when that name existed.
  Result<bool> RemoveApprover(std::string_view name) override {
    auto n = Exec("DELETE FROM approvers WHERE name = ?", name);
    if (!n) return Fail(n.error());
    return *n > 0;
  }

  Result<void> InsertWebSession(const WebSession& s) override {
    auto st = c_.Prepare("INSERT INTO web_sessions (" ZEL_WEB_SESSION_COLUMNS ") VALUES (?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    BindWebSession(q, s);
    return q.Run();
  }
  Result<std::optional<WebSession>> GetWebSession(std::string_view id) override {
    return One<WebSession>("SELECT " ZEL_WEB_SESSION_COLUMNS " FROM web_sessions WHERE id = ?", ReadWebSession<Query>,
                           id);
  }
  // An unknown id changes no row and still succeeds, since Done drops the count. The same holds
  // for the two deletes below.
  Result<void> TouchWebSession(std::string_view id, const Time& last_seen) override {
    return Done(Exec("UPDATE web_sessions SET last_seen = ? WHERE id = ?", last_seen, id));
  }
  Result<void> DeleteWebSession(std::string_view id) override {
    return Done(Exec("DELETE FROM web_sessions WHERE id = ?", id));
  }
  Result<void> DeleteWebSessionsOf(std::string_view approver) override {
    return Done(Exec("DELETE FROM web_sessions WHERE approver = ?", approver));
  }
  // Removes sessions idle for too long or created too long ago, and returns how many. A zero time
  // is bound as NULL, which no comparison matches, so passing one switches off that half of the
  // condition.
  Result<std::int64_t> DeleteStaleWebSessions(const Time& idle_since, const Time& created_since) override {
    return Exec("DELETE FROM web_sessions WHERE last_seen < ? OR created_at < ?", idle_since, created_since);
  }

  Result<void> AppendAudit(const AuditEvent& e) override {
    auto details = EncodeDetails(e.details);
    if (!details) return Fail(details.error());
    auto st = c_.Prepare("INSERT INTO audit (at, action, actor, address, subject, details) VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    // The time is bound as a plain number because the at column is NOT NULL, while binding a zero
    // Time would store NULL.
    q.Bind(e.at.UnixNano()).Bind(e.action).Bind(e.actor).Bind(e.address).Bind(e.subject).Bind(*details);
    return q.Run();
  }
  Result<void> AddOutgoing(const Outgoing& o) override {
    return Done(Exec("INSERT INTO outgoing (event, subject, body, at) VALUES (?, ?, ?, ?)", o.event, o.subject, o.body,
                     o.at));
  }
  Result<std::vector<Outgoing>> TakeOutgoing(std::size_t limit) override {
    // Writes are serialised, so what is read here is removed by this taker only.
    auto rows = Many<Outgoing>("SELECT " ZEL_OUTGOING_COLUMNS " FROM outgoing ORDER BY id LIMIT ?",
                               ReadOutgoing<Query>, static_cast<std::int64_t>(limit));
    if (!rows || rows->empty()) return rows;
    // The rows came in id order, so the last one bounds them all. With ids 3, 5 and 9 and a limit
    // of 2, it returns 3 and 5, deletes up to 5 and leaves 9. This relies on running inside Write,
    // and the rows are gone for good only once that transaction commits.
    if (auto ok = Exec("DELETE FROM outgoing WHERE id <= ?", rows->back().id); !ok) return Fail(ok.error());
    return rows;
  }
  Result<std::vector<AuditEvent>> ListAudit(const Time& since, std::size_t limit) override {
    // A zero time means from the beginning: it becomes the smallest integer, because a bound NULL
    // would match no row.
    return Many<AuditEvent>("SELECT " ZEL_AUDIT_COLUMNS " FROM audit WHERE at >= ? ORDER BY id LIMIT ?",
                            ReadAudit<Query>, since.IsZero() ? std::int64_t{INT64_MIN} : since.UnixNano(),
                            static_cast<std::int64_t>(limit));
  }

 private:
  static Result<void> Done(const Result<std::int64_t>& r) {
    if (!r) return Fail(r.error());
    return {};
  }
  // Runs a statement that returns no rows; how many rows it changed.
  template <class... Args>
  Result<std::int64_t> Exec(const char* sql, const Args&... args) {
    // The SQL becomes a cache key by its address, so it must be a literal. Arguments are bound
    // from left to right, in the order of the placeholders.
    auto st = c_.Prepare(sql);
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    (q.Bind(args), ...);
    if (auto ok = q.Run(); !ok) return Fail(ok.error());
    return q.Changes();
  }
  // Collects every row through read, which sees the Query standing on the current row. An error
  // midway discards the rows gathered so far, so callers get a full list or a failure.
  template <class T, class F, class... Args>
  Result<std::vector<T>> Many(const char* sql, F read, const Args&... args) {
    auto st = c_.Prepare(sql);
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    (q.Bind(args), ...);
    std::vector<T> out;
    for (;;) {
      auto row = q.Step();
      if (!row) return Fail(row.error());
      if (!*row) return out;
      out.push_back(read(q));
    }
  }
  // Returns the first row, or an empty optional when there is none, which is not an error.
  template <class T, class F, class... Args>
  Result<std::optional<T>> One(const char* sql, F read, const Args&... args) {
    auto st = c_.Prepare(sql);
    if (!st) return Fail(st.error());
    Query q(c_, *st);
    (q.Bind(args), ...);
    auto row = q.Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<T>();
    // The row is copied out now, because the next step invalidates the column values.
    std::optional<T> out(read(q));
    // Finish the statement (an UPDATE ... RETURNING only commits its change then).
    while (true) {
      auto more = q.Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    return out;
  }

  Conn& c_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, SqliteOptions options) : path_(std::move(path)), options_(options) {}

  Result<std::unique_ptr<Conn>> Connect() {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_CREATE is left out, as OpenSqlite has already made the file; should it vanish
    // later, opening fails instead of starting an empty database. NOMUTEX drops SQLite's own
    // locking, which is allowed because one thread at a time uses a connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      Error e = Error::Of(StorageError{"open " + path_ + ": " + (db ? sqlite3_errmsg(db) : "out of memory")});
      // SQLite usually hands back a handle even when opening fails, and it must be closed, but
      // only after its message was read. Closing a null handle does nothing.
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
      if (auto ok = c->Exec(pragma); !ok) return Fail(ok.error().Wrap("open " + path_));
    }
    return c;
  }

  // Taking the write lock before reading the version makes a second process wait and then find the
  // work done. The migrations and the new version number commit together, so a failure leaves the
  // old schema and its number.
  Result<void> Migrate() {
    auto c = Connect();
    if (!c) return Fail(c.error());
    auto ok = Transact(**c, "BEGIN IMMEDIATE", [&](Tx&) -> Result<void> {
      int version = 0;
      {
        // The block resets this statement before the migrations change the schema.
        auto st = (*c)->Prepare("PRAGMA user_version");
        if (!st) return Fail(st.error());
        Query q(**c, *st);
        auto row = q.Step();
        if (!row) return Fail(row.error());
        version = static_cast<int>(q.Int(0));
      }
      if (version > kSchemaVersion) {
        return Fail(Error::Of(StorageError{
            Sprintf("database schema version %d is newer than this program's (%d)", version, kSchemaVersion)}));
      }
      // A new file has version 0 and runs all four entries. One at version 2 runs kMigrations[2]
      // and kMigrations[3] and is then marked 4.
      for (int v = version; v < kSchemaVersion; ++v) {
        if (auto r = (*c)->Exec(kMigrations[v]); !r) {
          return Fail(r.error().Wrap(Sprintf("migrate schema to version %d", v + 1)));
        }
      }
      if (version != kSchemaVersion) {
        // PRAGMA takes no bound parameters; the value is our own constant.
        if (auto r = (*c)->Exec(Sprintf("PRAGMA user_version = %d", kSchemaVersion).c_str()); !r) return r;
      }
      return {};
    });
    if (!ok) return ok;
    // The connection that migrated becomes the first one in the pool; on failure it is closed
    // instead.
    Release(std::move(*c));
    return {};
  }

  // IMMEDIATE takes the write lock at the start, so nothing another writer does can come between
  // the work's reads and its writes. Calling Write again from inside the work would borrow a
  // second connection, which waits for the first one's lock until the busy timeout.
  Result<void> Write(const Work& work) override { return Run("BEGIN IMMEDIATE", work); }
  // DEFERRED takes no lock until the first statement and then reads from one snapshot, without
  // blocking the writer in WAL mode. Work that writes belongs in Write: here its first write fails
  // if another writer has committed since the snapshot.
  Result<void> Read(const Work& work) override { return Run("BEGIN DEFERRED", work); }

 private:
  // The mutex covers only the pool, not connecting or the work, so transactions on different
  // connections can overlap. The connection used last is taken first, with its statements already
  // prepared. It goes back even after an error, since Transact has tried to end the transaction by
  // then.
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
      auto made = Connect();
      if (!made) return Fail(made.error());
      c = std::move(*made);
    }
    auto r = Transact(*c, begin, work);
    Release(std::move(c));
    return r;
  }

  static Result<void> Transact(Conn& c, const char* begin, const Work& work) {
    if (auto ok = c.Exec(begin); !ok) return Fail(ok.error().Wrap("begin transaction"));
    SqliteTx tx(c);
    auto r = work(tx);
    if (!r) {
      (void)c.Exec("ROLLBACK");
      // The work's own error is returned unwrapped, so callers can still recognise one such as
      // ErrConflict.
      return r;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back before the connection
    // serves anyone else.
    if (auto ok = c.Exec("COMMIT"); !ok) {
      (void)c.Exec("ROLLBACK");
      return Fail(ok.error().Wrap("commit"));
    }
    return {};
  }

  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    // At most 16 idle connections are kept. A further one is closed when c is destroyed, which
    // comes after the lock, a local, is released.
    if (idle_.size() < 16) idle_.push_back(std::move(c));
  }

  std::string path_;
  SqliteOptions options_;
  // Guards idle_ alone; path_ and options_ do not change after construction.
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace

int SqliteSchemaVersion() { return kSchemaVersion; }

Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path, const SqliteOptions& options) {
  // The file is made here, owner-only, before SQLite sees it: SQLite would
  // create it with the umask's mode, and its -wal and -shm files copy the
  // main file's mode.
  int flags = O_RDWR | O_CLOEXEC | (options.must_exist ? 0 : O_CREAT);
  // The mode counts only when the file is created; an existing file keeps its own. With must_exist
  // set, a missing file fails here.
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.Valid()) return Fail(SysError("open database", path, errno));
  // Closed before SQLite opens the file: on POSIX systems, closing any descriptor of a file drops
  // the process's locks on it, including those SQLite would hold.
  fd.Reset();
  auto store = std::make_unique<SqliteStore>(path, options);
  if (auto ok = store->Migrate(); !ok) return Fail(ok.error().Wrap("open database " + path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace zel::server::store
