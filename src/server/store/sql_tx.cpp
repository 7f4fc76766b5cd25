/*
 * Carries out the store's operations inside one transaction. MakeStatements prepares the SQL for a
 * dialect once; a SqlTx method then picks a statement, binds its values in the order of the
 * parameters and runs it through the Driver, mostly by way of many, one, write or exec. In a
 * writing transaction, reads that a decision rests on use variants that hold or lock the row until
 * commit, and changes that take back rights run the fence first. The transaction also remembers
 * which requests it inserted, because updating those needs no notice, and lists the others it
 * updated in changed_.
 */
#include "server/store/sql_tx.h"

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>

#include "server/store/serial.h"

namespace zel::server::store {

namespace {

// Projections: rows of a query rather than of a table.
inline constexpr Column<StatusCount> kStatusCountColumns[] = {
    Col<&StatusCount::status>("status"),
    Col<&StatusCount::count>("count(*)"),
};
// A projection uses the table's name for FROM and pastes each column's name into the SELECT list
// as it stands, which is why an expression such as count(*) can be a column here. Such
// descriptions are for reading only.
inline constexpr Table<StatusCount> kStatusCounts{"requests", kStatusCountColumns};

inline constexpr Column<RowID> kRequestIDColumns[] = {Col<&RowID::id>("id")};
inline constexpr Table<RowID> kRequestIDs{"requests", kRequestIDColumns};
// The same struct as above, filled from another column: the approvals table has no id, and what is
// wanted from it is the request's.
inline constexpr Column<RowID> kApprovalRequestColumns[] = {Col<&RowID::id>("request_id")};
inline constexpr Table<RowID> kApprovalRequests{"approvals", kApprovalRequestColumns};

// What a history entry adds to its event: the event's own copy of a
// detail, else the request's; a device action is about its subject.
inline constexpr Column<HistoryEntry> kHistoryColumns[] = {
    Col<&HistoryEntry::target_user>(
        "CASE WHEN audit.target_user <> '' THEN audit.target_user ELSE COALESCE(requests.target_user, '') END"),
    Col<&HistoryEntry::target_host>(
        "CASE WHEN audit.target_host <> '' THEN audit.target_host ELSE COALESCE(requests.target_host, '') END"),
    Col<&HistoryEntry::device_id>(
        "CASE WHEN substr(audit.action, 1, 7) = 'device.' THEN audit.subject WHEN audit.device_id <> '' "
        "THEN audit.device_id ELSE COALESCE(requests.device_id, '') END"),
};
// The order of these columns matters: history_tail takes the first two by index as its filters on
// user and host, so swapping them would filter one by the other. Reusing the expressions also
// means that an entry is filtered by the value it shows. An event with an empty target_user shows
// its request's, and if no request matches, the NULL of the LEFT JOIN becomes an empty string.
inline constexpr Table<HistoryEntry> kHistory{"audit", kHistoryColumns};

// Each action adds a parameter to the history query. At the limit the statement has 1 + 64 + 7 + 1
// = 73 of them: the start time, the actions, the filters and the row limit.
constexpr std::size_t kMaxHistoryActions = 64;

// "status = 'pending'" as a literal, not a parameter: the partial indexes
// on pending requests serve only a query that names their very predicate.
template <class Status>
std::string IsPending() {
  // The word comes from a fixed enumerator, not from input, so it can be pasted between quotes;
  // Numbered copies quoted text unchanged.
  return "status = '" + std::string(StatusWord(Status::kPending)) + "'";
}

// A live certificate with its request and the request's device.
inline constexpr Column<LiveCertificate> kLiveCertificateColumns[] = {
    Col<&LiveCertificate::serial>("certificates.serial"),
    Col<&LiveCertificate::request_id>("certificates.request_id"),
    Col<&LiveCertificate::device_id>("requests.device_id"),
    Col<&LiveCertificate::owner>("COALESCE(devices.owner, '')"),
    Col<&LiveCertificate::target_user>("requests.target_user"),
    Col<&LiveCertificate::target_host>("requests.target_host"),
    Col<&LiveCertificate::valid_before>("certificates.valid_before"),
};
// The names carry their table because the query joins three that share column names: valid_before,
// for one, is in both certificates and requests. The owner falls back to an empty string when the
// device row is missing.
inline constexpr Table<LiveCertificate> kLiveCertificates{"certificates", kLiveCertificateColumns};

// Holds the single integer of an aggregate query. Without GROUP BY such a query returns one row
// even when nothing matches.
struct RowCount {
  std::int64_t count = 0;
};
inline constexpr Column<RowCount> kCountColumns[] = {Col<&RowCount::count>("count(*)")};
inline constexpr Table<RowCount> kDeviceCount{"devices", kCountColumns};
inline constexpr Table<RowCount> kAuditCount{"audit", kCountColumns};
inline constexpr Table<RowCount> kChallengeCount{"webauthn_challenges", kCountColumns};

// max over an empty table is NULL, which is no integer; COALESCE makes it 0.
inline constexpr Column<RowCount> kMaxIDColumns[] = {Col<&RowCount::count>("COALESCE(max(id), 0)")};
inline constexpr Table<RowCount> kLastAuditID{"audit", kMaxIDColumns};
inline constexpr Table<RowCount> kLastAuditLinkID{"audit_links", kMaxIDColumns};

// Ids read per statement by GetDevices: far below every engine's limit on
// parameters.
constexpr std::size_t kIDsPerRead = 200;

struct RowSerial {
  std::int64_t serial = 0;
};
// Qualified because the query joins certificates, which has a serial as well.
inline constexpr Column<RowSerial> kSerialColumns[] = {Col<&RowSerial::serial>("revoked_certificates.serial")};
inline constexpr Table<RowSerial> kSerials{"revoked_certificates", kSerialColumns};

// A statement's parameters, from values that always encode.
template <class... A>
std::array<Value, sizeof...(A)> args(const A&... a) {
  // Each Encode result is dereferenced without a check, so only types whose encoding cannot fail
  // belong here; fields of records go through BindWritten, which passes an error on. The arguments
  // must stand in the order of the statement's `?`, and a value used twice is given twice.
  return {*Encode(a)...};
}

// Portable text that selects one row by its whole key. The parameters follow the order of the key
// columns in the description: for kIdentities the issuer, then the subject.
template <class R>
std::string key(const Table<R>& t) {
  return Select(t) + WhereKey(t);
}

}  // namespace

// All the fixed SQL for one dialect, built by the constructor and only read afterwards, so any
// number of transactions can share one object. Statements whose text depends on the call, such as
// a list of ids, are kept as portable pieces or put together in the method.
struct Statements {
  explicit Statements(const Dialect& dialect) : d(dialect) {}
  std::string operator()(std::string_view portable) const { return Numbered(d, portable); }

  // Must stay the first member. Members are initialised in the order they are declared, and every
  // initialiser below goes through operator(), which reads d. For the same reason a text built
  // from another, such as device_by_code_held, has to come after it.
  Dialect d;
  const std::string device_get = (*this)(key(kDevices));
  const std::string device_get_held = (*this)(key(kDevices) + std::string(d.share_row));
  // A code leads to a device only while that device is pending; after the decision the same code
  // finds nothing. Expiry is not part of the condition, so the caller has to look at code_expires.
  const std::string device_by_code = (*this)(Select(kDevices) + " WHERE code = ? AND " + IsPending<DeviceStatus>());
  const std::string device_by_code_held = device_by_code + std::string(d.share_row);
  const std::string device_by_signin =
      (*this)(Select(kDevices) + " WHERE signin_digest = ? AND " + IsPending<DeviceStatus>());
  const std::string device_by_signin_held = device_by_signin + std::string(d.share_row);
  // substr instead of LIKE: the prefix is data, never a pattern.
  const std::string device_by_prefix =
      (*this)(Select(kDevices) + " WHERE substr(id, 1, length(?)) = ? ORDER BY id LIMIT ?");
  const std::string device_list = (*this)(Select(kDevices) + " ORDER BY enrolled_at, id");
  const std::string device_put = (*this)(Upsert(kDevices));
  // The pending predicate as a literal, so that the partial indexes serve.
  const std::string devices_waiting = (*this)(Select(kDevices) + " WHERE " + IsPending<DeviceStatus>() +
                                              " AND code_expires > ? ORDER BY enrolled_at DESC, id LIMIT ?");
  const std::string devices_waiting_count =
      (*this)(Select(kDeviceCount) + " WHERE " + IsPending<DeviceStatus>() + " AND code_expires > ?");
  const std::string devices_waiting_count_in =
      (*this)(Select(kDeviceCount) + " WHERE " + IsPending<DeviceStatus>() + " AND network = ? AND code_expires > ?");
  // An undecided device that a request refers to is kept however old its code is, since the
  // request would otherwise point to a device that no longer exists.
  const std::string devices_expired_delete =
      (*this)("DELETE FROM devices WHERE " + IsPending<DeviceStatus>() +
              " AND code_expires < ? AND NOT EXISTS (SELECT 1 FROM requests WHERE requests.device_id = devices.id)");

  const std::string request_get = (*this)(key(kRequests));
  const std::string request_get_locked = (*this)(key(kRequests) + std::string(d.lock_row));
  const std::string request_insert = (*this)(Insert(kRequests));
  // Instances that listen for changes hear the request's ID when it
  // commits (the engine's notice, bound to the row's own ID).
  const std::string request_update =
      (*this)(std::string(d.notify_open) + Update(kRequests) + std::string(d.notify_close));
  // For a request made in the same transaction: nobody knows of it yet.
  const std::string request_update_new = (*this)(Update(kRequests));
  const std::string request_list = (*this)(Select(kRequests) + " ORDER BY created_at DESC, id LIMIT ?");
  const std::string request_list_pending =
      (*this)(Select(kRequests) + " WHERE " + IsPending<RequestStatus>() + " ORDER BY created_at DESC, id LIMIT ?");
  const std::string request_counts = (*this)(Select(kStatusCounts) + " GROUP BY status ORDER BY status");
  // Both bounds are inclusive, so a request is due at the very moment it expires. If escalate_at
  // is NULL its comparison is not true, and only expires_at can make the request due.
  const std::string request_due = (*this)(Select(kRequestIDs) + " WHERE " + IsPending<RequestStatus>() +
                                          " AND (expires_at <= ? OR escalate_at <= ?) ORDER BY id");

  const std::string approval_add = (*this)(Insert(kApprovals));
  const std::string approval_list = (*this)(Select(kApprovals) + " WHERE request_id = ? ORDER BY at, approver");
  // Approvals of decided requests stay, as the record of who decided. The deletion and the list of
  // affected requests are one statement, so no approval can be added or decided upon between
  // finding the rows and removing them.
  const std::string approvals_open_remove =
      (*this)("DELETE FROM approvals WHERE approver = ? AND request_id IN (SELECT id FROM requests WHERE " +
              IsPending<RequestStatus>() + ") RETURNING " + SelectList(kApprovalRequests));

  const std::string key_remember = (*this)(InsertNew(kSeenKeys));

  const std::string certificate_insert = (*this)(Insert(kCertificates));
  const std::string certificate_get = (*this)(key(kCertificates));

  const std::string server_list = (*this)(Select(kServers) + " ORDER BY name");
  const std::string server_get = (*this)(key(kServers));
  const std::string server_put = (*this)(Upsert(kServers));
  const std::string server_remove = (*this)("DELETE FROM servers" + WhereKey(kServers));
  const std::string aliases_all = (*this)(Select(kServerAliases) + " ORDER BY server, alias");
  const std::string aliases_of = (*this)(Select(kServerAliases) + " WHERE server = ? ORDER BY alias");
  const std::string alias_get = (*this)(key(kServerAliases));
  const std::string aliases_clear = (*this)("DELETE FROM server_aliases WHERE server = ?");
  // A plain Insert, unlike group_add: an alias that another server holds must fail as a conflict,
  // not be dropped without a word.
  const std::string alias_add = (*this)(Insert(kServerAliases));

  const std::string approver_get = (*this)(key(kApprovers));
  const std::string approver_list = (*this)(Select(kApprovers) + " ORDER BY name");
  const std::string approver_put = (*this)(Upsert(kApprovers));
  const std::string approver_remove = (*this)("DELETE FROM approvers" + WhereKey(kApprovers));
  const std::string groups_of = (*this)(Select(kApproverGroups) + " WHERE approver = ? ORDER BY grp");
  const std::string groups_all = (*this)(Select(kApproverGroups) + " ORDER BY approver, grp");
  const std::string groups_clear = (*this)("DELETE FROM approver_groups WHERE approver = ?");
  // InsertNew, so a group listed twice for one approver is stored once instead of failing the
  // whole save.
  const std::string group_add = (*this)(InsertNew(kApproverGroups));

  const std::string session_insert = (*this)(Insert(kWebSessions));
  const std::string session_get = (*this)(key(kWebSessions));
  const std::string session_touch = (*this)("UPDATE web_sessions SET last_seen = ?" + WhereKey(kWebSessions));
  const std::string session_delete = (*this)("DELETE FROM web_sessions" + WhereKey(kWebSessions));
  const std::string sessions_of_delete = (*this)("DELETE FROM web_sessions WHERE approver = ?");
  // Either limit is enough: a session in constant use still goes once it was created before the
  // second cut-off.
  const std::string sessions_stale = (*this)("DELETE FROM web_sessions WHERE last_seen < ? OR created_at < ?");
  const std::string sessions_ended = (*this)("DELETE FROM web_sessions WHERE expires_at <= ?");

  const std::string audit_append = (*this)(Insert(kAudit));
  const std::string audit_list = (*this)(Select(kAudit) + " WHERE at >= ? ORDER BY id LIMIT ?");
  const std::string audit_count = (*this)(Select(kAuditCount) + " WHERE action = ? AND at >= ?");
  // The history's text up to its filter on actions, and after it: the
  // number of actions changes the parameters' numbers, so it is numbered
  // per call.
  const std::string history_head = "SELECT " + SelectList(kAudit, "audit.") + ", " + SelectList(kHistory) +
                                   " FROM audit LEFT JOIN requests ON requests.id = audit.subject WHERE audit.at >= ?";
  // An empty filter is switched off by its first test, so each value is bound twice. The actor is
  // bound three times, because it also matches the part after the first colon: for 'web:ops' the
  // position is 4 and substr from 5 gives 'ops'. Without a colon the position is 0, substr starts
  // at 1 and the whole actor is compared again.
  const std::string history_tail =
      " AND (? = '' OR " + std::string(kHistoryColumns[0].name) + " = ?) AND (? = '' OR " +
      std::string(kHistoryColumns[1].name) + " = ?) AND (? = '' OR audit.actor = ? OR substr(audit.actor, " +
      std::string(d.position) + "(audit.actor, ':') + 1) = ?) ORDER BY audit.at DESC, audit.id DESC LIMIT ?";

  const std::string outgoing_add = (*this)(Insert(kOutgoing));
  // Rows another server is taking are skipped, not waited for; each goes to
  // one taker.
  const std::string outgoing_take =
      (*this)("DELETE FROM outgoing WHERE id IN (SELECT id FROM outgoing ORDER BY id LIMIT ?" +
              std::string(d.skip_locked) + ") RETURNING " + SelectList(kOutgoing));

  // The request is joined strictly, as the targets come from it, but the device loosely, so that a
  // certificate is still listed when its device row is gone. Only valid_before is compared with
  // the time: a certificate that has not become valid yet is listed too, and can be revoked in
  // advance.
  const std::string live_certificates =
      (*this)("SELECT " + SelectList(kLiveCertificates) +
              " FROM certificates JOIN requests ON requests.id = certificates.request_id"
              " LEFT JOIN devices ON devices.id = requests.device_id WHERE certificates.valid_before > ? AND NOT EXISTS"
              " (SELECT 1 FROM revoked_certificates WHERE revoked_certificates.serial = certificates.serial)"
              " ORDER BY certificates.serial");
  const std::string certificate_revoke = (*this)(InsertNew(kRevocations));
  // Certificates past their end are left out, since they are refused anyway; this keeps the
  // revocation list from growing for ever. The end is read from certificates, hence the join.
  const std::string revoked_serials =
      (*this)("SELECT " + SelectList(kSerials) +
              " FROM revoked_certificates JOIN certificates ON certificates.serial = revoked_certificates.serial"
              " WHERE certificates.valid_before > ? ORDER BY revoked_certificates.serial");
  // Raises the value and reads it back in one statement, so two writers cannot come away with the
  // same version.
  const std::string krl_bump =
      (*this)("UPDATE counters SET value = value + 1 WHERE name = 'krl_version' RETURNING " + SelectList(kCounters));
  const std::string krl_version = (*this)(Select(kCounters) + " WHERE name = 'krl_version'");
  const std::string fetch_put = (*this)(Upsert(kKrlFetches));
  const std::string fetch_list = (*this)(Select(kKrlFetches) + " ORDER BY host");

  const std::string lock_add = (*this)(Insert(kLocks));
  // A NULL until_at is a lock without an end. One whose end equals the bound time is no longer in
  // force.
  const std::string lock_list = (*this)(Select(kLocks) +
                                        " WHERE lifted_at IS NULL AND (until_at IS NULL OR until_at > ?)"
                                        " ORDER BY created_at, id");
  // Only locks still in force are touched: one that has run out keeps its own end and is not
  // marked as lifted afterwards.
  const std::string lock_lift = (*this)(
      "UPDATE locks SET lifted_at = ?, lifted_by = ? WHERE kind = ? AND name = ? AND lifted_at IS NULL"
      " AND (until_at IS NULL OR until_at > ?)");

  const std::string grant_put = (*this)(Upsert(kGrants));
  const std::string grant_get = (*this)(key(kGrants));
  const std::string grant_get_locked = (*this)(key(kGrants) + std::string(d.lock_row));
  // Shared by the plain and the locking query, so that both mean the same by a live window. The
  // count is compared strictly: with max_uses 3, the third use raises used to 3 and the window is
  // found no more, although until_at may be ahead.
  const std::string grant_live_where =
      " WHERE device_id = ? AND target_user = ? AND target_host = ?"
      " AND ended_at IS NULL AND until_at > ? AND used < max_uses";
  // Several windows can match at once; the one opened last wins, and the request ID settles a tie
  // so that repeated calls agree.
  const std::string grant_live =
      (*this)(Select(kGrants) + grant_live_where + " ORDER BY opened_at DESC, request_id LIMIT 1");
  // A use counted by one request is seen by the next: the window's row is
  // locked, and after the wait its conditions are checked again on what
  // the other committed.
  const std::string grant_live_locked = (*this)(
      Select(kGrants) + grant_live_where + " ORDER BY opened_at DESC, request_id LIMIT 1" + std::string(d.lock_row));
  const std::string fence = std::string(d.fence);

  // Only the sealer locks its row: writers of events never touch it.
  const std::string seal_get = (*this)(Select(kAuditSeal) + " WHERE name = 'head'");
  const std::string seal_get_locked = seal_get + std::string(d.lock_row);
  const std::string seal_put = (*this)(Upsert(kAuditSeal));
  // The range takes in its first id but not its end, so consecutive ranges meet without
  // overlapping.
  const std::string stored_audit = (*this)(Select(kStoredAudit) + " WHERE id >= ? AND id < ? ORDER BY id LIMIT ?");
  const std::string audit_links = (*this)(Select(kAuditLinks) + " WHERE id >= ? AND id < ? ORDER BY id");
  const std::string audit_link_add = (*this)(Insert(kAuditLinks));
  const std::string audit_last = (*this)(Select(kLastAuditID));
  const std::string audit_link_last = (*this)(Select(kLastAuditLinkID));
  const std::string checkpoint_add = (*this)(Insert(kAuditCheckpoints));
  const std::string checkpoint_list = (*this)(Select(kAuditCheckpoints) + " ORDER BY sealed_id, id");
  // The same conditions as grant_live_where without the device and targets; a change to what
  // counts as live has to be made in both.
  const std::string grants_live = (*this)(Select(kGrants) +
                                          " WHERE ended_at IS NULL AND until_at > ? AND used < max_uses"
                                          " ORDER BY opened_at DESC, request_id");

  const std::string identity_get = (*this)(key(kIdentities));
  const std::string identities_of = (*this)(Select(kIdentities) + " WHERE person = ? ORDER BY issuer, subject");
  const std::string identity_put = (*this)(Upsert(kIdentities));
  const std::string oidc_login_insert = (*this)(Insert(kOidcLogins));
  // One DELETE: of two callbacks with the same state, one gets the row.
  const std::string oidc_login_take =
      (*this)("DELETE FROM oidc_logins" + WhereKey(kOidcLogins) + " RETURNING " + SelectList(kOidcLogins));
  const std::string oidc_logins_expired = (*this)("DELETE FROM oidc_logins WHERE expires_at <= ?");

  const std::string passkey_add = (*this)(Insert(kPasskeys));
  // A writer reads the passkey to check an assertion and then moves its
  // counter: the row is locked, so two uses of one counter take turns.
  const std::string passkey_get = (*this)(key(kPasskeys));
  const std::string passkey_get_locked = (*this)(key(kPasskeys) + std::string(d.lock_row));
  const std::string passkeys_of = (*this)(Select(kPasskeys) + " WHERE approver = ? ORDER BY created_at, credential_id");
  const std::string passkey_touch = (*this)("UPDATE passkeys SET sign_count = ?, last_used = ?" + WhereKey(kPasskeys));
  // The approver is part of the condition, so naming someone else's credential removes nothing.
  // push_remove works the same way.
  const std::string passkey_remove = (*this)("DELETE FROM passkeys WHERE approver = ? AND credential_id = ?");
  const std::string challenge_add = (*this)(Insert(kChallenges));
  const std::string challenge_take =
      (*this)("DELETE FROM webauthn_challenges" + WhereKey(kChallenges) + " RETURNING " + SelectList(kChallenges));
  const std::string challenges_expired = (*this)("DELETE FROM webauthn_challenges WHERE expires_at < ?");
  // The counterpart of challenges_expired: at the exact moment of expires_at a challenge still
  // counts and is not deleted yet, so none is both.
  const std::string challenges_count = (*this)(Select(kChallengeCount) + " WHERE purpose = ? AND expires_at >= ?");

  const std::string push_put = (*this)(Upsert(kPushSubscriptions));
  const std::string pushes_of = (*this)(Select(kPushSubscriptions) + " WHERE approver = ? ORDER BY created_at, id");
  const std::string push_remove = (*this)("DELETE FROM push_subscriptions WHERE approver = ? AND id = ?");
  // By id alone, for a caller that acts on the subscription itself and not on behalf of its
  // approver.
  const std::string push_delete = (*this)("DELETE FROM push_subscriptions WHERE id = ?");
  const std::string push_touch = (*this)("UPDATE push_subscriptions SET last_ok = ? WHERE id = ?");
};

// Meant to be called once per dialect, not per transaction: it builds and numbers every statement.
std::shared_ptr<const Statements> MakeStatements(const Dialect& d) { return std::make_shared<const Statements>(d); }

// Runs the entries from index `version` on: at version 2 with five entries these are indexes 2, 3
// and 4, named 3, 4 and 5 in errors. A version at or past the end runs nothing and succeeds. The
// new version number is not stored here and no transaction is opened or committed, so both are the
// caller's part, as is rolling back when an entry fails.
Result<void> MigrateFrom(Driver& db, const Dialect& d, int version) {
  auto all = Migrations();
  for (int v = version; v < static_cast<int>(all.size()); ++v) {
    const Migration& m = all[static_cast<std::size_t>(v)];
    auto ok = db.Script(Numbered(d, m.sql));
    // The step in code runs only when the SQL succeeded, since it may rely on the tables and
    // columns just made.
    if (ok && m.after != nullptr) ok = m.after(db, d);
    if (!ok) return Fail(std::move(ok.error()).Wrap(Sprintf("migrate schema to version %d", v + 1)));
  }
  return {};
}

// Collects the whole result in memory, so a query that may match much needs a LIMIT in its text.
// It serves DELETE and UPDATE with RETURNING as well as SELECT. A row that cannot be decoded hands
// its error to the driver through the callback, and rows gathered before a failure are dropped.
template <class R>
Result<std::vector<R>> SqlTx::many(const std::string& sql, const Table<R>& t, std::span<const Value> params) {
  std::vector<R> out;
  auto n = db_.Run(sql, params, [&](const Cells& c) -> Result<void> {
    R r;
    ZEL_TRY(ReadRow(t, c, r));
    out.push_back(std::move(r));
    return {};
  });
  if (!n) return Fail(n.error());
  return out;
}

// Gives the first row, or nothing when there is none. Further rows are ignored without an error,
// so the statement itself must name a key or settle on one row with an order and a limit.
template <class R>
Result<std::optional<R>> SqlTx::one(const std::string& sql, const Table<R>& t, std::span<const Value> params) {
  ZEL_TRY_ASSIGN(auto rows, many(sql, t, params));
  if (rows.empty()) return std::optional<R>();
  return std::optional<R>(std::move(rows.front()));
}

// Fits the text of Insert, Upsert and InsertNew, whose parameters are the written columns in
// order; Update needs the order of BindUpdate. The number of rows is dropped, so a caller that
// must know whether a row was new binds for itself and uses exec.
template <class R>
Result<void> SqlTx::write(const std::string& sql, const Table<R>& t, const R& r) {
  std::vector<Value> params;
  ZEL_TRY(BindWritten(t, r, params));
  auto n = db_.Run(sql, params, {});
  if (!n) return Fail(n.error());
  return {};
}

Result<std::int64_t> SqlTx::exec(const std::string& sql, std::span<const Value> params) {
  return db_.Run(sql, params, {});
}

namespace {
// Turns a row count into plain success. Touching or deleting a row that does not exist therefore
// succeeds like any other.
Result<void> done(const Result<std::int64_t>& r) {
  if (!r) return Fail(r.error());
  return {};
}
}  // namespace

// Does nothing on an engine with no such statement. Otherwise call it before the write it guards:
// it waits for the writers already under way and keeps later ones out until this transaction ends.
Result<void> SqlTx::fence() {
  if (s_.fence.empty()) return {};
  return db_.Script(s_.fence);
}

// A device read by a writer stays as read until commit: a request made or
// approved for it cannot pass a revocation that is being written.
Result<std::optional<Device>> SqlTx::GetDevice(std::string_view id) {
  return one(writing_ ? s_.device_get_held : s_.device_get, kDevices, args(id));
}
Result<std::optional<Device>> SqlTx::FindDeviceByCode(std::string_view code) {
  // An empty code means there is none. Sent to the database, it could match a pending device whose
  // code column is empty.
  if (code.empty()) return std::optional<Device>();
  return one(writing_ ? s_.device_by_code_held : s_.device_by_code, kDevices, args(code));
}
Result<std::optional<Device>> SqlTx::FindDeviceBySigninDigest(std::string_view digest) {
  // As with the code, an empty digest must not find a device that has none.
  if (digest.empty()) return std::optional<Device>();
  return one(writing_ ? s_.device_by_signin_held : s_.device_by_signin, kDevices, args(digest));
}
Result<std::vector<Device>> SqlTx::FindDevicesByPrefix(std::string_view prefix, std::size_t limit) {
  // The prefix is bound twice, once for its length and once to compare with. An empty one matches
  // every device, up to the limit.
  return many(s_.device_by_prefix, kDevices, args(prefix, prefix, static_cast<std::int64_t>(limit)));
}
Result<std::vector<Device>> SqlTx::ListDevices() { return many(s_.device_list, kDevices, {}); }
Result<void> SqlTx::PutDevice(const Device& d) {
  // Revoking takes back the device's live certificates: none may be issued
  // meanwhile by a writer that read the device before.
  if (d.status == DeviceStatus::kRevoked) ZEL_TRY(fence());
  // The fence above depends on the status being saved, not on a change of it, so saving a device
  // that was already revoked runs it again.
  return write(s_.device_put, kDevices, d);
}
// The answer is in order of id, with each device once however often its id was given, and unknown
// ids are simply absent, so it cannot be matched to `ids` by position. 450 ids take three
// statements, of 200, 200 and 50.
Result<std::vector<Device>> SqlTx::GetDevices(std::span<const std::string> ids) {
  std::vector<Device> out;
  for (std::size_t at = 0; at < ids.size(); at += kIDsPerRead) {
    const auto part = ids.subspan(at, std::min(kIDsPerRead, ids.size() - at));
    // Built on each call because the number of parameters varies. Unlike GetDevice, this read does
    // not hold the rows in a writing transaction, so a decision about one device should not rest
    // on it.
    std::string sql = Select(kDevices) + " WHERE id IN (";
    std::vector<Value> params;
    for (const std::string& id : part) {
      sql += params.empty() ? "?" : ", ?";
      params.emplace_back(std::string_view(id));
    }
    ZEL_TRY_ASSIGN(auto rows, many(Numbered(s_.d, sql + ")"), kDevices, params));
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  // An id repeated in two portions comes back from both statements. std::unique drops only
  // neighbours that are equal, so the sort has to come first.
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.id < b.id; });
  out.erase(std::unique(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.id == b.id; }),
            out.end());
  return out;
}
Result<std::vector<Device>> SqlTx::ListWaitingDevices(const Time& now, std::size_t limit) {
  return many(s_.devices_waiting, kDevices, args(now, static_cast<std::int64_t>(limit)));
}
// An empty network counts the devices of all networks, not those without one.
Result<std::int64_t> SqlTx::CountWaitingDevices(const Time& now, std::string_view network) {
  // The network comes before the time, as in the statement's text.
  auto row = network.empty() ? one(s_.devices_waiting_count, kDeviceCount, args(now))
                             : one(s_.devices_waiting_count_in, kDeviceCount, args(network, now));
  if (!row) return Fail(row.error());
  return *row ? (*row)->count : 0;
}
Result<std::int64_t> SqlTx::DeleteExpiredPendingDevices(const Time& before) {
  return exec(s_.devices_expired_delete, args(before));
}

// A writer reads a request to decide on it: the row is locked, so two
// deciders take turns and the second sees the first's decision.
Result<std::optional<Request>> SqlTx::GetRequest(std::string_view id) {
  return one(writing_ ? s_.request_get_locked : s_.request_get, kRequests, args(id));
}
Result<void> SqlTx::InsertRequest(const Request& r) {
  ZEL_TRY(write(s_.request_insert, kRequests, r));
  // Noted only after the insert has succeeded; UpdateRequest looks here to decide whether anyone
  // else can know of the request.
  made_.push_back(r.id);
  return {};
}
// A request decided in the transaction that made it (auto-approved,
// covered by a reuse window) is told nobody: no answer about it can be kept
// anywhere before it commits. On PostgreSQL that also spares the commit the
// notice's lock, which every notifying transaction of the cluster takes in
// turn until its commit is flushed.
Result<void> SqlTx::UpdateRequest(const Request& r) {
  std::vector<Value> params;
  // Update names its SET columns first and the key last, so the key's value has to be bound last,
  // though it is the first column of the description.
  ZEL_TRY(BindUpdate(kRequests, r, params));
  const bool made_here = std::find(made_.begin(), made_.end(), r.id) != made_.end();
  ZEL_TRY_ASSIGN(auto n, exec(made_here ? s_.request_update_new : s_.request_update, params));
  // To the database an UPDATE that matches no row is no error, so it is made one here. The text a
  // dialect puts around the update must leave this count at 1 for a request that was found.
  if (n != 1) return Fail(Error::New("update request " + r.id + ": no such request"));
  // Added only once the update has succeeded. A request updated twice in one transaction is listed
  // twice.
  if (!made_here) changed_.push_back(r.id);
  return {};
}
Result<std::vector<Request>> SqlTx::ListRequests(const RequestFilter& f) {
  return many(f.pending_only ? s_.request_list_pending : s_.request_list, kRequests,
              args(static_cast<std::int64_t>(f.limit)));
}
Result<std::vector<std::pair<RequestStatus, std::int64_t>>> SqlTx::CountRequests() {
  ZEL_TRY_ASSIGN(auto rows, many(s_.request_counts, kStatusCounts, {}));
  std::vector<std::pair<RequestStatus, std::int64_t>> out;
  for (const StatusCount& c : rows) out.emplace_back(c.status, c.count);
  return out;
}
// The ids are read without a lock, so another transaction may decide one of these requests before
// it is handled. Read each again through GetRequest in a writing transaction and check its status
// before acting on it.
Result<std::vector<std::string>> SqlTx::DuePendingRequests(const Time& now) {
  ZEL_TRY_ASSIGN(auto rows, many(s_.request_due, kRequestIDs, args(now, now)));
  std::vector<std::string> out;
  for (RowID& r : rows) out.push_back(std::move(r.id));
  return out;
}

Result<void> SqlTx::AddApproval(const Approval& a) { return write(s_.approval_add, kApprovals, a); }
Result<std::vector<Approval>> SqlTx::ListApprovals(std::string_view request_id) {
  return many(s_.approval_list, kApprovals, args(request_id));
}

// The rows of the requests themselves are not touched; the ids tell the caller which ones lost an
// approval.
Result<std::vector<std::string>> SqlTx::RemoveOpenApprovalsOf(std::string_view approver) {
  ZEL_TRY_ASSIGN(auto rows, many(s_.approvals_open_remove, kApprovalRequests, args(approver)));
  std::vector<std::string> ids;
  for (RowID& r : rows) ids.push_back(std::move(r.id));
  // RETURNING promises no order. Sorting gives callers that go on to lock these requests the same
  // sequence each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// True only for a digest that was not stored yet: a known one changes no row and keeps its first
// seen_at. Test and insert are one statement, so of two callers with the same digest only one gets
// true.
Result<bool> SqlTx::RememberKey(std::span<const std::uint8_t> digest, const Time& at) {
  std::vector<Value> params;
  ZEL_TRY(BindWritten(kSeenKeys, SeenKey{digest, at}, params));
  ZEL_TRY_ASSIGN(auto n, exec(s_.key_remember, params));
  return n == 1;
}

// This transaction is itself the table of certificates the draws are checked against. Nothing is
// reserved: another writer could insert the same serial before this one does, and then the key
// makes InsertCertificate fail.
Result<std::int64_t> SqlTx::NextSerial() { return UnusedSerial(*this, RandomSerial); }
Result<void> SqlTx::InsertCertificate(const IssuedCert& c) { return write(s_.certificate_insert, kCertificates, c); }
Result<std::optional<IssuedCert>> SqlTx::GetCertificate(std::int64_t serial) {
  return one(s_.certificate_get, kCertificates, args(serial));
}

Result<std::vector<Server>> SqlTx::ListServers() {
  ZEL_TRY_ASSIGN(auto list, many(s_.server_list, kServers, {}));
  ZEL_TRY_ASSIGN(auto aliases, many(s_.aliases_all, kServerAliases, {}));
  // Both lists are sorted by server name.
  auto a = aliases.begin();
  // One walk through both lists, in which `a` never goes back. This needs the database to sort the
  // names as std::string compares them, byte by byte; under another order aliases would be passed
  // over. An alias whose server is not in the list is skipped by the first loop.
  for (Server& s : list) {
    while (a != aliases.end() && a->server < s.name) ++a;
    for (; a != aliases.end() && a->server == s.name; ++a) s.aliases.push_back(std::move(a->alias));
  }
  return list;
}
// An alias is tried before the name, so when a text is both, the alias decides. It is followed one
// step only: what it names is looked up as a server, not as another alias.
Result<std::optional<Server>> SqlTx::FindServer(std::string_view name) {
  std::string owner(name);
  ZEL_TRY_ASSIGN(auto alias, one(s_.alias_get, kServerAliases, args(name)));
  if (alias) owner = std::move(alias->server);
  ZEL_TRY_ASSIGN(auto s, one(s_.server_get, kServers, args(owner)));
  if (!s) return s;
  ZEL_TRY_ASSIGN(auto aliases, many(s_.aliases_of, kServerAliases, args(owner)));
  for (ServerAlias& x : aliases) s->aliases.push_back(std::move(x.alias));
  return s;
}
// The given aliases replace the stored ones entirely, so one left out of s.aliases is dropped. The
// server is written first, so that it exists when the aliases naming it are added. A conflict
// half-way leaves the old aliases deleted until the transaction is rolled back, which the caller
// must do.
Result<void> SqlTx::PutServer(const Server& s) {
  ZEL_TRY(write(s_.server_put, kServers, s));
  if (auto ok = exec(s_.aliases_clear, args(s.name)); !ok) return done(ok);
  for (const std::string& a : s.aliases) {
    ZEL_TRY(write(s_.alias_add, kServerAliases, ServerAlias{a, s.name}));
  }
  return {};
}
Result<bool> SqlTx::RemoveServer(std::string_view name) {
  ZEL_TRY_ASSIGN(auto n, exec(s_.server_remove, args(name)));
  return n > 0;
}

Result<std::optional<Approver>> SqlTx::GetApprover(std::string_view name) {
  auto a = one(s_.approver_get, kApprovers, args(name));
  // Hands on an error and an unknown approver alike, so that below this line there is an approver
  // to add groups to.
  if (!a || !*a) return a;
  ZEL_TRY_ASSIGN(auto groups, many(s_.groups_of, kApproverGroups, args(name)));
  for (ApproverGroup& g : groups) (*a)->groups.push_back(std::move(g.group));
  return a;
}
Result<std::vector<Approver>> SqlTx::ListApprovers() {
  ZEL_TRY_ASSIGN(auto list, many(s_.approver_list, kApprovers, {}));
  ZEL_TRY_ASSIGN(auto groups, many(s_.groups_all, kApproverGroups, {}));
  // Both lists are sorted by approver.
  auto g = groups.begin();
  // The same walk as in ListServers, with the same need for byte order. An approver without groups
  // keeps an empty list.
  for (Approver& a : list) {
    while (g != groups.end() && g->approver < a.name) ++g;
    for (; g != groups.end() && g->approver == a.name; ++g) a.groups.push_back(std::move(g->group));
  }
  return list;
}
// Replaces all the groups, as PutServer does the aliases: saving an approver that was read without
// its groups would remove them.
Result<void> SqlTx::PutApprover(const Approver& a) {
  ZEL_TRY(write(s_.approver_put, kApprovers, a));
  if (auto ok = exec(s_.groups_clear, args(a.name)); !ok) return done(ok);
  for (const std::string& g : a.groups) {
    ZEL_TRY(write(s_.group_add, kApproverGroups, ApproverGroup{a.name, g}));
  }
  return {};
}
Result<bool> SqlTx::RemoveApprover(std::string_view name) {
  ZEL_TRY_ASSIGN(auto n, exec(s_.approver_remove, args(name)));
  return n > 0;
}

Result<void> SqlTx::InsertWebSession(const WebSession& s) { return write(s_.session_insert, kWebSessions, s); }
Result<std::optional<WebSession>> SqlTx::GetWebSession(std::string_view id) {
  return one(s_.session_get, kWebSessions, args(id));
}
Result<void> SqlTx::TouchWebSession(std::string_view id, const Time& last_seen) {
  // The time is bound before the id because SET comes before WHERE in the text.
  return done(exec(s_.session_touch, args(last_seen, id)));
}
Result<void> SqlTx::DeleteWebSession(std::string_view id) { return done(exec(s_.session_delete, args(id))); }
Result<void> SqlTx::DeleteWebSessionsOf(std::string_view approver) {
  return done(exec(s_.sessions_of_delete, args(approver)));
}
// Both arguments are moments, not durations: for a limit of one hour the caller passes the present
// time less an hour.
Result<std::int64_t> SqlTx::DeleteStaleWebSessions(const Time& idle_since, const Time& created_since) {
  return exec(s_.sessions_stale, args(idle_since, created_since));
}

Result<std::int64_t> SqlTx::DeleteEndedWebSessions(const Time& now) { return exec(s_.sessions_ended, args(now)); }

Result<void> SqlTx::AppendAudit(const AuditEvent& e) { return write(s_.audit_append, kAudit, e); }
Result<std::vector<AuditEvent>> SqlTx::ListAudit(const Time& since, std::size_t limit) {
  // A zero time means from the beginning, and the smallest integer lets every event through. Other
  // times are compared as Unix nanoseconds.
  const std::int64_t from = since.IsZero() ? std::int64_t{INT64_MIN} : since.UnixNano();
  return many(s_.audit_list, kAudit, args(from, static_cast<std::int64_t>(limit)));
}
Result<std::int64_t> SqlTx::CountAudit(std::string_view action, const Time& since) {
  auto row = one(s_.audit_count, kAuditCount, args(action, since.UnixNano()));
  if (!row) return Fail(row.error());
  return *row ? (*row)->count : 0;
}
// Puts the statement together from three parts, with the filter on actions, if there is one, in
// the middle. An event whose subject is no request is still listed, as the requests are joined
// loosely. The newest come first, so the limit cuts off the oldest.
Result<std::vector<HistoryEntry>> SqlTx::ListHistory(const HistoryFilter& f) {
  if (f.actions.size() > kMaxHistoryActions) {
    return Fail(Error::New(Sprintf("history: more than %zu actions", kMaxHistoryActions)));
  }
  std::string sql = s_.history_head;
  std::vector<Value> params{f.since.IsZero() ? std::int64_t{INT64_MIN} : f.since.UnixNano()};
  if (!f.actions.empty()) {
    sql += " AND audit.action IN (";
    for (const std::string& a : f.actions) {
      // The start time is already in params, so a size of 1 marks the first action, which takes no
      // comma.
      sql += params.size() == 1 ? "?" : ", ?";
      params.emplace_back(std::string_view(a));
    }
    sql += ")";
  }
  sql += s_.history_tail;
  // Seven values for the seven marks in history_tail, in its order; the two must change together.
  // With two actions they become parameters 4 to 10, and the limit is number 11.
  for (const std::string* v :
       {&f.target_user, &f.target_user, &f.target_host, &f.target_host, &f.actor, &f.actor, &f.actor}) {
    params.emplace_back(std::string_view(*v));
  }
  params.emplace_back(static_cast<std::int64_t>(f.limit));

  std::vector<HistoryEntry> out;
  // Each row holds the event's cells followed by those of kHistory. SelectList leaves out columns
  // that are not read, so only readable ones may be counted here, or the second ReadRow would
  // start at the wrong cell.
  const int event_cells = static_cast<int>(std::count_if(std::begin(kAuditColumns), std::end(kAuditColumns),
                                                         [](const Column<AuditEvent>& c) { return c.Read(); }));
  auto n = db_.Run(Numbered(s_.d, sql), params, [&](const Cells& c) -> Result<void> {
    HistoryEntry h;
    ZEL_TRY(ReadRow(kAudit, c, h.event));
    ZEL_TRY(ReadRow(kHistory, c, h, event_cells));
    out.push_back(std::move(h));
    return {};
  });
  if (!n) return Fail(n.error());
  return out;
}

Result<void> SqlTx::AddOutgoing(const Outgoing& o) { return write(s_.outgoing_add, kOutgoing, o); }
// Taking a message deletes it. It is gone once this transaction commits and back again if it rolls
// back, so whatever must not be lost has to be done before the commit.
Result<std::vector<Outgoing>> SqlTx::TakeOutgoing(std::size_t limit) {
  auto rows = many(s_.outgoing_take, kOutgoing, args(static_cast<std::int64_t>(limit)));
  // The inner SELECT picks the lowest ids, but the DELETE may return them in any order.
  if (rows) std::sort(rows->begin(), rows->end(), [](const Outgoing& a, const Outgoing& b) { return a.id < b.id; });
  return rows;
}

// ---- revocation ----

Result<std::vector<LiveCertificate>> SqlTx::ListLiveCertificates(const Time& now) {
  return many(s_.live_certificates, kLiveCertificates, args(now));
}
// True only when this call wrote the revocation; false means that the certificate was revoked
// before, which is no error.
Result<bool> SqlTx::RevokeCertificate(const CertificateRevocation& r) {
  std::vector<Value> params;
  if (auto ok = BindWritten(kRevocations, r, params); !ok) return Fail(ok.error());
  auto n = exec(s_.certificate_revoke, params);
  if (!n) return Fail(n.error());
  return *n == 1;
}
Result<std::vector<std::int64_t>> SqlTx::RevokedSerials(const Time& now) {
  auto rows = many(s_.revoked_serials, kSerials, args(now));
  if (!rows) return Fail(rows.error());
  std::vector<std::int64_t> out;
  for (const RowSerial& r : *rows) out.push_back(r.serial);
  return out;
}
Result<std::int64_t> SqlTx::BumpKrlVersion() {
  auto c = one(s_.krl_bump, kCounters, {});
  if (!c) return Fail(c.error());
  // The UPDATE creates no counter, so a missing one returns no row. Starting again from some
  // number instead could repeat versions already given out.
  if (!*c) return Fail(Error::Of(StorageError{"revocation list version counter missing"}));
  return (*c)->value;
}
Result<std::int64_t> SqlTx::KrlVersion() {
  auto c = one(s_.krl_version, kCounters, {});
  if (!c) return Fail(c.error());
  if (!*c) return Fail(Error::Of(StorageError{"revocation list version counter missing"}));
  return (*c)->value;
}
Result<void> SqlTx::RecordKrlFetch(const KrlFetch& f) { return write(s_.fetch_put, kKrlFetches, f); }
Result<std::vector<KrlFetch>> SqlTx::ListKrlFetches() { return many(s_.fetch_list, kKrlFetches, {}); }

// A lock takes back live certificates: none may be issued meanwhile by a
// writer that checked the locks before this one committed.
Result<void> SqlTx::AddLock(const Lock& l) {
  ZEL_TRY(fence());
  return write(s_.lock_add, kLocks, l);
}
Result<std::vector<Lock>> SqlTx::ListLocks(const Time& now) { return many(s_.lock_list, kLocks, args(now)); }
// Several locks of the same kind and name end together, and the result is how many did; zero means
// that none was in force. The time is bound twice, first as the moment of lifting and last to test
// the end.
Result<std::int64_t> SqlTx::LiftLocks(std::string_view kind, std::string_view name, const Time& now,
                                      std::string_view by) {
  return exec(s_.lock_lift, args(now, by, kind, name, now));
}

Result<void> SqlTx::PutGrant(const Grant& g) { return write(s_.grant_put, kGrants, g); }
Result<std::optional<Grant>> SqlTx::GetGrant(std::string_view request_id) {
  return one(writing_ ? s_.grant_get_locked : s_.grant_get, kGrants, args(request_id));
}
Result<std::optional<Grant>> SqlTx::FindLiveGrant(std::string_view device_id, std::string_view target_user,
                                                  std::string_view target_host, const Time& now) {
  // While writing, the row found stays locked until commit, so the caller can raise `used` and
  // save it with PutGrant without losing a use counted by another writer.
  return one(writing_ ? s_.grant_live_locked : s_.grant_live, kGrants, args(device_id, target_user, target_host, now));
}
Result<std::vector<Grant>> SqlTx::ListLiveGrants(const Time& now) { return many(s_.grants_live, kGrants, args(now)); }

Result<std::optional<Identity>> SqlTx::GetIdentity(std::string_view issuer, std::string_view subject) {
  return one(s_.identity_get, kIdentities, args(issuer, subject));
}
Result<std::vector<Identity>> SqlTx::IdentitiesOf(std::string_view person) {
  return many(s_.identities_of, kIdentities, args(person));
}
Result<void> SqlTx::PutIdentity(const Identity& i) { return write(s_.identity_put, kIdentities, i); }
Result<void> SqlTx::InsertOidcLogin(const OidcLogin& l) { return write(s_.oidc_login_insert, kOidcLogins, l); }
// The row is gone after this call, whatever the caller does with it. The statement does not test
// its age, so expires_at has to be checked on the result; the same goes for TakeChallenge.
Result<std::optional<OidcLogin>> SqlTx::TakeOidcLogin(std::string_view state_digest) {
  return one(s_.oidc_login_take, kOidcLogins, args(state_digest));
}
Result<std::int64_t> SqlTx::DeleteExpiredOidcLogins(const Time& now) { return exec(s_.oidc_logins_expired, args(now)); }

Result<void> SqlTx::AddPasskey(const Passkey& p) { return write(s_.passkey_add, kPasskeys, p); }
Result<std::optional<Passkey>> SqlTx::GetPasskey(std::span<const std::uint8_t> credential_id) {
  return one(writing_ ? s_.passkey_get_locked : s_.passkey_get, kPasskeys, args(credential_id));
}
Result<std::vector<Passkey>> SqlTx::ListPasskeys(std::string_view approver) {
  return many(s_.passkeys_of, kPasskeys, args(approver));
}
// Sets the counter without comparing it with the stored one. That comparison is the caller's, on
// the row GetPasskey locked in this same transaction.
Result<void> SqlTx::TouchPasskey(std::span<const std::uint8_t> credential_id, std::int64_t sign_count,
                                 const Time& used) {
  return done(exec(s_.passkey_touch, args(sign_count, used, credential_id)));
}
Result<bool> SqlTx::RemovePasskey(std::string_view approver, std::span<const std::uint8_t> credential_id) {
  ZEL_TRY_ASSIGN(auto n, exec(s_.passkey_remove, args(approver, credential_id)));
  return n > 0;
}
Result<void> SqlTx::AddChallenge(const WebAuthnChallenge& c) { return write(s_.challenge_add, kChallenges, c); }
Result<std::optional<WebAuthnChallenge>> SqlTx::TakeChallenge(std::string_view digest) {
  return one(s_.challenge_take, kChallenges, args(digest));
}
Result<std::int64_t> SqlTx::DeleteExpiredChallenges(const Time& now) { return exec(s_.challenges_expired, args(now)); }
Result<std::int64_t> SqlTx::CountChallenges(std::string_view purpose, const Time& now) {
  auto row = one(s_.challenges_count, kChallengeCount, args(purpose, now));
  if (!row) return Fail(row.error());
  return *row ? (*row)->count : 0;
}

// ---- the audit trail's chain ----

Result<AuditSeal> SqlTx::GetAuditSeal() {
  ZEL_TRY_ASSIGN(auto row, one(writing_ ? s_.seal_get_locked : s_.seal_get, kAuditSeal, {}));
  // Reported as an error and not as an empty seal, which would look like a chain that has not
  // begun.
  if (!row) return Fail(Error::Of(StorageError{"audit seal row missing"}));
  return std::move(*row);
}
Result<void> SqlTx::PutAuditSeal(const AuditSeal& s) { return write(s_.seal_put, kAuditSeal, s); }
// With first 101 and end 201 the last id that can come back is 200. The limit may cut the list
// short, and ids can have gaps, so go on from the last id returned plus one, not from first plus
// the number of rows.
Result<std::vector<StoredAudit>> SqlTx::ListStoredAudit(std::int64_t first, std::int64_t end, std::size_t limit) {
  return many(s_.stored_audit, kStoredAudit, args(first, end, static_cast<std::int64_t>(limit)));
}
Result<std::vector<AuditLink>> SqlTx::ListAuditLinks(std::int64_t first, std::int64_t end) {
  return many(s_.audit_links, kAuditLinks, args(first, end));
}
Result<void> SqlTx::AddAuditLink(const AuditLink& l) { return write(s_.audit_link_add, kAuditLinks, l); }
// 0 when there are no events. Where writers run side by side, a higher id can be committed before
// a lower one, so this does not promise that every event below it is visible yet.
Result<std::int64_t> SqlTx::LastAuditID() {
  ZEL_TRY_ASSIGN(auto row, one(s_.audit_last, kLastAuditID, {}));
  return row ? row->count : 0;
}
Result<std::int64_t> SqlTx::LastAuditLinkID() {
  ZEL_TRY_ASSIGN(auto row, one(s_.audit_link_last, kLastAuditLinkID, {}));
  return row ? row->count : 0;
}
Result<void> SqlTx::AddAuditCheckpoint(const AuditCheckpoint& c) {
  return write(s_.checkpoint_add, kAuditCheckpoints, c);
}
Result<std::vector<AuditCheckpoint>> SqlTx::ListAuditCheckpoints() {
  return many(s_.checkpoint_list, kAuditCheckpoints, {});
}

Result<void> SqlTx::PutPushSubscription(const PushSubscription& s) { return write(s_.push_put, kPushSubscriptions, s); }
Result<std::vector<PushSubscription>> SqlTx::ListPushSubscriptions(std::string_view approver) {
  return many(s_.pushes_of, kPushSubscriptions, args(approver));
}
// False when the approver has no such subscription, including when the id belongs to someone else.
Result<bool> SqlTx::RemovePushSubscription(std::string_view approver, std::string_view id) {
  ZEL_TRY_ASSIGN(auto n, exec(s_.push_remove, args(approver, id)));
  return n > 0;
}
Result<bool> SqlTx::DeletePushSubscription(std::string_view id) {
  ZEL_TRY_ASSIGN(auto n, exec(s_.push_delete, args(id)));
  return n > 0;
}
Result<void> SqlTx::TouchPushSubscription(std::string_view id, const Time& ok) {
  return done(exec(s_.push_touch, args(ok, id)));
}

}  // namespace zel::server::store
