/*
 * Copies the approval service's share of the configuration into its own Settings, and picks the
 * policy rule for a host and a user. SettingsFrom keeps the policy in its configured order, and
 * RuleFor depends on that order, because the first match wins. Both return copies, so a result
 * does not hang on its input.
 */
#include "server/approval/settings.h"

#include <algorithm>

namespace zel::server::approval {

Settings SettingsFrom(const config::Config& c) {
  Settings s;
  s.code_ttl = c.enrollment.code_ttl;
  s.require_proof = c.enrollment.require_proof;
  s.max_pending = c.enrollment.max_pending;
  s.max_pending_per_network = c.enrollment.max_pending_per_network;
  s.expired_kept = c.enrollment.expired_kept;
  // The link leads to the pages: without them there is nowhere to confirm.
  s.sign_in = c.web.enabled ? c.enrollment.sign_in : std::string(config::kSignInOff);
  s.pending_timeout = c.requests.pending_timeout;
  s.clock_skew = c.requests.clock_skew;
  s.validity = c.certificates.validity;
  s.backdate = c.certificates.backdate;
  s.extensions = c.certificates.extensions;
  s.pin_source_address = c.certificates.pin_source_address;
  s.rules = c.policy;
  s.device_approver_groups = c.devices.approver_groups;
  s.require_second_factor = c.web.require_second_factor;
  s.hosts = c.hosts;
  return s;
}

config::Rule RuleFor(const std::vector<config::Rule>& rules, std::string_view host, std::string_view user) {
  auto any = [](const std::vector<std::string>& patterns, std::string_view text, bool fold) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return config::GlobMatch(p, text, fold); });
  };
  for (const config::Rule& r : rules) {
    // Both lists must match, so a rule with no hosts or no users is never chosen. Hosts are
    // matched with folding, users without.
    if (any(r.hosts, host, true) && any(r.users, user, false)) return r;
  }
  config::Rule fallback;
  fallback.name = std::string(kDefaultRule);
  return fallback;
}

}  // namespace zel::server::approval
