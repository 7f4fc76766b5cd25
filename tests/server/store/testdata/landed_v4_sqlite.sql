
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

CREATE TABLE outgoing (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  body    TEXT NOT NULL,
  at      INTEGER
);
