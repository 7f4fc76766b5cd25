#pragma once
// Fault rules of the development Gateway: ways to misbehave on purpose, for
// tests. A rule is written "kind[,key=value]...", e.g.
//   upgrade,min_version=0.6.0,path=/v1/health,times=1
//   status,status=503,body={"code":"system_frozen"}
// Keys: path (prefix of the request path; default every /v1 path), method,
// times (how many requests it applies to; default every one), status, type
// (content type), ms, min_version, state, to; body and value take the rest
// of the rule, commas included, so they come last.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zel::devgw {

struct FaultRule {
  std::string kind;
  std::string path;
  std::string method;
  int times = -1;  // -1: unlimited
  int status = 0;
  std::string type;
  int ms = 0;
  std::optional<std::string> min_version;
  std::optional<std::string> state;
  std::string to;
  std::string body;
  std::string value;
  std::string spec;  // as written
};

// Kinds that replace the answer.
//   upgrade   426 {"min_version":...} ({"error":"client too old"} without one)
//   status    any status, body and type
//   html      an HTML page (status 200 unless given)
//   nonjson   a plain-text body that is not JSON (status 200 unless given)
//   empty     an empty body (status 200 unless given)
//   frozen    503 {"code":"system_frozen"[,"state":...]}
//   redirect  307 (or status) to `to` (default: the same address again)
//   close     the connection is closed without an answer
//   truncate  headers and part of the body (`body`, else a cut-off poll
//             answer), then the connection is closed
// Kinds that change the normal answer.
//   update    adds "X-ZEL-Update: <value>"
//   delay     waits ms milliseconds first
//   sig-missing, sig-wrong-key, sig-wrong-signer, sig-tampered   (certificate answers)
//   identity-mismatch, identity-uppercase, identity-bad-key      (identity answer)
Result<FaultRule> ParseFault(std::string_view spec);

// What applies to one request.
struct FaultPlan {
  std::vector<std::string> update_headers;
  int delay_ms = 0;
  std::optional<FaultRule> replace;    // the first matching replacing rule
  std::vector<std::string> modifiers;  // sig-* and identity-* kinds
  bool Has(std::string_view kind) const;
};

class Faults {
 public:
  void Add(FaultRule r);
  void Clear();
  std::vector<FaultRule> List() const;
  // The rules that match, each counting one use.
  FaultPlan Take(std::string_view method, std::string_view path);

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace zel::devgw
