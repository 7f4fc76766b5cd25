/*
 * Gives a unit of work its view of the store, turning each call into statements on the engine's
 * open transaction. The SQLite engine makes the statements once per store, builds a SqlTx around
 * its Driver for each transaction, runs the work, then commits or rolls back by the work's result.
 * Request ids gathered on the way are read through Changed() after the commit and told to
 * subscribers; a rollback drops them with the object. MigrateFrom runs inside such a transaction
 * too, and the engine records the new schema version after it, before the commit.
 */
#pragma once
// The operations of a transaction, written once for every SQL engine: the
// statements come from the row descriptions (schema.h) in the engine's
// Dialect, and run through the engine's Driver. An engine supplies the
// connection, the transaction around the work and the schema version's
// keeping; everything between BEGIN and COMMIT is here.

#include <memory>
#include <string>
#include <vector>

#include "server/store/schema.h"
#include "server/store/sql.h"
#include "server/store/store.h"

namespace zel::server::store {

// Every statement in one engine's form, made once when a store opens.
struct Statements;
// Statements stays incomplete for engines: a shared_ptr carries its deleter with it, where a
// unique_ptr would need the full struct to destroy it. The store must hold the pointer for as long
// as a SqlTx uses it, since SqlTx keeps only a reference.
std::shared_ptr<const Statements> MakeStatements(const Dialect& d);

// Runs the migrations after `version` up to SchemaVersion() inside the
// engine's open transaction.
Result<void> MigrateFrom(Driver& db, const Dialect& d, int version);

// Lives for one transaction and leaves its end to the engine. The SQLite engine rolls back only
// when the work itself returns a failure, so a work that swallows a failed call and returns
// success has its other changes committed.
class SqlTx final : public Tx {
 public:
  // `writing`: inside a write transaction, whose reads of the rows it
  // decides on lock them.
  SqlTx(Driver& db, const Statements& s, bool writing = false) : db_(db), s_(s), writing_(writing) {}

  // The two layers answer different questions: a failed Result means the store could not be asked,
  // an empty optional that it holds no such row.
  Result<std::optional<Device>> GetDevice(std::string_view id) override;
  Result<std::optional<Device>> FindDeviceByCode(std::string_view code) override;
  Result<std::optional<Device>> FindDeviceBySigninDigest(std::string_view digest) override;
  Result<std::vector<Device>> FindDevicesByPrefix(std::string_view prefix, std::size_t limit) override;
  Result<std::vector<Device>> ListDevices() override;
  // Changes belong in the store's Write. SQLite's Read begins DEFERRED, and a change made there
  // after a read can fail as busy if another connection has committed in between.
  Result<void> PutDevice(const Device& d) override;
  Result<std::vector<Device>> GetDevices(std::span<const std::string> ids) override;
  Result<std::vector<Device>> ListWaitingDevices(const Time& now, std::size_t limit) override;
  Result<std::int64_t> CountWaitingDevices(const Time& now, std::string_view network) override;
  Result<std::int64_t> DeleteExpiredPendingDevices(const Time& before) override;

  Result<std::optional<Request>> GetRequest(std::string_view id) override;
  // A broken constraint, such as a duplicate key, comes back from the SQLite driver as
  // ErrConflict, while its other step failures are a StorageError.
  Result<void> InsertRequest(const Request& r) override;
  Result<void> UpdateRequest(const Request& r) override;
  Result<std::vector<Request>> ListRequests(const RequestFilter& f) override;
  Result<std::vector<std::pair<RequestStatus, std::int64_t>>> CountRequests() override;
  Result<std::vector<std::string>> DuePendingRequests(const Time& now) override;

  Result<void> AddApproval(const Approval& a) override;
  Result<std::vector<Approval>> ListApprovals(std::string_view request_id) override;
  Result<std::vector<std::string>> RemoveOpenApprovalsOf(std::string_view approver) override;

  Result<bool> RememberKey(std::span<const std::uint8_t> digest, const Time& at) override;

  Result<std::int64_t> NextSerial() override;
  Result<void> InsertCertificate(const IssuedCert& c) override;
  Result<std::optional<IssuedCert>> GetCertificate(std::int64_t serial) override;

  Result<std::vector<Server>> ListServers() override;
  Result<std::optional<Server>> FindServer(std::string_view name) override;
  Result<void> PutServer(const Server& s) override;
  Result<bool> RemoveServer(std::string_view name) override;

  Result<std::optional<Approver>> GetApprover(std::string_view name) override;
  Result<std::vector<Approver>> ListApprovers() override;
  Result<void> PutApprover(const Approver& a) override;
  Result<bool> RemoveApprover(std::string_view name) override;

  Result<void> InsertWebSession(const WebSession& s) override;
  Result<std::optional<WebSession>> GetWebSession(std::string_view id) override;
  Result<void> TouchWebSession(std::string_view id, const Time& last_seen) override;
  Result<void> DeleteWebSession(std::string_view id) override;
  Result<void> DeleteWebSessionsOf(std::string_view approver) override;
  Result<std::int64_t> DeleteStaleWebSessions(const Time& idle_since, const Time& created_since) override;
  Result<std::int64_t> DeleteEndedWebSessions(const Time& now) override;

  // Called in the same work as the change it records, the event commits or rolls back together
  // with that change.
  Result<void> AppendAudit(const AuditEvent& e) override;
  Result<std::vector<AuditEvent>> ListAudit(const Time& since, std::size_t limit) override;
  Result<std::int64_t> CountAudit(std::string_view action, const Time& since) override;
  Result<std::vector<HistoryEntry>> ListHistory(const HistoryFilter& f) override;

  Result<void> AddOutgoing(const Outgoing& o) override;
  Result<std::vector<Outgoing>> TakeOutgoing(std::size_t limit) override;

  Result<std::vector<LiveCertificate>> ListLiveCertificates(const Time& now) override;
  Result<bool> RevokeCertificate(const CertificateRevocation& r) override;
  Result<std::vector<std::int64_t>> RevokedSerials(const Time& now) override;
  Result<std::int64_t> BumpKrlVersion() override;
  Result<std::int64_t> KrlVersion() override;
  Result<void> RecordKrlFetch(const KrlFetch& f) override;
  Result<std::vector<KrlFetch>> ListKrlFetches() override;

  Result<void> AddLock(const Lock& l) override;
  Result<std::vector<Lock>> ListLocks(const Time& now) override;
  Result<std::int64_t> LiftLocks(std::string_view kind, std::string_view name, const Time& now,
                                 std::string_view by) override;

  Result<void> PutGrant(const Grant& g) override;
  Result<std::optional<Grant>> GetGrant(std::string_view request_id) override;
  Result<std::optional<Grant>> FindLiveGrant(std::string_view device_id, std::string_view target_user,
                                             std::string_view target_host, const Time& now) override;
  Result<std::vector<Grant>> ListLiveGrants(const Time& now) override;

  Result<std::optional<Identity>> GetIdentity(std::string_view issuer, std::string_view subject) override;
  Result<std::vector<Identity>> IdentitiesOf(std::string_view person) override;
  Result<void> PutIdentity(const Identity& i) override;
  Result<void> InsertOidcLogin(const OidcLogin& l) override;
  // Whatever this changes is undone if the work later returns a failure. A caller that refuses a
  // login but wants the take to last must let the work succeed and carry the refusal out another
  // way.
  Result<std::optional<OidcLogin>> TakeOidcLogin(std::string_view state_digest) override;
  Result<std::int64_t> DeleteExpiredOidcLogins(const Time& now) override;

  Result<void> AddPasskey(const Passkey& p) override;
  Result<std::optional<Passkey>> GetPasskey(std::span<const std::uint8_t> credential_id) override;
  Result<std::vector<Passkey>> ListPasskeys(std::string_view approver) override;
  Result<void> TouchPasskey(std::span<const std::uint8_t> credential_id, std::int64_t sign_count,
                            const Time& used) override;
  Result<bool> RemovePasskey(std::string_view approver, std::span<const std::uint8_t> credential_id) override;
  Result<void> AddChallenge(const WebAuthnChallenge& c) override;
  Result<std::optional<WebAuthnChallenge>> TakeChallenge(std::string_view digest) override;
  Result<std::int64_t> DeleteExpiredChallenges(const Time& now) override;
  Result<std::int64_t> CountChallenges(std::string_view purpose, const Time& now) override;

  Result<void> PutPushSubscription(const PushSubscription& s) override;
  Result<std::vector<PushSubscription>> ListPushSubscriptions(std::string_view approver) override;
  Result<bool> RemovePushSubscription(std::string_view approver, std::string_view id) override;
  Result<bool> DeletePushSubscription(std::string_view id) override;
  Result<void> TouchPushSubscription(std::string_view id, const Time& ok) override;

  // The requests this transaction changed, for the engine to tell once it
  // commits (repeats possible).
  const std::vector<std::string>& Changed() const { return changed_; }

  Result<AuditSeal> GetAuditSeal() override;
  Result<void> PutAuditSeal(const AuditSeal& s) override;
  Result<std::vector<StoredAudit>> ListStoredAudit(std::int64_t first, std::int64_t end, std::size_t limit) override;
  Result<std::vector<AuditLink>> ListAuditLinks(std::int64_t first, std::int64_t end) override;
  Result<void> AddAuditLink(const AuditLink& l) override;
  Result<std::int64_t> LastAuditID() override;
  Result<std::int64_t> LastAuditLinkID() override;
  Result<void> AddAuditCheckpoint(const AuditCheckpoint& c) override;
  Result<std::vector<AuditCheckpoint>> ListAuditCheckpoints() override;

 private:
  // Each row has to be copied into an R while the Driver's sink is being called, because the cells
  // show only the current row. The SQLite driver also keeps a single current statement, so a sink
  // must not run another one on the same driver.
  template <class R>
  Result<std::vector<R>> many(const std::string& sql, const Table<R>& t, std::span<const Value> args);
  template <class R>
  Result<std::optional<R>> one(const std::string& sql, const Table<R>& t, std::span<const Value> args);
  // Takes no args: the values to bind come from `r`, by way of the row description `t`.
  template <class R>
  Result<void> write(const std::string& sql, const Table<R>& t, const R& r);
  // In the SQLite driver, Run counts rows stepped for a read-only statement and rows changed for
  // others: a DELETE that removes three rows gives 3, and one that matches none gives 0, not a
  // failure.
  Result<std::int64_t> exec(const std::string& sql, std::span<const Value> args);

  Result<void> fence();

  // Borrowed, like s_: both must outlive this object.
  Driver& db_;
  const Statements& s_;
  // The SQLite engine leaves this false even for writes: BEGIN IMMEDIATE takes the database's one
  // write lock before the first read, so rows need no locks of their own.
  bool writing_;
  // Read by the engine only after COMMIT succeeds, so subscribers never hear of a change that was
  // rolled back.
  std::vector<std::string> changed_;
  std::vector<std::string> made_;  // requests inserted here
};

}  // namespace zel::server::store
