#include "server/store/schema.h"

#include <algorithm>
#include <array>
#include <map>

namespace zel::server::store {
namespace {

std::string DetailText(const AuditEvent& e, const char* key) {
  auto it = e.details.find(key);
  return it != e.details.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// Events written before their details had columns of their own get them
// here, a batch at a time so a long trail is never held in memory at once.
Result<void> copyAuditDetails(Driver& db, const Dialect& d) {
  const std::string select = Numbered(d, "SELECT id, details FROM audit WHERE id > ? ORDER BY id LIMIT 500");
  const std::string update =
      Numbered(d, "UPDATE audit SET target_user = ?, target_host = ?, device_id = ? WHERE id = ?");
  for (std::int64_t after = 0;;) {
    std::vector<AuditEvent> batch;
    const Value from[] = {after};
    auto n = db.Run(select, from, [&](const Cells& c) -> Result<void> {
      AuditEvent e;
      Decode(c, 0, e.id);
      Decode(c, 1, e.details);
      batch.push_back(std::move(e));
      return {};
    });
    if (!n) return Fail(n.error());
    if (batch.empty()) return {};
    for (const AuditEvent& e : batch) {
      std::array<std::string, 3> copied{AuditTargetUser(e), AuditTargetHost(e), AuditDeviceID(e)};
      if (copied[0].empty() && copied[1].empty() && copied[2].empty()) continue;
      const Value args[] = {std::string_view(copied[0]), std::string_view(copied[1]), std::string_view(copied[2]),
                            e.id};
      if (auto ok = db.Run(update, args, {}); !ok) return Fail(ok.error());
    }
    after = batch.back().id;
  }
}

// The canonical spelling of a host name as it stood when servers got one:
// lower case, one trailing dot dropped. Kept here, not shared, so that this
// migration does what it did whatever the rule becomes.
std::string canonicalV7(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Servers get their canonical names. Rows that differ only in spelling
// become one, with the ports of all, and the merge is put on the audit
// trail: an admin who listed "DB1" and "db1." sees where their ports went.
Result<void> canonicalServers(Driver& db, const Dialect& d) {
  std::vector<Server> rows;
  auto n = db.Run(Numbered(d, Select(kServers) + " ORDER BY name"), {}, [&](const Cells& c) -> Result<void> {
    Server s;
    ZEL_TRY(ReadRow(kServers, c, s));
    rows.push_back(std::move(s));
    return {};
  });
  if (!n) return Fail(n.error());
  std::map<std::string, std::vector<Server>> by_name;
  for (Server& s : rows) by_name[canonicalV7(s.name)].push_back(std::move(s));

  const std::string remove = Numbered(d, "DELETE FROM servers" + WhereKey(kServers));
  const std::string insert = Numbered(d, Insert(kServers));
  const std::string audit = Numbered(d, Insert(kAudit));
  for (auto& [name, group] : by_name) {
    if (group.size() == 1 && group.front().name == name) continue;
    Server merged{name, {}, {}};
    json::Array names;
    for (const Server& s : group) {
      names.emplace_back(s.name);
      merged.ports.insert(merged.ports.end(), s.ports.begin(), s.ports.end());
      const Value key[] = {std::string_view(s.name)};
      if (auto ok = db.Run(remove, key, {}); !ok) return Fail(ok.error());
    }
    std::sort(merged.ports.begin(), merged.ports.end());
    merged.ports.erase(std::unique(merged.ports.begin(), merged.ports.end()), merged.ports.end());
    std::vector<Value> params;
    ZEL_TRY(BindWritten(kServers, merged, params));
    if (auto ok = db.Run(insert, params, {}); !ok) return Fail(ok.error());
    if (group.size() == 1) continue;
    json::Array ports;
    for (std::int64_t p : merged.ports) ports.emplace_back(static_cast<double>(p));
    AuditEvent e{0,
                 Time::Now().ToUTC(),
                 "server.merged",
                 "gateway",
                 "local",
                 name,
                 {{"names", std::move(names)}, {"ports", std::move(ports)}}};
    params.clear();
    ZEL_TRY(BindWritten(kAudit, e, params));
    if (auto ok = db.Run(audit, params, {}); !ok) return Fail(ok.error());
  }
  return {};
}

// Text that is ordered or compared (IDs, names) is {key}: byte order on
// every engine, whatever a server database's locale. Times are {int}
// nanoseconds since the epoch, NULL for none.
constexpr Migration kMigrations[] = {
    // 1: the first schema.
    {R"sql(
CREATE TABLE devices (
  id              {key} PRIMARY KEY,
  public_key      {blob} NOT NULL,
  key_type        TEXT NOT NULL,
  key_source      TEXT NOT NULL,
  fallback_reason TEXT NOT NULL,
  name            TEXT NOT NULL,
  hostname        TEXT NOT NULL,
  os_type         TEXT NOT NULL,
  os_version      TEXT NOT NULL,
  status          TEXT NOT NULL,
  code            {key} NOT NULL,
  code_expires    {int},
  enrolled_at     {int},
  decided_at      {int},
  decided_by      TEXT NOT NULL,
  address         TEXT NOT NULL
);
CREATE INDEX devices_by_code ON devices(code) WHERE code <> '';

CREATE TABLE requests (
  id           {key} PRIMARY KEY,
  device_id    {key} NOT NULL REFERENCES devices(id),
  target_user  TEXT NOT NULL,
  target_host  TEXT NOT NULL,
  public_key   {blob} NOT NULL,
  status       TEXT NOT NULL,
  message      TEXT NOT NULL,
  created_at   {int},
  expires_at   {int},
  decided_at   {int},
  decided_by   TEXT NOT NULL,
  address      TEXT NOT NULL,
  version      {int} NOT NULL,
  serial       {int} NOT NULL,
  certificate  {blob} NOT NULL,
  valid_after  {int},
  valid_before {int}
);
CREATE INDEX requests_pending ON requests(expires_at) WHERE status = 'pending';
CREATE INDEX requests_by_created ON requests(created_at);

CREATE TABLE certificates (
  serial       {int} PRIMARY KEY,
  request_id   {key} NOT NULL UNIQUE REFERENCES requests(id),
  principal    TEXT NOT NULL,
  valid_after  {int},
  valid_before {int},
  issued_at    {int}
);

CREATE TABLE counters (name {key} PRIMARY KEY, value {int} NOT NULL);
INSERT INTO counters VALUES ('certificate_serial', 0);

CREATE TABLE seen_keys (digest {blob} PRIMARY KEY, seen_at {int}){ordered};

CREATE TABLE servers (name {key} PRIMARY KEY, ports TEXT NOT NULL);

CREATE TABLE audit (
  id      {id},
  at      {int} NOT NULL,
  action  TEXT NOT NULL,
  actor   TEXT NOT NULL,
  address TEXT NOT NULL,
  subject TEXT NOT NULL,
  details TEXT NOT NULL
);
CREATE INDEX audit_by_at ON audit(at);
)sql"},
    // 2: approvers, their groups and their web sessions.
    {R"sql(
CREATE TABLE approvers (
  name           {key} PRIMARY KEY,
  password_hash  TEXT NOT NULL,
  totp_sealed    {blob} NOT NULL,
  totp_last_step {int} NOT NULL,
  created_at     {int}
);
CREATE TABLE approver_groups (
  approver {key} NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  grp      {key} NOT NULL,
  PRIMARY KEY (approver, grp)
){ordered};
CREATE INDEX approver_groups_by_group ON approver_groups(grp);
CREATE TABLE web_sessions (
  id         {key} PRIMARY KEY,
  approver   {key} NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  address    TEXT NOT NULL,
  created_at {int},
  last_seen  {int}
){ordered};
CREATE INDEX web_sessions_by_approver ON web_sessions(approver);
)sql"},
    // 3: approval policies: a device's owner, the rule a request came under
    // with its approvals and escalation, the requester's reason.
    {R"sql(
ALTER TABLE devices ADD COLUMN owner TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN rule TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN approvals_needed {int} NOT NULL DEFAULT 1;
ALTER TABLE requests ADD COLUMN approvals {int} NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN approver_groups TEXT NOT NULL DEFAULT '[]';
ALTER TABLE requests ADD COLUMN escalate_to TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN escalate_at {int};
ALTER TABLE requests ADD COLUMN escalated_at {int};
ALTER TABLE requests ADD COLUMN validity_seconds {int} NOT NULL DEFAULT 0;
CREATE INDEX requests_escalating ON requests(escalate_at) WHERE status = 'pending' AND escalate_at IS NOT NULL;

CREATE TABLE approvals (
  request_id {key} NOT NULL REFERENCES requests(id),
  approver   {key} NOT NULL,
  at         {int} NOT NULL,
  PRIMARY KEY (request_id, approver)
);
)sql"},
    // 4: notices the admin commands leave for a running server to send.
    {R"sql(
CREATE TABLE outgoing (
  id      {id},
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  body    TEXT NOT NULL,
  at      {int}
);
)sql"},
    // 5: the history of decisions filtered in the database: an event's
    // target and device copied out of its details into columns, and an
    // index by action and time.
    {R"sql(
ALTER TABLE audit ADD COLUMN target_user TEXT NOT NULL DEFAULT '';
ALTER TABLE audit ADD COLUMN target_host TEXT NOT NULL DEFAULT '';
ALTER TABLE audit ADD COLUMN device_id TEXT NOT NULL DEFAULT '';
CREATE INDEX audit_by_action ON audit(action, at);
)sql",
     copyAuditDetails},
    // 6: revocation: certificates taken back before their time, the
    // revocation list's version, locks on people, devices and hosts, and
    // each host's last fetch of the list.
    {R"sql(
CREATE TABLE revoked_certificates (
  serial     {int} PRIMARY KEY REFERENCES certificates(serial),
  revoked_at {int} NOT NULL,
  reason     TEXT NOT NULL,
  revoked_by TEXT NOT NULL
);
INSERT INTO counters VALUES ('krl_version', 0);

CREATE TABLE locks (
  id         {id},
  kind       {key} NOT NULL,
  name       {key} NOT NULL,
  reason     TEXT NOT NULL,
  locked_by  TEXT NOT NULL,
  created_at {int} NOT NULL,
  until_at   {int},
  lifted_at  {int},
  lifted_by  TEXT NOT NULL
);
CREATE INDEX locks_in_force ON locks(kind, name) WHERE lifted_at IS NULL;

CREATE TABLE krl_fetches (
  host    {key} PRIMARY KEY,
  at      {int} NOT NULL,
  address TEXT NOT NULL,
  version {int} NOT NULL
);
)sql"},
    // 7: hosts by their canonical names, with aliases; a request keeps the
    // host as asked beside the canonical one, and its certificate's
    // principal.
    {R"sql(
CREATE TABLE server_aliases (
  alias  {key} PRIMARY KEY,
  server {key} NOT NULL REFERENCES servers(name) ON DELETE CASCADE
);
CREATE INDEX server_aliases_by_server ON server_aliases(server);
ALTER TABLE requests ADD COLUMN asked_host TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN principal TEXT NOT NULL DEFAULT '';
)sql",
     canonicalServers},
    // 8: people who own devices without approving: an identity is a row of
    // approvers, and `approves` says whether it may decide.
    {R"sql(
ALTER TABLE approvers ADD COLUMN approves {int} NOT NULL DEFAULT 1;
)sql"},
    // 9: devices waiting for approval counted (in all and by the network
    // they enrolled from) and cleared once their code has long run out,
    // without reading every device.
    {R"sql(
ALTER TABLE devices ADD COLUMN network TEXT NOT NULL DEFAULT '';
CREATE INDEX devices_waiting ON devices(code_expires) WHERE status = 'pending';
CREATE INDEX devices_waiting_by_network ON devices(network, code_expires) WHERE status = 'pending';
)sql"},
    // 10: reuse windows: an approval that covers a short burst of further
    // requests, and what each request's answer says of the window.
    {R"sql(
CREATE TABLE grants (
  request_id  {key} PRIMARY KEY REFERENCES requests(id),
  device_id   {key} NOT NULL,
  target_user {key} NOT NULL,
  target_host {key} NOT NULL,
  rule        TEXT NOT NULL,
  opened_at   {int} NOT NULL,
  until_at    {int} NOT NULL,
  max_uses    {int} NOT NULL,
  used        {int} NOT NULL,
  ended_at    {int},
  ended_by    TEXT NOT NULL
);
CREATE INDEX grants_live ON grants(device_id, target_user, target_host) WHERE ended_at IS NULL;
ALTER TABLE requests ADD COLUMN reuse_until {int};
ALTER TABLE requests ADD COLUMN reuse_remaining {int} NOT NULL DEFAULT 0;
ALTER TABLE requests ADD COLUMN reuse_first TEXT NOT NULL DEFAULT '';
)sql"},
    // 11: people signed in through an identity provider, linked to their
    // person row by the provider's issuer and subject; sign-ins begun and
    // not yet back; and what a session was signed in with, with a hard end
    // of its own.
    {R"sql(
CREATE TABLE identities (
  issuer       {key} NOT NULL,
  subject      {key} NOT NULL,
  provider     TEXT NOT NULL,
  person       {key} NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  display_name TEXT NOT NULL,
  email        TEXT NOT NULL,
  provider_groups TEXT NOT NULL,
  created_at   {int} NOT NULL,
  last_login   {int},
  PRIMARY KEY (issuer, subject)
);
CREATE INDEX identities_by_person ON identities(person);
CREATE TABLE oidc_logins (
  state_digest  {key} PRIMARY KEY,
  provider      TEXT NOT NULL,
  nonce         TEXT NOT NULL,
  code_verifier TEXT NOT NULL,
  next_path     TEXT NOT NULL,
  created_at    {int} NOT NULL,
  expires_at    {int} NOT NULL
);
CREATE INDEX oidc_logins_by_expiry ON oidc_logins(expires_at);
ALTER TABLE web_sessions ADD COLUMN provider TEXT NOT NULL DEFAULT '';
ALTER TABLE web_sessions ADD COLUMN factor TEXT NOT NULL DEFAULT '';
ALTER TABLE web_sessions ADD COLUMN expires_at {int};
)sql"},
    // 12: passkeys for approvers, and the one-use challenges handed to
    // browsers for registering one, signing in with one and approving a
    // request with one; whether a request's approvals need one, fixed when
    // it is made.
    {R"sql(
CREATE TABLE passkeys (
  credential_id {blob} PRIMARY KEY,
  approver      {key} NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  public_key    {blob} NOT NULL,
  algorithm     {int} NOT NULL,
  sign_count    {int} NOT NULL,
  name          TEXT NOT NULL,
  created_at    {int},
  last_used     {int}
);
CREATE INDEX passkeys_by_approver ON passkeys(approver);
CREATE TABLE webauthn_challenges (
  digest     {key} PRIMARY KEY,
  approver   {key} NOT NULL,
  purpose    TEXT NOT NULL,
  session    TEXT NOT NULL,
  expires_at {int} NOT NULL
);
CREATE INDEX webauthn_challenges_by_expiry ON webauthn_challenges(expires_at);
CREATE INDEX webauthn_challenges_by_purpose ON webauthn_challenges(purpose, expires_at);
ALTER TABLE requests ADD COLUMN approve_with TEXT NOT NULL DEFAULT '';
)sql"},
    // 13: a pending device confirmed by its owner, signed in at the link
    // its enrolment showed: the digest of the link's token (the token itself
    // is only in the enrolment's answer).
    {R"sql(
ALTER TABLE devices ADD COLUMN signin_digest {key} NOT NULL DEFAULT '';
CREATE INDEX devices_by_signin ON devices(signin_digest) WHERE signin_digest <> '';
)sql"},
    // 14: the audit trail chained after the fact: each id's link (or the
    // gap a rolled-back insert left), the sealer's row, signed checkpoints.
    {R"sql(
CREATE TABLE audit_links (
  id   {int} PRIMARY KEY,
  link TEXT NOT NULL,
  gap  {int} NOT NULL
);
CREATE TABLE audit_seal (
  name          {key} PRIMARY KEY,
  sealed_id     {int} NOT NULL,
  link          TEXT NOT NULL,
  waiting_below {int} NOT NULL,
  waiting_since {int},
  checkpoint_id {int} NOT NULL,
  checkpoint_at {int}
);
INSERT INTO audit_seal (name, sealed_id, link, waiting_below, checkpoint_id) VALUES ('head', 0, '', 0, 0);
CREATE TABLE audit_checkpoints (
  id        {id},
  sealed_id {int} NOT NULL,
  link      TEXT NOT NULL,
  at        {int} NOT NULL,
  signer    TEXT NOT NULL,
  signature {blob} NOT NULL
);
CREATE INDEX audit_checkpoints_by_sealed ON audit_checkpoints(sealed_id);
)sql"},
    // 15: the browsers approvers turned push notices on in.
    {R"sql(
CREATE TABLE push_subscriptions (
  id         {key} PRIMARY KEY,
  approver   {key} NOT NULL REFERENCES approvers(name) ON DELETE CASCADE,
  endpoint   TEXT NOT NULL UNIQUE,
  p256dh     {blob} NOT NULL,
  auth       {blob} NOT NULL,
  created_at {int},
  last_ok    {int},
  user_agent TEXT NOT NULL
);
CREATE INDEX push_subscriptions_by_approver ON push_subscriptions(approver);
)sql"},
};

template <class R>
TableColumns describe(const Table<R>& t) {
  TableColumns out{t.name, {}};
  for (const Column<R>& c : t.columns) out.columns.push_back(c.name);
  return out;
}

}  // namespace

std::string AuditTargetUser(const AuditEvent& e) { return DetailText(e, "target_user"); }
std::string AuditTargetHost(const AuditEvent& e) { return DetailText(e, "target_host"); }
std::string AuditDeviceID(const AuditEvent& e) { return DetailText(e, "device_id"); }

std::vector<TableColumns> DescribedTables() {
  return {describe(kDevices),          describe(kRequests),       describe(kApprovals),   describe(kCertificates),
          describe(kCounters),         describe(kSeenKeys),       describe(kServers),     describe(kServerAliases),
          describe(kApprovers),        describe(kApproverGroups), describe(kWebSessions), describe(kAudit),
          describe(kOutgoing),         describe(kRevocations),    describe(kLocks),       describe(kKrlFetches),
          describe(kGrants),           describe(kIdentities),     describe(kOidcLogins),  describe(kPasskeys),
          describe(kChallenges),       describe(kAuditLinks),     describe(kAuditSeal),   describe(kAuditCheckpoints),
          describe(kPushSubscriptions)};
}

std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace zel::server::store
