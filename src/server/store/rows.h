#pragma once
// What every engine shares about the rows: the column lists and their order,
// reading a row into a record and binding a record's fields in that order.
// An engine supplies the row reader (Text, Blob, Int, TimeAt by column
// index) and the binder (Bind for text, bytes, integers and times; the zero
// time is stored as NULL).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/store/store.h"

namespace zel::server::store {

#define ZEL_DEVICE_COLUMNS                                                                                     \
  "id, public_key, key_type, key_source, fallback_reason, name, hostname, os_type, os_version, status, code, " \
  "code_expires, enrolled_at, decided_at, decided_by, address, owner"
#define ZEL_REQUEST_COLUMNS                                                                                    \
  "id, device_id, target_user, target_host, public_key, status, message, created_at, expires_at, decided_at, " \
  "decided_by, address, version, serial, certificate, valid_after, valid_before, rule, reason, "               \
  "approvals_needed, approvals, approver_groups, escalate_to, escalate_at, escalated_at, validity_seconds"
#define ZEL_CERTIFICATE_COLUMNS "serial, request_id, principal, valid_after, valid_before, issued_at"
#define ZEL_APPROVER_COLUMNS "name, password_hash, totp_sealed, totp_last_step, created_at"
#define ZEL_WEB_SESSION_COLUMNS "id, approver, address, created_at, last_seen"
#define ZEL_APPROVAL_COLUMNS "request_id, approver, at"
#define ZEL_AUDIT_COLUMNS "id, at, action, actor, address, subject, details"
#define ZEL_OUTGOING_COLUMNS "id, event, subject, body, at"

template <class Row>
Device ReadDevice(const Row& q) {
  Device d;
  d.id = q.Text(0);
  d.public_key = q.Blob(1);
  d.key_type = q.Text(2);
  d.key_source = q.Text(3);
  d.fallback_reason = q.Text(4);
  d.name = q.Text(5);
  d.hostname = q.Text(6);
  d.os_type = q.Text(7);
  d.os_version = q.Text(8);
  d.status = q.Text(9);
  d.code = q.Text(10);
  d.code_expires = q.TimeAt(11);
  d.enrolled_at = q.TimeAt(12);
  d.decided_at = q.TimeAt(13);
  d.decided_by = q.Text(14);
  d.address = q.Text(15);
  d.owner = q.Text(16);
  return d;
}

template <class Binder>
void BindDevice(Binder& q, const Device& d) {
  q.Bind(d.id).Bind(d.public_key).Bind(d.key_type).Bind(d.key_source).Bind(d.fallback_reason).Bind(d.name);
  q.Bind(d.hostname).Bind(d.os_type).Bind(d.os_version).Bind(d.status).Bind(d.code).Bind(d.code_expires);
  q.Bind(d.enrolled_at).Bind(d.decided_at).Bind(d.decided_by).Bind(d.address).Bind(d.owner);
}

// A list of names (a request's approver groups) is kept as a JSON array.
std::string EncodeNames(const std::vector<std::string>& names);
std::vector<std::string> DecodeNames(std::string_view text);

template <class Row>
Request ReadRequest(const Row& q) {
  Request r;
  r.id = q.Text(0);
  r.device_id = q.Text(1);
  r.target_user = q.Text(2);
  r.target_host = q.Text(3);
  r.public_key = q.Blob(4);
  r.status = q.Text(5);
  r.message = q.Text(6);
  r.created_at = q.TimeAt(7);
  r.expires_at = q.TimeAt(8);
  r.decided_at = q.TimeAt(9);
  r.decided_by = q.Text(10);
  r.address = q.Text(11);
  r.version = q.Int(12);
  r.serial = q.Int(13);
  r.certificate = q.Blob(14);
  r.valid_after = q.TimeAt(15);
  r.valid_before = q.TimeAt(16);
  r.rule = q.Text(17);
  r.reason = q.Text(18);
  r.approvals_needed = q.Int(19);
  r.approvals = q.Int(20);
  r.groups = DecodeNames(q.Text(21));
  r.escalate_to = q.Text(22);
  r.escalate_at = q.TimeAt(23);
  r.escalated_at = q.TimeAt(24);
  r.validity_seconds = q.Int(25);
  return r;
}

// Every column but the version, in column order.
template <class Binder>
void BindRequest(Binder& q, const Request& r) {
  q.Bind(r.id).Bind(r.device_id).Bind(r.target_user).Bind(r.target_host).Bind(r.public_key).Bind(r.status);
  q.Bind(r.message).Bind(r.created_at).Bind(r.expires_at).Bind(r.decided_at).Bind(r.decided_by).Bind(r.address);
  q.Bind(r.serial).Bind(r.certificate).Bind(r.valid_after).Bind(r.valid_before);
  q.Bind(r.rule).Bind(r.reason).Bind(r.approvals_needed).Bind(r.approvals).Bind(EncodeNames(r.groups));
  q.Bind(r.escalate_to).Bind(r.escalate_at).Bind(r.escalated_at).Bind(r.validity_seconds);
}

template <class Row>
IssuedCert ReadCertificate(const Row& q) {
  return IssuedCert{q.Int(0), q.Text(1), q.Text(2), q.TimeAt(3), q.TimeAt(4), q.TimeAt(5)};
}

template <class Binder>
void BindCertificate(Binder& q, const IssuedCert& c) {
  q.Bind(c.serial).Bind(c.request_id).Bind(c.principal).Bind(c.valid_after).Bind(c.valid_before).Bind(c.issued_at);
}

// Without the groups, which have a table of their own.
template <class Row>
Approver ReadApprover(const Row& q) {
  Approver a;
  a.name = q.Text(0);
  a.password_hash = q.Text(1);
  a.totp_sealed = q.Blob(2);
  a.totp_last_step = q.Int(3);
  a.created_at = q.TimeAt(4);
  return a;
}

template <class Binder>
void BindApprover(Binder& q, const Approver& a) {
  q.Bind(a.name).Bind(a.password_hash).Bind(a.totp_sealed).Bind(a.totp_last_step).Bind(a.created_at);
}

// Gives each approver their groups from (approver, group) pairs; both lists
// sorted by name.
void AttachGroups(std::vector<Approver>& approvers, const std::vector<std::pair<std::string, std::string>>& groups);

template <class Row>
WebSession ReadWebSession(const Row& q) {
  return WebSession{q.Text(0), q.Text(1), q.Text(2), q.TimeAt(3), q.TimeAt(4)};
}

template <class Binder>
void BindWebSession(Binder& q, const WebSession& s) {
  q.Bind(s.id).Bind(s.approver).Bind(s.address).Bind(s.created_at).Bind(s.last_seen);
}

template <class Row>
Outgoing ReadOutgoing(const Row& q) {
  return Outgoing{q.Int(0), q.Text(1), q.Text(2), q.Text(3), q.TimeAt(4)};
}

// A server's ports are kept as a JSON array.
Result<std::string> EncodePorts(const std::vector<std::int64_t>& ports);
Result<Server> DecodeServer(std::string name, std::string_view ports);

// An audit event's details are kept as JSON text (unreadable text reads as
// no details).
Result<std::string> EncodeDetails(const json::Object& details);
json::Object DecodeDetails(std::string_view text);

template <class Row>
AuditEvent ReadAudit(const Row& q) {
  AuditEvent e;
  e.id = q.Int(0);
  e.at = q.TimeAt(1);
  e.action = q.Text(2);
  e.actor = q.Text(3);
  e.address = q.Text(4);
  e.subject = q.Text(5);
  e.details = DecodeDetails(q.Text(6));
  return e;
}

}  // namespace zel::server::store
