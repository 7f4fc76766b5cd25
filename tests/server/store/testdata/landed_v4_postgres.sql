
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

CREATE TABLE outgoing (
  id      BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  body    TEXT NOT NULL,
  at      BIGINT
);
