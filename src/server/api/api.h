#pragma once
// The HTTP JSON API the zel client speaks, under /v1/. Each handler decodes
// its input under the server's body limit, calls one operation of the
// approval service, and encodes the answer; answers about certificate
// requests are signed, and kept signed until the request changes. Every
// answer under /v1/ passes the version gate and carries the update notice.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "server/api/krl.h"
#include "server/api/rate_limit.h"
#include "server/api/readiness.h"
#include "server/approval/approval.h"
#include "server/config/config.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/keys/answer_cache.h"
#include "server/keys/answer_signer.h"
#include "server/store/store.h"

namespace zel::server::api {

// Built by OptionsFrom; the defaults are the configuration's.
struct Options {
  std::string min_version;        // older clients get 426; empty: none
  std::string announce_version;   // "X-ZEL-Update: min=..." on every answer
  std::string announce_deadline;  // "; deadline=..." with it
  int rate_per_minute = 0;        // certificate requests per device
  int rate_burst = 0;
  // Enrolments per peer address: anyone may knock, so each knock is paid
  // for before its body is read or anything is written.
  int enroll_per_minute = 0;
  int enroll_burst = 0;
  // The host CA's public key line GET /v1/gateway/host-ca publishes; empty:
  // the state has none (404).
  std::string host_ca_line;
  // How long a pending request's answer is served again without reading it
  // (0: always read); a decided request's answer is served until evicted.
  std::chrono::milliseconds pending_answer_for{0};
};

// The API's settings from the configuration's [clients], [requests] and
// [enrollment] sections.
Options OptionsFrom(const config::Config& cfg);

class Api {
 public:
  // The service and the signer outlive the API.
  Api(approval::Service& service, const keys::AnswerSigner& signer, Options options, approval::Clock clock = Time::Now,
      RateLimiter::Clock steady = std::chrono::steady_clock::now);
  // Its routes call back into it.
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Adds the client contract's routes, and its gate around /v1/, to a
  // router the API outlives.
  Result<void> Register(http::Router& router);
  // A request answered by these routes alone (404 for any other).
  http::Response Handle(const http::Request& req);
  // The request changed (decided through this process, say): its kept
  // answer is not served again.
  void Forget(std::string_view request_id) { answers_.Forget(request_id); }
  // Where people open the pages ("https://zel.example.com", no trailing
  // '/'): a pending device's enrolment answer links to its sign-in page
  // there. Empty (the default): no link. Set once the address is known.
  void SetPagesURL(std::string url);
  // From now until the API goes, every change the store tells of forgets
  // the request's kept answer, and "anything may have changed" every open
  // one: a pending answer is then served from memory until its request
  // changes, for `pending_answer_for` at most (the bound on a notice the
  // store failed to hear).
  void FollowChanges(store::Store& store);

 private:
  http::Response health(const http::Request& req);
  http::Response servers(const http::Request& req);
  http::Response identity(const http::Request& req);
  http::Response hostCA(const http::Request& req);
  http::Response enroll(const http::Request& req);
  http::Response certRequest(const http::Request& req);
  http::Response certPoll(const http::Request& req);
  // POST /v1/cert/cancel/{id}: the requesting device withdraws its request;
  // the answer is the signed poll answer ("withdrawn").
  http::Response certCancel(const http::Request& req);
  // Refuses clients older than the minimum version, and tells every
  // client what version comes next.
  http::Response gate(const http::Request& req, const http::Handler& next);

  // The signed answer about `r`, read after `read` was taken (null: nothing
  // can have changed it since), with this HTTP status.
  http::Response pollAnswer(const store::Request& r, int status, const keys::AnswerCache::Ticket* read);
  // A refusal from the approval service as an HTTP answer.
  http::Response refusal(const Error& e, const http::Request& req);

  approval::Service& service_;
  const keys::AnswerSigner& signer_;
  Options options_;
  approval::Clock clock_;
  RateLimiter limiter_;
  RateLimiter enroll_limiter_;
  keys::AnswerCache answers_;
  std::string identity_body_;
  std::string host_ca_body_;  // signed at start; empty without a host CA
  std::string update_header_;
  KrlRoute krl_{service_};
  Readiness ready_;
  http::Router own_;  // for Handle
  std::mutex pages_mu_;
  std::string pages_url_;
  // Last: ended before the answers it forgets go.
  store::Subscription changes_;
};

}  // namespace zel::server::api
