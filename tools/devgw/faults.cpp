/*
 * Turns fault texts into rules and works out which rules apply to a request. ParseFault checks the
 * kind and reads the options; Faults keeps the resulting rules in the order they were added,
 * behind its own mutex. For each request Take folds the matching rules into one FaultPlan, uses up
 * one count of each limited rule it applied, and drops those that are spent.
 */
#include "devgw/faults.h"

#include <algorithm>
#include <charconv>

namespace zel::devgw {
namespace {

// A kind belongs in exactly one of these two lists. ParseFault refuses a kind found in neither,
// and Take uses this list to tell a substitute answer from a change to the normal one. A kind
// added here also needs its branch in the Gateway's Replace().
constexpr std::string_view kReplacing[] = {"upgrade", "status",   "html",  "nonjson", "empty",
                                           "frozen",  "redirect", "close", "truncate"};
constexpr std::string_view kModifying[] = {
    "update",           "delay",        "sig-missing",       "sig-wrong-key",
    "sig-wrong-signer", "sig-tampered", "identity-mismatch", "identity-uppercase",
    "identity-bad-key"};

bool IsReplacing(std::string_view k) { return std::ranges::find(kReplacing, k) != std::end(kReplacing); }
bool IsModifying(std::string_view k) { return std::ranges::find(kModifying, k) != std::end(kModifying); }

Result<int> ToInt(std::string_view key, std::string_view v) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Fail(Errorf("fault key %.*s: %.*s is not a number", static_cast<int>(key.size()), key.data(),
                       static_cast<int>(v.size()), v.data()));
  }
  return n;
}

// Paths a kind can apply to at all, whatever the rule says.
bool KindFits(std::string_view kind, std::string_view path) {
  // Without this test, a sig- rule with times=1 and no path could be used up by a health check
  // before any signed answer was sent.
  if (kind.starts_with("sig-")) return path.starts_with("/v1/cert/") || path == "/v1/gateway/host-ca";
  if (kind.starts_with("identity-")) return path == "/v1/gateway/identity";
  return true;
}

}  // namespace

bool FaultPlan::Has(std::string_view kind) const { return std::ranges::find(modifiers, kind) != modifiers.end(); }

Result<FaultRule> ParseFault(std::string_view spec) {
  FaultRule r;
  r.spec = std::string(spec);
  std::size_t comma = spec.find(',');
  // Without a comma the position is npos, and substr then takes the whole text as the kind.
  r.kind = std::string(spec.substr(0, comma));
  if (!IsReplacing(r.kind) && !IsModifying(r.kind)) return Fail(Errorf("unknown fault kind %s", r.kind.c_str()));
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
  while (!rest.empty()) {
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("fault option %.*s has no value", static_cast<int>(rest.size()), rest.data()));
    }
    std::string_view key = rest.substr(0, eq);
    rest.remove_prefix(eq + 1);
    if (key == "body" || key == "value") {
      (key == "body" ? r.body : r.value) = std::string(rest);
      break;
    }
    std::size_t next = rest.find(',');
    std::string_view val = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (key == "path") {
      r.path = std::string(val);
    } else if (key == "method") {
      r.method = std::string(val);
    } else if (key == "type") {
      r.type = std::string(val);
    } else if (key == "to") {
      r.to = std::string(val);
    } else if (key == "min_version") {
      r.min_version = std::string(val);
    } else if (key == "state") {
      r.state = std::string(val);
    } else if (key == "times" || key == "status" || key == "ms") {
      ZEL_TRY_ASSIGN(auto n, ToInt(key, val));
      (key == "times" ? r.times : key == "status" ? r.status : r.ms) = n;
    } else {
      return Fail(Errorf("unknown fault option %.*s", static_cast<int>(key.size()), key.data()));
    }
  }
  // Zero is how Take marks a spent rule, so a rule that started there would be erased at the next
  // request, whatever its path.
  if (r.times == 0) return Fail(Error::New("fault times must be positive"));
  return r;
}

void Faults::Add(FaultRule r) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::vector<FaultRule> Faults::List() const {
  std::lock_guard lock(mu_);
  return rules_;
}

// Matching and counting happen under one lock, so two simultaneous requests can't both take the
// last use of a rule. Delays add up: rules of 100 and 200 ms give 300.
FaultPlan Faults::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  FaultPlan plan;
  for (FaultRule& r : rules_) {
    // An empty path is a prefix of every path, and an empty method matches any.
    if (!path.starts_with(r.path) || (!r.method.empty() && r.method != method) || !KindFits(r.kind, path)) continue;
    if (IsReplacing(r.kind)) {
      if (plan.replace) continue;  // only the first replacing rule is used (and counted)
      plan.replace = r;
    } else if (r.kind == "update") {
      plan.update_headers.push_back(r.value);
    } else if (r.kind == "delay") {
      plan.delay_ms += r.ms;
    } else {
      plan.modifiers.push_back(r.kind);
    }
    // Unlimited rules are negative and stay as they are.
    if (r.times > 0) --r.times;
  }
  // Spent rules go after the loop, since erasing inside it would upset the iteration.
  std::erase_if(rules_, [](const FaultRule& r) { return r.times == 0; });
  return plan;
}

}  // namespace zel::devgw
