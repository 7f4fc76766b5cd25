#pragma once
// The approval service's part of the configuration, and the rule a request
// falls under.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/config.h"

namespace zel::server::approval {

// By default the configuration's defaults.
struct Settings {
  std::chrono::seconds code_ttl = config::Defaults().enrollment.code_ttl;
  bool require_proof = config::Defaults().enrollment.require_proof;
  std::int64_t max_pending = config::Defaults().enrollment.max_pending;
  std::int64_t max_pending_per_network = config::Defaults().enrollment.max_pending_per_network;
  std::chrono::seconds expired_kept = config::Defaults().enrollment.expired_kept;
  // config::kSignIn*: whether pending devices get a sign-in link, and what
  // confirming at it does.
  std::string sign_in = config::Defaults().enrollment.sign_in;
  std::chrono::seconds pending_timeout = config::Defaults().requests.pending_timeout;
  std::chrono::seconds clock_skew = config::Defaults().requests.clock_skew;
  std::chrono::seconds validity = config::Defaults().certificates.validity;
  std::chrono::seconds backdate = config::Defaults().certificates.backdate;
  std::vector<std::string> extensions = config::Defaults().certificates.extensions;
  bool pin_source_address = config::Defaults().certificates.pin_source_address;
  std::vector<config::Rule> rules;  // in order; first match wins
  // The groups one of which an approver of devices is in; empty: any.
  std::vector<std::string> device_approver_groups = config::Defaults().devices.approver_groups;
  // Approver accounts without a second factor decide nothing.
  bool require_second_factor = config::Defaults().web.require_second_factor;
  config::Config::Hosts hosts;  // binding, and what unlisted hosts take
};
// The settings a configuration gives.
Settings SettingsFrom(const config::Config& c);

// The name of the rule a request takes when no rule matches: one approval
// from any approver.
inline constexpr std::string_view kDefaultRule = "default";
// The rule for a target: the first of `rules` matching it, else the default.
// `host` is the server's canonical name (approval resolves what was asked
// to it first), so every spelling of one host meets the same rule.
config::Rule RuleFor(const std::vector<config::Rule>& rules, std::string_view host, std::string_view user);

}  // namespace zel::server::approval
