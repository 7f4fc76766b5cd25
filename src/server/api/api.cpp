#include "server/api/api.h"

#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "json/reader.h"
#include "json/record.h"
#include "protocol/cancel.h"
#include "protocol/messages.h"
#include "protocol/principal.h"
#include "protocol/records.h"
#include "server/config/config.h"

namespace zel::server::api {
namespace {

constexpr Code ErrRateLimited{"too many certificate requests; try again later"};
constexpr Code ErrEnrollRateLimited{"too many enrollments from this address; try again later"};

http::Response Text(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// An answer whose encoder can fail (only for a time outside years 0..9999).
http::Response Encoded(int status, Result<std::string> body) {
  if (!body) {
    log::Printf("api: encode answer: %s", body.error().Text().c_str());
    return http::ErrorResponse(500, "internal error");
  }
  return Text(status, std::move(*body));
}

// Shortens a device ID for the log note; substr also takes an ID shorter than twelve characters.
std::string Prefix(std::string_view device_id) { return std::string(device_id.substr(0, 12)); }

// The version half of "X-ZEL-Client: name/version".
std::string ClientVersion(const http::Request& req) {
  const std::string* h = req.Header("X-ZEL-Client");
  // A missing header and a header without a slash both give an empty version: "zel/1.4.0" gives
  // "1.4.0", plain "zel" gives "".
  if (h == nullptr) return {};
  auto slash = h->find('/');
  return slash == std::string::npos ? std::string() : h->substr(slash + 1);
}

}  // namespace

Options OptionsFrom(const config::Config& cfg) {
  Options o;
  o.min_version = cfg.clients.min_version;
  o.announce_version = cfg.clients.announce_version;
  o.announce_deadline = cfg.clients.announce_deadline;
  o.rate_per_minute = cfg.requests.rate_per_minute;
  o.rate_burst = cfg.requests.rate_burst;
  o.enroll_per_minute = cfg.enrollment.rate_per_minute;
  o.enroll_burst = cfg.enrollment.rate_burst;
  o.pending_answer_for = std::chrono::milliseconds(cfg.server.pending_answer_ms);
  return o;
}

Api::Api(approval::Service& service, const keys::AnswerSigner& signer, Options options, approval::Clock clock,
         RateLimiter::Clock steady)
    : service_(service),
      signer_(signer),
      options_(std::move(options)),
      clock_(std::move(clock)),
      limiter_(options_.rate_per_minute, options_.rate_burst, steady),
      enroll_limiter_(options_.enroll_per_minute, options_.enroll_burst, steady),
      answers_(4096, options_.pending_answer_for, steady),
      ready_([this] { return service_.CheckDatabase(); }, std::move(steady)) {
  identity_body_ = protocol::EncodeGatewayIdentity(signer_.Identity());
  if (!options_.host_ca_line.empty()) {
    // Signed once: the key does not change while the server runs, and an
    // answer anyone may ask for then costs no signature.
    protocol::HostCAAnswer a;
    a.PublicKey = options_.host_ca_line;
    auto body = signer_.SignHostCA(std::move(a), clock_().ToUTC());
    if (body) {
      host_ca_body_ = std::move(*body);
    } else {
      log::Printf("api: sign host CA answer: %s", body.error().Text().c_str());
    }
  }
  if (!options_.announce_version.empty()) {
    update_header_ = "min=" + options_.announce_version;
    if (!options_.announce_deadline.empty()) update_header_ += "; deadline=" + options_.announce_deadline;
  }
  if (auto ok = Register(own_); !ok) {
    // The table above is fixed text: only a mistake in it gets here, and
    // every test of the API would meet it.
    log::Printf("api: %s", ok.error().Text().c_str());
    std::abort();
  }
}

void Api::SetPagesURL(std::string url) {
  std::lock_guard lock(pages_mu_);
  pages_url_ = std::move(url);
}

Result<void> Api::Register(http::Router& router) {
  // The gate wraps the whole of /v1/, unknown paths included: a client too
  // old for this Gateway is told so whatever it asks.
  router.Use("/v1/", [this](const http::Request& req, const http::Handler& next) { return gate(req, next); });
  auto to = [this](http::Response (Api::*f)(const http::Request&)) {
    return [this, f](const http::Request& req) { return (this->*f)(req); };
  };
  const http::Route routes[] = {
      {"GET", "/v1/health", to(&Api::health)},
      {"GET", "/v1/servers", to(&Api::servers)},
      {"GET", "/v1/gateway/identity", to(&Api::identity)},
      {"GET", "/v1/gateway/host-ca", to(&Api::hostCA)},
      {"POST", "/v1/devices/enroll", to(&Api::enroll)},
      {"POST", "/v1/cert/request", to(&Api::certRequest)},
      {"GET", "/v1/cert/poll/{id}", to(&Api::certPoll)},
      {"POST", "/v1/cert/cancel/{id}", to(&Api::certCancel)},
      {"GET", "/v1/krl", [this](const http::Request& req) { return krl_.Handle(req); }},
  };
  for (const http::Route& r : routes) {
    ZEL_TRY(router.Add(r));
  }
  return {};
}

http::Response Api::Handle(const http::Request& req) { return own_.Handle(req); }

void Api::FollowChanges(store::Store& store) {
  changes_ = store.OnRequestChanged([this](std::string_view id) {
    if (id.empty()) {
      answers_.ForgetOpen();
    } else {
      answers_.Forget(id);
    }
  });
}

http::Response Api::gate(const http::Request& req, const http::Handler& next) {
  http::Response resp;
  const std::string version = ClientVersion(req);
  std::optional<int> cmp;
  if (!options_.min_version.empty()) cmp = config::CompareVersions(version, options_.min_version);
  if (cmp && *cmp < 0) {
    resp = Text(426, protocol::EncodeMinVersionBody({options_.min_version, "client too old"}));
  } else {
    resp = next(req);
  }
  // The client shows the notice as it comes, without a comparison of its
  // own: only a client known to be older is told. One whose version cannot
  // be read (a development build, no header) is told nothing rather than
  // something that may be wrong.
  if (!update_header_.empty()) {
    auto older = config::CompareVersions(version, options_.announce_version);
    if (older && *older < 0) resp.headers.emplace_back("X-ZEL-Update", update_header_);
  }
  return resp;
}

// 503 while the database cannot be reached, so that a load balancer sends
// the work elsewhere; the client shows the members of either answer.
http::Response Api::health(const http::Request&) {
  const std::string problem = ready_.Problem();
  if (problem.empty()) return Encoded(200, protocol::EncodeHealthAnswer({"ok", "zel-gateway", Time(), ZEL_VERSION}));
  json::FieldWriter w;
  w.Text("database", problem).Text("service", "zel-gateway").Text("status", "unavailable").Text("version", ZEL_VERSION);
  return Encoded(503, w.Done());
}

http::Response Api::identity(const http::Request&) {
  http::Response r;
  r.body = identity_body_;
  return r;
}

http::Response Api::hostCA(const http::Request&) {
  if (options_.host_ca_line.empty()) return http::ErrorResponse(404, "this Gateway has no host certificate authority");
  if (host_ca_body_.empty()) {
    log::Printf("api: the host CA answer could not be signed");
    return http::ErrorResponse(500, "internal error");
  }
  return Text(200, host_ca_body_);
}

http::Response Api::servers(const http::Request& req) {
  const std::string* id = req.Header("X-Device-Key-ID");
  // The same status that refusal gives for an ID the store does not know.
  if (id == nullptr || id->empty()) return http::ErrorResponse(401, "device not registered");
  auto list = service_.ServersFor(*id);
  if (!list) return refusal(list.error(), req);
  protocol::ServerList out;
  for (const store::Server& s : *list) {
    protocol::Server& entry = out.Servers.emplace_back();
    entry.Hostname = s.name;
    // Ports {22} are sent as port 22 alone; {22, 2222} as port 22 plus the full list, so a client
    // that reads just "port" still gets the first one.
    if (!s.ports.empty()) entry.Port = s.ports.front();
    // One port is said by "port" alone.
    if (s.ports.size() > 1) entry.Ports = s.ports;
  }
  http::Response r = Text(200, protocol::EncodeServerList(out));
  r.log_note = Prefix(*id);
  return r;
}

http::Response Api::enroll(const http::Request& req) {
  if (std::chrono::seconds retry{0}; !enroll_limiter_.Allow(req.peer, &retry)) {
    http::Response r = http::ErrorResponse(429, std::string(ErrEnrollRateLimited.text));
    r.headers.emplace_back("Retry-After", std::to_string(retry.count()));
    return r;
  }
  auto v = json::Parse(req.body);
  if (!v || !v->IsObject()) return http::ErrorResponse(400, "body must be a JSON object");
  auto msg = protocol::EnrollRequestFrom(*v);
  if (!msg) return http::ErrorResponse(400, "invalid enrollment: " + msg.error().Text());
  approval::Enrollment e{.device_id = std::move(msg->DeviceID),
                         .public_key = std::move(msg->PublicKey),
                         .key_type = std::move(msg->KeyType),
                         .key_source = std::move(msg->KeySource),
                         .fallback_reason = std::move(msg->FallbackReason),
                         .name = std::move(msg->Name),
                         .hostname = std::move(msg->Hostname),
                         .os_type = std::move(msg->OSType),
                         .os_version = std::move(msg->OSVersion),
                         .body = std::move(*v)};
  auto out = service_.Enroll(e, req.peer);
  if (!out) return refusal(out.error(), req);
  protocol::EnrollAnswer answer;
  answer.DeviceID = out->device.id;
  answer.Approved = out->approved;
  answer.Message = out->note;
  if (!out->approved && !out->unchanged) {
    answer.VerificationCode = out->code;
    answer.ExpiresAt = out->code_expires.ToUTC();
    if (!out->signin_token.empty()) {
      std::lock_guard lock(pages_mu_);
      if (!pages_url_.empty()) answer.SigninURL = pages_url_ + "/ui/enroll/" + out->signin_token;
    }
  }
  http::Response r = Encoded(200, protocol::EncodeEnrollAnswer(answer));
  r.log_note = Prefix(out->device.id);
  return r;
}

http::Response Api::certRequest(const http::Request& req) {
  auto msg = protocol::DecodeCertRequest(req.body);
  if (!msg) return http::ErrorResponse(400, "invalid request: " + msg.error().Text());
  std::chrono::seconds retry{0};
  auto created = service_.CreateRequest(*msg, req.peer, [&](const store::Device& d) -> Result<void> {
    if (!limiter_.Allow(d.id, &retry)) return Fail(Error::Fixed(ErrRateLimited));
    return {};
  });
  if (!created) {
    http::Response r = refusal(created.error(), req);
    if (created.error().Is(ErrRateLimited)) r.headers.emplace_back("Retry-After", std::to_string(retry.count()));
    r.log_note = Prefix(msg->DeviceKeyID);
    return r;
  }
  // Nobody else has seen the request yet, so nothing can have changed it
  // since its commit.
  http::Response r = pollAnswer(*created, 202, nullptr);
  r.log_note = Prefix(created->device_id);
  return r;
}

http::Response Api::certPoll(const http::Request& req) {
  // A decided request's answer never changes: served without the database,
  // as is a pending one read moments ago and not changed since.
  const keys::AnswerCache::Ticket ticket = answers_.Mark(req.Param("id"));
  if (keys::SignedAnswer kept = answers_.Peek(req.Param("id"))) {
    http::Response resp;
    resp.body = *kept;
    return resp;
  }
  auto r = service_.GetRequest(req.Param("id"));
  if (!r) return refusal(r.error(), req);
  http::Response resp = pollAnswer(*r, 200, &ticket);
  resp.log_note = Prefix(r->device_id);
  return resp;
}

http::Response Api::certCancel(const http::Request& req) {
  auto cancel = protocol::DecodeCertCancel(req.body);
  if (!cancel) return http::ErrorResponse(400, "invalid withdrawal: " + cancel.error().Text());
  // The signed body names its request; the path must name the same one.
  if (cancel->RequestID != req.Param("id")) return http::ErrorResponse(400, "the body names another request");
  const keys::AnswerCache::Ticket ticket = answers_.Mark(cancel->RequestID);
  auto r = service_.WithdrawRequest(*cancel, req.peer);
  if (!r) {
    http::Response resp = refusal(r.error(), req);
    resp.log_note = Prefix(cancel->DeviceKeyID);
    return resp;
  }
  http::Response resp = pollAnswer(*r, 200, &ticket);
  resp.log_note = Prefix(r->device_id);
  return resp;
}

http::Response Api::pollAnswer(const store::Request& r, int status, const keys::AnswerCache::Ticket* read) {
  auto signed_body = answers_.Get(
      r.id, static_cast<std::uint64_t>(r.version),
      [&]() -> Result<std::string> {
        protocol::CertPollResponse p;
        p.Type = "cert_status";
        p.RequestID = r.id;
        p.Status = std::string(approval::WireStatus(r));
        if (r.status == store::RequestStatus::kApproved) {
          p.Certificate = r.certificate;
          p.ExpiresAt = r.valid_before.ToUTC();
          // The host the certificate is for, as its principal names it; none
          // while the Gateway does not bind certificates to hosts.
          if (std::string host = approval::CertifiedHost(r); !host.empty()) p.Host = std::move(host);
        } else {
          p.ExpiresAt = r.expires_at.ToUTC();
        }
        // The rule that decided, so the requester can name it (a refusal, or a
        // forwarding the certificate does not permit).
        if (r.status == store::RequestStatus::kApproved || r.status == store::RequestStatus::kDenied) p.Rule = r.rule;
        if (r.status == store::RequestStatus::kApproved && !r.reuse_first.empty()) {
          p.Reuse = {r.reuse_until.ToUTC(), r.reuse_remaining, r.reuse_first};
        }
        if (r.status == store::RequestStatus::kDenied) p.Message = r.message;
        if (r.status == store::RequestStatus::kExpired) p.Message = "no decision was made in time";
        if (r.status == store::RequestStatus::kWithdrawn) p.Message = "withdrawn by its requester";
        return signer_.SignPollResponse(std::move(p), clock_().ToUTC());
      },
      r.status != store::RequestStatus::kPending, read);
  if (!signed_body) {
    log::Printf("api: sign answer for %s: %s", approval::RequestIDPrefix(r.id).c_str(),
                signed_body.error().Text().c_str());
    return http::ErrorResponse(500, "internal error");
  }
  http::Response resp;
  resp.status = status;
  resp.body = **signed_body;
  return resp;
}

http::Response Api::refusal(const Error& e, const http::Request& req) {
  struct Map {
    const Code* code;
    int status;
  };
  static const Map kMap[] = {
      {&approval::ErrUnknownDevice, 401},     {&approval::ErrBadSignature, 401},  {&approval::ErrUnproven, 401},
      {&approval::ErrDeviceNotApproved, 403}, {&approval::ErrDeviceRevoked, 403}, {&approval::ErrInvalid, 400},
      {&approval::ErrReplayed, 409},          {&approval::ErrNotFound, 404},      {&ErrRateLimited, 429},
      {&approval::ErrExpired, 410},           {&approval::ErrDecided, 409},       {&approval::ErrReasonRequired, 400},
      {&approval::ErrTooManyWaiting, 429},    {&approval::ErrLocked, 403},        {&approval::ErrLoginNotGranted, 403},
      {&approval::ErrUnlistedHost, 403},
  };
  for (const Map& m : kMap) {
    if (e.Is(*m.code)) return http::ErrorResponse(m.status, e.Text());
  }
  // The engine's own failure: the details stay in the log.
  // The route, not the path: a path may hold a whole request ID.
  log::Printf("api: %s %s: %s", req.method.c_str(), req.route.c_str(), e.Text().c_str());
  // A database that is down, frozen or too slow: nothing was decided, and
  // the same exchange may succeed later or on another instance.
  if (e.As<store::StorageError>() != nullptr) return http::ErrorResponse(503, "database unavailable");
  return http::ErrorResponse(500, "internal error");
}

}  // namespace zel::server::api
