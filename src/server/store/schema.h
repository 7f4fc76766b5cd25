/*
 * Ties each record struct to a table through a constexpr array of columns, which the templates in
 * sql.h walk to build statements, to collect parameters and, with ReadRow, to fill records from
 * result cells. A column's text must match the name the migrations give it, while the field behind
 * it may be called something else. Flags steer the generated SQL: kKey columns form the WHERE
 * clause and the conflict target, and a kVersioned column starts at 1 and is raised by updates. A
 * record whose lists live in another table, such as Server or Approver, is completed by SqlTx with
 * a second query. Migrations bring the database to the shape described here.
 */
#pragma once
// Every stored row as a description (columns.h) and the schema's
// migrations, one list for every engine: the SQL is written once with type
// words ({int}, {blob}, {key}, {id}, {ordered}) that each engine's Dialect
// spells its own way.

#include <span>

#include "server/store/sql.h"
#include "server/store/store.h"

namespace zel::server::store {

// Rows that only the store sees.
struct ApproverGroup {
  // One membership per row. Both columns are in the key, so an approver in three groups takes
  // three rows, and replacing the groups means deleting and adding rows rather than updating one.
  std::string approver, group;
};
struct SeenKey {
  // The struct does not own these bytes: the buffer behind the span has to outlive the statement
  // that is bound from it.
  std::span<const std::uint8_t> digest;  // written only
  Time seen_at;
};
// One row per name. The revocation list's version lives in the row 'krl_version', which must exist
// beforehand, because it is raised with an UPDATE that creates nothing.
struct Counter {
  std::string name;
  std::int64_t value = 0;
};
// A row of a GROUP BY query, not of a table. A status that no request has gives no row at all, so
// a missing status means zero.
struct StatusCount {
  RequestStatus status = RequestStatus::kPending;
  std::int64_t count = 0;
};
// Receives a single text ID from queries that need nothing else; the column it is read from is
// chosen by the table description used with it, not by this struct.
struct RowID {
  std::string id;
};
struct ServerAlias {
  std::string alias, server;
};

// Upsert over these columns overwrites all but the id of a device that exists. Whoever saves a
// device must therefore pass a complete record, normally one read in the same transaction, and not
// just the changed fields.
inline constexpr Column<Device> kDeviceColumns[] = {
    Col<&Device::id>("id", kKey),
    Col<&Device::public_key>("public_key"),
    Col<&Device::key_type>("key_type"),
    Col<&Device::key_source>("key_source"),
    Col<&Device::fallback_reason>("fallback_reason"),
    Col<&Device::name>("name"),
    Col<&Device::hostname>("hostname"),
    Col<&Device::os_type>("os_type"),
    Col<&Device::os_version>("os_version"),
    Col<&Device::status>("status"),
    Col<&Device::code>("code"),
    Col<&Device::code_expires>("code_expires"),
    Col<&Device::enrolled_at>("enrolled_at"),
    Col<&Device::decided_at>("decided_at"),
    Col<&Device::decided_by>("decided_by"),
    Col<&Device::address>("address"),
    Col<&Device::owner>("owner"),
    Col<&Device::network>("network"),
    Col<&Device::signin_digest>("signin_digest"),
};
inline constexpr Table<Device> kDevices{"devices", kDeviceColumns};

// The version is not bound from the struct: Insert writes the literal 1 and Update writes version
// + 1, so a request updated twice stands at 3 whatever Request::version held. The column
// approver_groups belongs to the request itself and has nothing to do with the table of the same
// name.
inline constexpr Column<Request> kRequestColumns[] = {
    Col<&Request::id>("id", kKey),
    Col<&Request::device_id>("device_id"),
    Col<&Request::target_user>("target_user"),
    Col<&Request::target_host>("target_host"),
    Col<&Request::public_key>("public_key"),
    Col<&Request::status>("status"),
    Col<&Request::message>("message"),
    Col<&Request::created_at>("created_at"),
    Col<&Request::expires_at>("expires_at"),
    Col<&Request::decided_at>("decided_at"),
    Col<&Request::decided_by>("decided_by"),
    Col<&Request::address>("address"),
    Col<&Request::version>("version", kVersioned),
    Col<&Request::serial>("serial"),
    Col<&Request::certificate>("certificate"),
    Col<&Request::valid_after>("valid_after"),
    Col<&Request::valid_before>("valid_before"),
    Col<&Request::rule>("rule"),
    Col<&Request::reason>("reason"),
    Col<&Request::approvals_needed>("approvals_needed"),
    Col<&Request::approvals>("approvals"),
    Col<&Request::groups>("approver_groups"),
    Col<&Request::escalate_to>("escalate_to"),
    Col<&Request::escalate_at>("escalate_at"),
    Col<&Request::escalated_at>("escalated_at"),
    Col<&Request::validity_seconds>("validity_seconds"),
    Col<&Request::asked_host>("asked_host"),
    Col<&Request::principal>("principal"),
    Col<&Request::reuse_until>("reuse_until"),
    Col<&Request::reuse_remaining>("reuse_remaining"),
    Col<&Request::reuse_first>("reuse_first"),
    Col<&Request::approve_with>("approve_with"),
};
inline constexpr Table<Request> kRequests{"requests", kRequestColumns};

// The key is the pair, so an approver counts once per request, and two approvers of one request
// make two rows.
inline constexpr Column<Approval> kApprovalColumns[] = {
    Col<&Approval::request_id>("request_id", kKey),
    Col<&Approval::approver>("approver", kKey),
    Col<&Approval::at>("at"),
};
inline constexpr Table<Approval> kApprovals{"approvals", kApprovalColumns};

// The serial is the key but is not assigned by the database: it is chosen before the insert (see
// SqlTx::NextSerial) and bound like any other value.
inline constexpr Column<IssuedCert> kCertificateColumns[] = {
    Col<&IssuedCert::serial>("serial", kKey),       Col<&IssuedCert::request_id>("request_id"),
    Col<&IssuedCert::principal>("principal"),       Col<&IssuedCert::valid_after>("valid_after"),
    Col<&IssuedCert::valid_before>("valid_before"), Col<&IssuedCert::issued_at>("issued_at"),
};
inline constexpr Table<IssuedCert> kCertificates{"certificates", kCertificateColumns};

inline constexpr Column<Counter> kCounterColumns[] = {
    Col<&Counter::name>("name", kKey),
    Col<&Counter::value>("value"),
};
inline constexpr Table<Counter> kCounters{"counters", kCounterColumns};

// Written out by hand because a span has no storage a result cell could be read into: the digest
// gets an encoder and a nullptr where the reader would be.
inline constexpr Column<SeenKey> kSeenKeyColumns[] = {
    {"digest", [](const SeenKey& k) { return Encode(k.digest); }, nullptr, kKey},
    Col<&SeenKey::seen_at>("seen_at"),
};
inline constexpr Table<SeenKey> kSeenKeys{"seen_keys", kSeenKeyColumns};

// The aliases are not among these columns. A Server read through this table alone has an empty
// alias list, and saving one through it leaves the stored aliases as they were.
inline constexpr Column<Server> kServerColumns[] = {
    Col<&Server::name>("name", kKey),
    Col<&Server::ports>("ports"),
};
inline constexpr Table<Server> kServers{"servers", kServerColumns};

// The aliases, apart from the servers so that the key keeps each alias to
// one server.
inline constexpr Column<ServerAlias> kServerAliasColumns[] = {
    Col<&ServerAlias::alias>("alias", kKey),
    Col<&ServerAlias::server>("server"),
};
inline constexpr Table<ServerAlias> kServerAliases{"server_aliases", kServerAliasColumns};

// Without the groups, which have a table of their own.
inline constexpr Column<Approver> kApproverColumns[] = {
    Col<&Approver::name>("name", kKey),         Col<&Approver::password_hash>("password_hash"),
    Col<&Approver::totp_sealed>("totp_sealed"), Col<&Approver::totp_last_step>("totp_last_step"),
    Col<&Approver::created_at>("created_at"),   Col<&Approver::approves>("approves"),
};
inline constexpr Table<Approver> kApprovers{"approvers", kApproverColumns};

// The column is called grp because GROUP is a reserved word in SQL and would need quoting in every
// statement.
inline constexpr Column<ApproverGroup> kApproverGroupColumns[] = {
    Col<&ApproverGroup::approver>("approver", kKey),
    Col<&ApproverGroup::group>("grp", kKey),
};
inline constexpr Table<ApproverGroup> kApproverGroups{"approver_groups", kApproverGroupColumns};

// Three times can end a session: last_seen and created_at are compared with cut-offs the caller
// gives, while expires_at is a fixed end stored with the session.
inline constexpr Column<WebSession> kWebSessionColumns[] = {
    Col<&WebSession::id>("id", kKey),         Col<&WebSession::approver>("approver"),
    Col<&WebSession::address>("address"),     Col<&WebSession::created_at>("created_at"),
    Col<&WebSession::last_seen>("last_seen"), Col<&WebSession::provider>("provider"),
    Col<&WebSession::factor>("factor"),       Col<&WebSession::expires_at>("expires_at"),
};
inline constexpr Table<WebSession> kWebSessions{"web_sessions", kWebSessionColumns};

// The details an event's history is filtered by, copied out of them when
// the event is added (empty when absent or not text).
std::string AuditTargetUser(const AuditEvent& e);
std::string AuditTargetHost(const AuditEvent& e);
std::string AuditDeviceID(const AuditEvent& e);

// The last three columns have no field in AuditEvent: Derived calls the named function on the
// event while the insert is bound. They are stored so that a history query can filter on plain
// columns instead of parsing the details of each event.
inline constexpr Column<AuditEvent> kAuditColumns[] = {
    Col<&AuditEvent::id>("id", kKey | kAssigned),
    Col<&AuditEvent::at>("at"),
    Col<&AuditEvent::action>("action"),
    Col<&AuditEvent::actor>("actor"),
    Col<&AuditEvent::address>("address"),
    Col<&AuditEvent::subject>("subject"),
    Col<&AuditEvent::details>("details"),
    Derived<AuditEvent, AuditTargetUser>("target_user"),
    Derived<AuditEvent, AuditTargetHost>("target_host"),
    Derived<AuditEvent, AuditDeviceID>("device_id"),
};
inline constexpr Table<AuditEvent> kAudit{"audit", kAuditColumns};

// The ids are assigned in increasing order, and that order is what decides which messages are
// taken first.
inline constexpr Column<Outgoing> kOutgoingColumns[] = {
    Col<&Outgoing::id>("id", kKey | kAssigned),
    Col<&Outgoing::event>("event"),
    Col<&Outgoing::subject>("subject"),
    Col<&Outgoing::body>("body"),
    Col<&Outgoing::at>("at"),
};
inline constexpr Table<Outgoing> kOutgoing{"outgoing", kOutgoingColumns};

// ---- the audit trail's chain ----

// Every column of an event as stored (details as their text); read only.
inline constexpr Column<StoredAudit> kStoredAuditColumns[] = {
    Col<&StoredAudit::id>("id", kKey | kAssigned), Col<&StoredAudit::at>("at"),
    Col<&StoredAudit::action>("action"),           Col<&StoredAudit::actor>("actor"),
    Col<&StoredAudit::address>("address"),         Col<&StoredAudit::subject>("subject"),
    Col<&StoredAudit::details>("details"),         Col<&StoredAudit::target_user>("target_user"),
    Col<&StoredAudit::target_host>("target_host"), Col<&StoredAudit::device_id>("device_id"),
};
// The same table as kAudit under another struct. Here the three derived columns are plain fields,
// so a reader gets what was really stored and not values computed anew from the details.
inline constexpr Table<StoredAudit> kStoredAudit{"audit", kStoredAuditColumns};

// The id is supplied by the caller, not assigned. Links and stored events are read by the same
// kind of range, first included and end excluded, so one pair of bounds serves for both.
inline constexpr Column<AuditLink> kAuditLinkColumns[] = {
    Col<&AuditLink::id>("id", kKey),
    Col<&AuditLink::link>("link"),
    Col<&AuditLink::gap>("gap"),
};
inline constexpr Table<AuditLink> kAuditLinks{"audit_links", kAuditLinkColumns};

// Although keyed by name, the queries use one row only, 'head'. Reading treats its absence as a
// storage error, so the row has to be there before the first read.
inline constexpr Column<AuditSeal> kAuditSealColumns[] = {
    Col<&AuditSeal::name>("name", kKey),
    Col<&AuditSeal::sealed_id>("sealed_id"),
    Col<&AuditSeal::link>("link"),
    Col<&AuditSeal::waiting_below>("waiting_below"),
    Col<&AuditSeal::waiting_since>("waiting_since"),
    Col<&AuditSeal::checkpoint_id>("checkpoint_id"),
    Col<&AuditSeal::checkpoint_at>("checkpoint_at"),
};
inline constexpr Table<AuditSeal> kAuditSeal{"audit_seal", kAuditSealColumns};

// The sealed_id is an ordinary column beside the assigned id, so the key does not stop two
// checkpoints from naming the same sealed_id; lists are ordered by both for that reason.
inline constexpr Column<AuditCheckpoint> kAuditCheckpointColumns[] = {
    Col<&AuditCheckpoint::id>("id", kKey | kAssigned),
    Col<&AuditCheckpoint::sealed_id>("sealed_id"),
    Col<&AuditCheckpoint::link>("link"),
    Col<&AuditCheckpoint::at>("at"),
    Col<&AuditCheckpoint::signer>("signer"),
    Col<&AuditCheckpoint::signature>("signature"),
};
inline constexpr Table<AuditCheckpoint> kAuditCheckpoints{"audit_checkpoints", kAuditCheckpointColumns};

// Every stored table, for the checks that the schema matches the
// descriptions: the table's name and its column names.
struct TableColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
std::vector<TableColumns> DescribedTables();

// Each entry moves the schema one version up. Never edit an entry once it
// has shipped: add another.
struct Migration {
  // Run as a script, so it may hold several statements, but no `?` outside quotes: that would
  // become a numbered parameter with nothing bound to it.
  const char* sql;  // portable (see Numbered)
  // What the SQL cannot do by itself, run after it in the same transaction.
  Result<void> (*after)(Driver& db, const Dialect& d) = nullptr;
};
// The position is the version: index 0 leads from version 0 to 1. With three entries, a database
// at version 1 runs indexes 1 and 2 and ends at 3, which is also what SchemaVersion returns.
// Inserting or removing an entry in the middle would shift the meaning of every later number.
std::span<const Migration> Migrations();
inline int SchemaVersion() { return static_cast<int>(Migrations().size()); }

// ---- revocation ----

inline constexpr Column<CertificateRevocation> kRevocationColumns[] = {
    Col<&CertificateRevocation::serial>("serial", kKey),
    Col<&CertificateRevocation::revoked_at>("revoked_at"),
    Col<&CertificateRevocation::reason>("reason"),
    Col<&CertificateRevocation::by>("revoked_by"),
};
// With the serial as key a certificate is revoked once. A repeated revocation is inserted with DO
// NOTHING, so the first time, reason and author remain.
inline constexpr Table<CertificateRevocation> kRevocations{"revoked_certificates", kRevocationColumns};

// A lock is in force while lifted_at is NULL and until_at is NULL or still ahead. Lifting fills in
// lifted_at and lifted_by and keeps the row, and since the id is assigned, the same kind and name
// can be locked again later as a new row.
inline constexpr Column<Lock> kLockColumns[] = {
    Col<&Lock::id>("id", kKey | kAssigned), Col<&Lock::kind>("kind"),           Col<&Lock::name>("name"),
    Col<&Lock::reason>("reason"),           Col<&Lock::by>("locked_by"),        Col<&Lock::created_at>("created_at"),
    Col<&Lock::until>("until_at"),          Col<&Lock::lifted_at>("lifted_at"), Col<&Lock::lifted_by>("lifted_by"),
};
inline constexpr Table<Lock> kLocks{"locks", kLockColumns};

// The host is the key and fetches are saved with Upsert, so the table holds the latest fetch of
// each host and no history of them.
inline constexpr Column<KrlFetch> kKrlFetchColumns[] = {
    Col<&KrlFetch::host>("host", kKey),
    Col<&KrlFetch::at>("at"),
    Col<&KrlFetch::address>("address"),
    Col<&KrlFetch::version>("version"),
};
inline constexpr Table<KrlFetch> kKrlFetches{"krl_fetches", kKrlFetchColumns};

// ---- reuse windows ----

inline constexpr Column<Grant> kGrantColumns[] = {
    Col<&Grant::request_id>("request_id", kKey),
    Col<&Grant::device_id>("device_id"),
    Col<&Grant::target_user>("target_user"),
    Col<&Grant::target_host>("target_host"),
    Col<&Grant::rule>("rule"),
    Col<&Grant::opened_at>("opened_at"),
    Col<&Grant::until>("until_at"),
    Col<&Grant::max_uses>("max_uses"),
    Col<&Grant::used>("used"),
    Col<&Grant::ended_at>("ended_at"),
    Col<&Grant::ended_by>("ended_by"),
};
// A window is keyed by the request that opened it, so a request has at most one. Its uses are
// counted in the row itself, up to max_uses.
inline constexpr Table<Grant> kGrants{"grants", kGrantColumns};

// ---- people from identity providers ----

inline constexpr Column<Identity> kIdentityColumns[] = {
    Col<&Identity::issuer>("issuer", kKey),       Col<&Identity::subject>("subject", kKey),
    Col<&Identity::provider>("provider"),         Col<&Identity::person>("person"),
    Col<&Identity::display_name>("display_name"), Col<&Identity::email>("email"),
    Col<&Identity::groups>("provider_groups"),    Col<&Identity::created_at>("created_at"),
    Col<&Identity::last_login>("last_login"),
};
// The key needs both parts: in OpenID Connect a subject is unique only within its issuer, so two
// providers may use the same subject for different people.
inline constexpr Table<Identity> kIdentities{"identities", kIdentityColumns};

// A row serves one sign-in: reading it for use also deletes it, and those nobody comes back for
// are removed once expires_at has been reached.
inline constexpr Column<OidcLogin> kOidcLoginColumns[] = {
    Col<&OidcLogin::state_digest>("state_digest", kKey),
    Col<&OidcLogin::provider>("provider"),
    Col<&OidcLogin::nonce>("nonce"),
    Col<&OidcLogin::code_verifier>("code_verifier"),
    Col<&OidcLogin::next>("next_path"),
    Col<&OidcLogin::created_at>("created_at"),
    Col<&OidcLogin::expires_at>("expires_at"),
};
inline constexpr Table<OidcLogin> kOidcLogins{"oidc_logins", kOidcLoginColumns};

// ---- passkeys ----

inline constexpr Column<Passkey> kPasskeyColumns[] = {
    Col<&Passkey::credential_id>("credential_id", kKey),
    Col<&Passkey::approver>("approver"),
    Col<&Passkey::public_key>("public_key"),
    Col<&Passkey::algorithm>("algorithm"),
    Col<&Passkey::sign_count>("sign_count"),
    Col<&Passkey::name>("name"),
    Col<&Passkey::created_at>("created_at"),
    Col<&Passkey::last_used>("last_used"),
};
// The credential ID alone is the key, so a passkey belongs to one approver and can be looked up
// before it is known whose it is.
inline constexpr Table<Passkey> kPasskeys{"passkeys", kPasskeyColumns};

// Like a sign-in in progress, a challenge is deleted by the statement that reads it, so it answers
// one attempt.
inline constexpr Column<WebAuthnChallenge> kChallengeColumns[] = {
    Col<&WebAuthnChallenge::digest>("digest", kKey),   Col<&WebAuthnChallenge::approver>("approver"),
    Col<&WebAuthnChallenge::purpose>("purpose"),       Col<&WebAuthnChallenge::session>("session"),
    Col<&WebAuthnChallenge::expires_at>("expires_at"),
};
inline constexpr Table<WebAuthnChallenge> kChallenges{"webauthn_challenges", kChallengeColumns};

// ---- push subscriptions ----

inline constexpr Column<PushSubscription> kPushSubscriptionColumns[] = {
    Col<&PushSubscription::id>("id", kKey),       Col<&PushSubscription::approver>("approver"),
    Col<&PushSubscription::endpoint>("endpoint"), Col<&PushSubscription::p256dh>("p256dh"),
    Col<&PushSubscription::auth>("auth"),         Col<&PushSubscription::created_at>("created_at"),
    Col<&PushSubscription::last_ok>("last_ok"),   Col<&PushSubscription::user_agent>("user_agent"),
};
// Saving under an id that exists replaces the subscription instead of adding a second one.
inline constexpr Table<PushSubscription> kPushSubscriptions{"push_subscriptions", kPushSubscriptionColumns};

}  // namespace zel::server::store
