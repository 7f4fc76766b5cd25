/*
 * Lists the reuse windows stored on this device, as text or as JSON. The command finds the grants
 * file, takes the time once, loads the windows live at that moment and passes the same time to the
 * text form, so that selection and time left agree. If the path or the file fails, the error is
 * returned before anything is printed.
 */
#include "client/cli/grants.h"

#include <cstdio>

#include "base/strings.h"
#include "client/cli/sessions.h"
#include "json/writer.h"

namespace zel::cli {

// Keeps the order it is given and does no sorting of its own.
std::string formatGrants(const std::vector<session::Grant>& grants, const Time& now) {
  if (grants.empty()) return "No open reuse windows: the next connection asks for approval.\n";
  std::string out;
  for (const session::Grant& g : grants) {
    // A window that ended before `now` shows zero time left instead of a negative one; 250 seconds
    // shows as "4m10s left".
    const double left = std::chrono::duration<double>(g.until.Sub(now)).count();
    out += TerminalSafe(g.login + "@" + g.host) + "  until " + FormatRFC3339(g.until.Local()) + " (" +
           formatDuration(left > 0 ? left : 0) + " left)  " + std::to_string(g.remaining) + " more";
    if (!g.rule.empty()) out += "  rule " + TerminalSafe(g.rule);
    if (!g.first_request.empty()) out += "  approved as " + TerminalSafe(g.first_request);
    out += "  (" + TerminalSafe(g.gateway) + ")\n";
  }
  return out;
}

// Meant for programs, so it differs from the text form: values are not made terminal-safe, the end
// is in UTC instead of local time, and an empty rule or first request stays as an empty member
// instead of being left out.
std::string formatGrantsJSON(const std::vector<session::Grant>& grants) {
  json::Array out;
  for (const session::Grant& g : grants) {
    out.emplace_back(json::Object{
        {"gateway", g.gateway},
        {"login", g.login},
        {"host", g.host},
        {"rule", g.rule},
        {"first_request", g.first_request},
        {"until", FormatRFC3339(g.until.ToUTC())},
        {"remaining", static_cast<double>(g.remaining)},
    });
  }
  auto text = json::Write(json::Value(std::move(out)));
  return (text ? *text : std::string("[]")) + "\n";
}

std::unique_ptr<Command> newGrantsCmd() {
  auto cmd = std::make_unique<Command>("grants", "List the open reuse windows of this device's approvals");
  cmd->Long(
      "List the reuse windows this device was told of: an approval whose rule sets one covers further\n"
      "connections to the same login on the same host until it ends, each with its own certificate.");
  cmd->AddFlag(Flag::Bool("json", "Print the list as JSON", &Settings::json));
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) -> Result<void> {
    ZEL_TRY_ASSIGN(auto path, session::grantsPath());
    const Time now = Time::Now();
    ZEL_TRY_ASSIGN(auto grants, session::liveGrants(path, now));
    std::string text = settings.json ? formatGrantsJSON(grants) : formatGrants(grants, now);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  });
  return cmd;
}

}  // namespace zel::cli
