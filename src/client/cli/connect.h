#pragma once
// The `connect` and `status` commands: target parsing, the session around
// the Gateway client, and the health report.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/cli/settings.h"
#include "client/session/launch.h"
#include "json/value.h"

namespace zel::cli {

struct Target {
  std::string user;
  std::string host;
};

// Splits "user@host" at the first "@": the user is lower-cased (Unicode),
// the host kept as typed (it may be empty or hold more "@"). Without "@" the
// user is $USER, or "root" when that is unset or empty, lower-cased, and the
// host is the whole text. Never fails.
Target parseTarget(std::string_view target);

// The forwarding flags and the remote command as ssh takes them. A
// forwarding value that is empty or starts with "-" is refused.
Result<session::SshExtras> sshExtras(const Settings& settings);

// `connect`: parseTarget, a Session for gatewayURL and logServerAddr, then
// Run with connectPort (0 or below: not given). Run's error comes back
// unchanged.
Result<void> runConnect(const Settings& settings, const std::string& target);

// `status`: the Gateway's health object as "Gateway: <url>" and one
// "  name: value" line per member on standard output. On failure the error
// is returned, for main to print once: the update-required error as it is,
// any other as "Gateway unreachable: <error>", with the cause and its fix
// in brackets when no answer came (ExplainUnreachable).
Result<void> runStatus(const Settings& settings);
// The same with its output given (tests).
Result<void> runStatusTo(const Settings& settings, std::FILE* out);

// A JSON value in its default text form: text as it is, numbers in the
// shortest form that reads back (exponent form outside 1e-4 <= |x| < 1e6,
// e.g. 1e+06), true/false, "<nil>", "[a b]", "map[k:v ...]" sorted by name.
std::string formatValue(const json::Value& v);

}  // namespace zel::cli
