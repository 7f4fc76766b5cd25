/*
 * Answers the Gateway's HTTP API for development and tests. Register wraps each /v1 handler in
 * Api, which logs the request, takes its fault plan, and then either sends a substitute answer or
 * calls the handler with the plan. A device must enrol and be approved before certRequest stores a
 * pending request for it; certPoll then works out the status to show and has the certificate
 * issued on the first approved poll. Devices, requests and the log are shared between handlers
 * under mu_, which is released while a certificate is being signed.
 */
#include "devgw/gateway.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <thread>

#include "base/crypto.h"
#include "json/reader.h"
#include "protocol/messages.h"
#include "protocol/principal.h"
#include "protocol/records.h"
#include "protocol/signature.h"

namespace zel::devgw {
namespace {

using Clock = std::chrono::steady_clock;

void SendText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "application/json");
}

// An encoder's text, or a 500 answer when it failed.
void SendEncoded(httplib::Response& res, int status, const Result<std::string>& text) {
  if (!text) return SendText(res, 500, protocol::EncodeErrorBody({"encode answer failed: " + text.error().Text()}));
  SendText(res, status, *text);
}

void SendError(httplib::Response& res, int status, const std::string& text) {
  SendText(res, status, protocol::EncodeErrorBody({text}));
}

// A name that is safe as the one principal of a certificate (ssh-keygen -n
// takes a comma-separated list) and as an account name.
bool ValidUser(std::string_view u) {
  // The first character must be a letter or underscore, so a name can't begin with "-" and look
  // like an option: "deploy-1" passes, "-deploy" doesn't. Commas and "@" are refused throughout,
  // which keeps the "user@host" principal built in certPoll a single, unambiguous name.
  if (u.empty() || u.size() > 32) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!(letter || (i > 0 && other))) return false;
  }
  return true;
}

// "+5m" -> 5 minutes (s, m, h, d, w); anything else gives nullopt.
std::optional<std::chrono::seconds> Validity(std::string_view v) {
  // The shortest valid text has three characters: sign, digit, unit. The loop reads what lies
  // between the first and the last, so "+90s" goes through 9 to 90 and then counts as seconds.
  if (v.size() < 3 || v[0] != '+') return std::nullopt;
  long n = 0;
  for (char c : v.substr(1, v.size() - 2)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  switch (v.back()) {
    case 's':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::minutes(n);
    case 'h':
      return std::chrono::hours(n);
    case 'd':
      return std::chrono::hours(24 * n);
    case 'w':
      return std::chrono::hours(24 * 7 * n);
    default:
      return std::nullopt;
  }
}

// Shuts down the connection a request came in on, so the client gets no
// answer at all. cpp-httplib does not hand out the socket, so it is found by
// its two port numbers.
void CloseConnection(const httplib::Request& req) {
  // /proc/self/fd has one entry for each open descriptor of this process.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    int fd = -1;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Entries that aren't numbers, such as "." and "..", are skipped, and so are the three
    // standard streams.
    if (ec != std::errc() || end != name.data() + name.size() || fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    // A listening socket has no peer, so this call fails for it and the server keeps accepting
    // connections.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // The server's connections share the local port; the client's port tells them apart. The
    // socket is shut down but not closed, because cpp-httplib still owns the descriptor and will
    // close it itself. Closing it here could let the number be reused in between.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(d);
}

// A status of 0 means that the rule gave none, and the default of its kind applies.
void Replace(const httplib::Request& req, httplib::Response& res, const FaultRule& f) {
  auto status_or = [&f](int def) { return f.status != 0 ? f.status : def; };
  if (f.kind == "upgrade") {
    if (f.min_version) {
      SendText(res, 426, protocol::EncodeMinVersionBody({*f.min_version, ""}));
    } else {
      SendError(res, 426, "client too old");
    }
  } else if (f.kind == "status") {
    res.status = status_or(500);
    // Without a type, a body that starts with "{" is sent as JSON and anything else as plain text.
    std::string type = !f.type.empty() ? f.type : f.body.starts_with("{") ? "application/json" : "text/plain";
    res.set_content(f.body, type);
  } else if (f.kind == "html") {
    res.status = status_or(200);
    res.set_content("<!DOCTYPE html>\n<html><head><title>Gateway</title></head><body><h1>Sign in</h1></body></html>\n",
                    "text/html");
  } else if (f.kind == "nonjson") {
    res.status = status_or(200);
    res.set_content("this is not JSON\n", "text/plain");
  } else if (f.kind == "empty") {
    res.status = status_or(200);
    res.set_content("", !f.type.empty() ? f.type : "application/json");
  } else if (f.kind == "frozen") {
    protocol::EnrollAnswer frozen;
    frozen.Code = protocol::EnrollCodeSystemFrozen;
    frozen.State = f.state.value_or("");
    SendEncoded(res, 503, protocol::EncodeEnrollAnswer(frozen));
  } else if (f.kind == "redirect") {
    res.status = status_or(307);
    // With no target the client is sent back to the same path. With times=1 the second try gets
    // the normal answer; an unlimited rule makes a loop.
    res.set_header("Location", f.to.empty() ? req.path : f.to);
  } else if (f.kind == "close") {
    CloseConnection(req);
  } else if (f.kind == "truncate") {
    res.status = status_or(200);
    std::string start = f.body.empty() ? "{\"request_id\":\"cut" : f.body;
    // The announced length is 4096 bytes more than will be sent, so the client can tell that the
    // body was cut short.
    res.set_content_provider(start.size() + 4096, "application/json",
                             [start](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(start.data(), start.size());
                               return false;  // the connection is closed with most of the body missing
                             });
  }
}

}  // namespace

// The second key exists for the faults that need a wrong signer. It has the same type as the real
// one, so only the key differs. Its type is read from the member key_, not from the moved-from
// parameter, so key_ must be declared before other_key_.
Gateway::Gateway(Config config, protocol::SigningKey key, SshCA ca)
    : config_(std::move(config)),
      key_(std::move(key)),
      other_key_(*protocol::SigningKey::Generate(key_.Type())),
      ca_(std::move(ca)) {}

// Logging comes first, so requests that a fault answers are in the log as well. The returned
// handler captures this and must not outlive the Gateway.
httplib::Server::Handler Gateway::Api(Handler h) {
  return [this, h](const httplib::Request& req, httplib::Response& res) {
    {
      // Only the first 8192 bytes of a body are kept, which bounds the memory the log can take.
      LogEntry e{req.method, req.path, req.body.substr(0, 8192), {}, req.get_header_value("X-Device-Key-ID")};
      auto range = req.headers.equal_range("X-ZEL-Client");
      for (auto it = range.first; it != range.second; ++it) e.client.push_back(it->second);
      // The lock covers only the log entry. Held any longer, it would block other requests during
      // a delay, and the handlers take mu_ themselves.
      std::lock_guard lock(mu_);
      // At 1000 entries the oldest one makes room for the new one.
      if (log_.size() >= 1000) log_.erase(log_.begin());
      log_.push_back(std::move(e));
    }
    FaultPlan plan = faults_.Take(req.method, req.path);
    for (const std::string& v : plan.update_headers) res.set_header("X-ZEL-Update", v);
    // The wait comes before the replacement, so a delay rule can be combined with one that
    // replaces the answer.
    if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
    if (plan.replace) {
      Replace(req, res, *plan.replace);
      return;
    }
    (this->*h)(req, res, plan);
  };
}

void Gateway::Register(httplib::Server& server) {
  server.Get("/v1/health", Api(&Gateway::health));
  server.Get("/v1/servers", Api(&Gateway::servers));
  server.Get("/v1/gateway/identity", Api(&Gateway::identity));
  server.Get("/v1/gateway/host-ca", Api(&Gateway::hostCA));
  server.Post("/v1/devices/enroll", Api(&Gateway::enroll));
  server.Post("/v1/cert/request", Api(&Gateway::certRequest));
  // The pattern also matches an empty ID or one with slashes; certPoll answers those with its own
  // 404.
  server.Get(R"(/v1/cert/poll/(.*))", Api(&Gateway::certPoll));
  registerAdmin(server);
}

void Gateway::health(const httplib::Request&, httplib::Response& res, const FaultPlan&) {
  SendEncoded(res, 200, protocol::EncodeHealthAnswer({"ok", "zel-devgw", Time::Now(), ""}));
}

void Gateway::servers(const httplib::Request&, httplib::Response& res, const FaultPlan&) {
  std::vector<ServerEntry> entries;
  {
    std::lock_guard lock(mu_);
    // The list is copied so that the answer is built without the lock.
    entries = config_.servers;
  }
  // One port goes in "port"; several in "ports" too, the first winning.
  protocol::ServerList list;
  for (const ServerEntry& s : entries) {
    protocol::Server& out = list.Servers.emplace_back();
    out.Hostname = s.hostname;
    // A server without ports is listed with port 0. Ports 22 and 2222 give a "port" of 22 and a
    // "ports" list of both.
    out.Port = s.ports.empty() ? 0 : s.ports.front();
    if (s.ports.size() > 1) out.Ports = s.ports;
  }
  SendText(res, 200, protocol::EncodeServerList(list));
}

void Gateway::hostCA(const httplib::Request&, httplib::Response& res, const FaultPlan& plan) {
  if (config_.host_ca.empty()) return SendError(res, 404, "no host CA");
  protocol::HostCAAnswer a;
  a.PublicKey = config_.host_ca;
  // The answer is encoded twice. The first text, still unsigned, is parsed into the JSON value
  // that gets signed; the second carries the signature as well.
  auto unsigned_text = protocol::EncodeHostCAAnswer(a);
  auto v = unsigned_text ? json::Parse(*unsigned_text) : Result<json::Value>(Fail(unsigned_text.error()));
  if (!v) return SendError(res, 500, "encode answer failed");
  auto sig = protocol::SignAnswer(plan.Has("sig-wrong-key") ? other_key_ : key_, *v, Time::Now().ToUTC());
  if (!sig) return SendError(res, 500, "signing failed");
  a.GatewaySig = std::move(*sig);
  // The ID is this key's even when the other key signed, so that sig-wrong-key shows up as a
  // signature that doesn't verify.
  a.GatewaySig.SignerID = key_.KeyID();
  SendEncoded(res, 200, protocol::EncodeHostCAAnswer(a));
}

void Gateway::identity(const httplib::Request&, httplib::Response& res, const FaultPlan& plan) {
  std::string signer = key_.KeyID();
  Bytes pub = key_.PublicKey();
  // The public key stays this Gateway's own, so the ID no longer belongs to it. The uppercase
  // fault runs afterwards and can be combined with this one.
  if (plan.Has("identity-mismatch")) signer = other_key_.KeyID();
  if (plan.Has("identity-uppercase")) {
    for (char& c : signer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (plan.Has("identity-bad-key")) {
    // Only the local copy is spoiled; key_ itself goes on signing as before.
    if (key_.Type() == "ed25519") {
      pub.push_back(0);  // 33 bytes
    } else {
      pub[0] = 0x04;  // not a compressed point
    }
  }
  SendText(res, 200, protocol::EncodeGatewayIdentity({signer, pub, key_.Type(), "software"}));
}

// Enrols a new device or refreshes a known one. All checks on the request come before the lock, so
// a refused enrolment changes nothing.
void Gateway::enroll(const httplib::Request& req, httplib::Response& res, const FaultPlan&) {
  auto parsed = json::Parse(req.body);
  if (!parsed) return SendError(res, 400, "invalid request: " + parsed.error().Text());
  auto body = protocol::EnrollRequestFrom(*parsed);
  if (!body) return SendError(res, 400, "invalid request: " + body.error().Text());
  // Clients that prove possession of the key are checked; older ones that
  // send no signature are still let in.
  if (protocol::EnrollRequestSigned(*parsed)) {
    if (auto ok = protocol::VerifyEnrollSignature(*parsed, Time::Now()); !ok) {
      return SendError(res, 401, ok.error().Text());
    }
  }
  const std::string& id = body->DeviceID;
  if (body->KeyType != "ed25519" || body->PublicKey.size() != 32) {
    return SendError(res, 400, "only ed25519 device keys (32 bytes) are supported");
  }
  // The ID is the hash of the key, so enrolling the same key again always reaches the same entry,
  // and one device can't claim another's ID with a different key.
  if (id != crypto::Sha256Hex(body->PublicKey)) return SendError(res, 400, "device_id does not match public_key");
  // Made before the device is touched, so a failure leaves it as it was.
  auto code = crypto::RandomVerificationCode();
  if (!code) return SendError(res, 500, "verification code: " + code.error().Text());

  std::lock_guard lock(mu_);
  Device& d = devices_[id];
  // The lookup above creates an empty entry for an unknown ID. An empty d.id is the only sign of
  // that, so it must be read before the ID is filled in.
  const bool is_new = d.id.empty();
  d.id = id;
  d.public_key = body->PublicKey;
  d.name = body->Name;
  d.hostname = body->Hostname;
  d.key_type = body->KeyType;
  d.key_source = body->KeySource;
  // The enroll setting counts only the first time. A known device keeps its state: one left
  // pending stays pending after the setting changes to approved.
  if (is_new) d.approved = config_.enroll_approved;
  protocol::EnrollAnswer answer;
  answer.DeviceID = id;
  answer.Approved = d.approved;
  // A device that enrols again while pending gets a fresh code, which replaces the earlier one.
  if (!d.approved) {
    d.code = std::move(*code);
    answer.VerificationCode = d.code;
    answer.ExpiresAt = Time::Now().ToUTC().Add(config_.code_ttl);
  }
  SendEncoded(res, 200, protocol::EncodeEnrollAnswer(answer));
}

void Gateway::certRequest(const httplib::Request& req, httplib::Response& res, const FaultPlan& plan) {
  auto msg = protocol::DecodeCertRequest(std::string_view(req.body));
  if (!msg) return SendError(res, 400, "invalid request: " + msg.error().Text());
  auto id = crypto::RandomHex(8);
  if (!id) return SendError(res, 500, "request ID: " + id.error().Text());
  CertRequest r;
  {
    std::lock_guard lock(mu_);
    auto dev = devices_.find(msg->DeviceKeyID);
    // Unknown and unapproved devices get the same answer.
    if (dev == devices_.end() || !dev->second.approved) return SendError(res, 401, "device not registered");
    if (msg->PublicKey.size() != 32) return SendError(res, 400, "public_key must be a 32-byte Ed25519 key");
    // The device signs the new public key with its enrolled key, which ties the certificate to a
    // key its holder chose.
    if (!crypto::Ed25519Verify(dev->second.public_key, msg->PublicKey, msg->Signature)) {
      return SendError(res, 401, "invalid device signature");
    }
    if (!ValidUser(msg->TargetUser)) return SendError(res, 400, "invalid target_user");
    auto canonical = protocol::CanonicalHostName(msg->TargetHost);
    if (!canonical) return SendError(res, 400, "invalid target_host");
    // The canonical name goes into the certificate's principal and the approved answer; the name
    // as sent is kept for the admin listing.
    r.canonical_host = std::move(*canonical);
    r.id = "req_" + *id;
    r.device_id = msg->DeviceKeyID;
    r.user = msg->TargetUser;
    r.host = msg->TargetHost;
    r.ephemeral = msg->PublicKey;
    // The request's age is measured on the steady clock, so changes to the system time don't
    // expire or approve it. The wall-clock time below is only what the client is told.
    r.created = Clock::now();
    r.expires = Time::Now().ToUTC().Add(config_.request_ttl);
    // The map gets a copy, so the answer below can use the local one without the lock.
    requests_[r.id] = r;
  }
  sendPollResponse(res, 202, r, std::string(protocol::StatusPending), plan);
}

// Works in up to three steps: choose the status under the lock, sign without it, then store the
// certificate under it again. The answer is built from a snapshot, so it doesn't depend on later
// changes to the stored request.
void Gateway::certPoll(const httplib::Request& req, httplib::Response& res, const FaultPlan& plan) {
  const std::string id = req.matches[1].str();
  CertRequest snapshot;
  std::string status, validity_spec;
  bool issue = false;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return SendError(res, 404, "request not found");
    CertRequest& r = it->second;
    const auto age = Clock::now() - r.created;
    // Nothing expires requests in the background; age is checked here and the result stored. A
    // request that already has a decision doesn't expire this way.
    if (r.decision.empty() && age > config_.request_ttl) r.decision = protocol::StatusExpired;
    // The first source that applies wins: a decision, a forced status, the next configured status,
    // approval by age, and finally the last configured status or "pending".
    if (!r.decision.empty()) {
      status = r.decision;
    } else if (!r.forced_status.empty()) {
      status = r.forced_status;
    } else if (r.shown < config_.statuses.size()) {
      // Each poll uses up one entry. With "pending;approved" the first poll shows pending and the
      // second approved; later polls repeat approved, the last entry.
      status = config_.statuses[r.shown++];
    } else if (config_.approve_after && age >= *config_.approve_after) {
      // Storing the decision makes the approval lasting, even if approve_after is changed later.
      r.decision = status = protocol::StatusApproved;
    } else {
      status = config_.statuses.empty() ? std::string(protocol::StatusPending) : config_.statuses.back();
    }
    // A certificate is made once per request; later approved polls return the stored one.
    issue = status == protocol::StatusApproved && r.certificate.empty();
    validity_spec = config_.cert_validity;
    snapshot = r;
  }
  if (issue) {
    auto validity = Validity(validity_spec);
    // Nothing has been stored at this point, so a later approved poll tries again with the setting
    // as it is then.
    if (!validity) return SendError(res, 500, "cert_validity is not +N followed by s, m, h, d or w");
    // Signing runs without the lock held.
    auto cert = ca_.Issue(snapshot.ephemeral, snapshot.user + "@" + snapshot.canonical_host, snapshot.id, *validity,
                          config_.cert_extensions);
    if (!cert) {
      // The details go to standard error; the client gets only a general message.
      std::fprintf(stderr, "zel-devgw: issue certificate for %s: %s\n", id.c_str(), cert.error().Text().c_str());
      return SendError(res, 500, "certificate issuing failed");
    }
    std::lock_guard lock(mu_);
    CertRequest& r = requests_[id];
    // Two polls may both have signed while the lock was free. The first to get here stores its
    // certificate, and the snapshot below gives both clients that same one.
    if (r.certificate.empty()) {
      r.certificate = std::move(*cert);
      r.cert_expires = Time::Now().ToUTC().Add(*validity);
    }
    snapshot = r;
  }
  sendPollResponse(res, 200, snapshot, status, plan);
}

void Gateway::sendPollResponse(httplib::Response& res, int status, const CertRequest& r,
                               const std::string& shown_status, const FaultPlan& plan) {
  protocol::CertPollResponse p;
  p.Type = protocol::MessageTypeCertStatus;
  p.RequestID = r.id;
  p.Status = shown_status;
  // ExpiresAt is the certificate's end for an approved request and the request's own end for any
  // other status.
  if (shown_status == protocol::StatusApproved) {
    p.Certificate = r.certificate;
    p.ExpiresAt = r.cert_expires;
    p.Host = r.canonical_host;
    p.Rule = config_.rule;
  } else {
    p.ExpiresAt = r.expires;
  }
  if (shown_status == protocol::StatusDenied) p.Message = r.message;
  if (!plan.Has("sig-missing")) {
    // The signature covers the answer as it is encoded here, without the signature itself, so
    // every signed field must be set before this point.
    auto unsigned_text = protocol::EncodeCertPollResponse(p);
    auto v = unsigned_text ? json::Parse(*unsigned_text) : Result<json::Value>(Fail(unsigned_text.error()));
    if (!v) return SendError(res, 500, "encode answer failed");
    auto sig = protocol::SignAnswer(plan.Has("sig-wrong-key") ? other_key_ : key_, *v, Time::Now().ToUTC());
    if (!sig) return SendError(res, 500, "signing failed");
    // The faults: a signature by the other key under this key's ID, or this
    // key's signature under the other key's ID.
    p.GatewaySig = std::move(*sig);
    // If both faults are in the plan they agree with each other: the other key's signature under
    // the other key's ID, which is a valid answer from an unexpected signer.
    p.GatewaySig.SignerID = plan.Has("sig-wrong-signer") ? other_key_.KeyID() : key_.KeyID();
    p.GatewaySig.KeyType = key_.Type();
    // The signature stays well formed, but the text it was made for has changed.
    if (plan.Has("sig-tampered")) p.Message = "changed after signing";
  }
  auto text = protocol::EncodeCertPollResponse(p);
  if (!text) return SendError(res, 500, "encode answer failed");
  // The status is set only after encoding has worked, so a failure keeps its 500.
  res.status = status;
  res.set_content(*text, "application/json");
}

// The argument refers to an entry in the shared map, so callers hold mu_. The certificate itself
// is left out; only whether one exists is reported.
json::Value Gateway::requestJSON(const CertRequest& r) const {
  return json::Object{{"request_id", r.id},
                      {"device_id", r.device_id},
                      {"target_user", r.user},
                      {"target_host", r.host},
                      {"decision", r.decision},
                      {"forced_status", r.forced_status},
                      {"certificate_issued", !r.certificate.empty()}};
}

}  // namespace zel::devgw
