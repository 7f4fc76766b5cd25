// zel-gateway grants (list, end) and host-ca (init, show): the reuse
// windows approvals opened, and the host certificate authority.

#include <CLI/CLI.hpp>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"

namespace zel::server::cmd {
namespace {

// Going through Unix seconds drops any fraction, so a time prints to the whole second; a zero time
// prints as "-".
std::string whenUTC(const Time& t) { return t.IsZero() ? "-" : FormatRFC3339(Time::FromUnix(t.Unix())); }

}  // namespace

// No windows is a success with a sentence of its own, not an error or empty output.
Result<void> runGrants(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->service->Grants());
  if (list.empty()) {
    std::fprintf(out, "No reuse windows in force.\n");
    return {};
  }
  for (const store::Grant& g : list) {
    // Device IDs are cut to 16 characters to keep the line short; a shorter ID prints whole. The
    // request ID is printed in full because "grants end" takes it as its argument.
    std::fprintf(out, "%s  %s@%s  device %s  rule %s\n", g.request_id.c_str(), g.target_user.c_str(),
                 g.target_host.c_str(), g.device_id.substr(0, 16).c_str(), g.rule.c_str());
    std::fprintf(out, "  until %s, %lld of %lld used\n", whenUTC(g.until).c_str(), static_cast<long long>(g.used),
                 static_cast<long long>(g.max_uses));
  }
  return {};
}

// The end is carried out in the name of the admin running the command. The message is built from
// the grant EndGrant returns, so a window with 2 of its 5 uses spent reads "2 of 5 used".
Result<void> runGrantEnd(const std::string& state, const std::string& id, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN_WRAP(auto g, st->service->EndGrant(id, AdminActor()), "end reuse window");
  std::fprintf(out, "Ended the reuse window of %s (%s@%s, %lld of %lld used); further requests need an approval.\n",
               g.request_id.c_str(), g.target_user.c_str(), g.target_host.c_str(), static_cast<long long>(g.used),
               static_cast<long long>(g.max_uses));
  return {};
}

// Works from the state directory's path and does not open the state here, unlike the other
// commands in this file. AddHostCA returns the public key line, printed below in known_hosts form.
Result<void> runHostCAInit(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN_WRAP(auto line, AddHostCA(state), "host-ca init");
  std::fprintf(out, "Made the host CA of %s (%s).\n", state.c_str(), StatePaths(state).host_ca_pub.c_str());
  std::fprintf(out, "Restart the server to publish it; ssh trusts hosts it certifies with this line:\n\n");
  // The * pattern makes ssh accept this CA for every host name; an admin can narrow it in their
  // own known_hosts file.
  std::fprintf(out, "@cert-authority * %s\n", line.c_str());
  return {};
}

Result<void> runHostCAShow(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // A state may have no host CA, so the pointer is tested before its use below; the error repeats
  // the state path to give a command that can be run as printed.
  if (st->ca->HostCA() == nullptr) {
    return Fail(
        Errorf("%s has no host CA: make one with 'zel-gateway host-ca init --state %s'", state.c_str(), state.c_str()));
  }
  std::fprintf(out, "@cert-authority * %s\n", st->ca->HostCA()->PublicKeyLine(kHostCAComment).c_str());
  return {};
}

void addGrantCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out) {
  // Each leaf command gets its own --state option, all bound to the one string the callbacks read
  // later. The help shows the value that string has at this point as the default.
  auto with_state = [&](CLI::App* sub) {
    sub->add_option("--state", state, "State directory")->capture_default_str();
    return sub;
  };
  auto* grants = app.add_subcommand("grants", "List or end the reuse windows approvals opened");
  // Exactly one subcommand must follow, so a bare "grants" is a parse error instead of a silent
  // success.
  grants->require_subcommand(1);
  auto* glist = with_state(grants->add_subcommand("list", "List the reuse windows in force"));
  glist->callback([&state, &result, out] { result = runGrants(state, out); });
  // Owned by the parser, which outlives the callbacks.
  auto id = std::make_shared<std::string>();
  auto* gend = with_state(grants->add_subcommand("end", "End a reuse window now: its next request needs approval"));
  gend->add_option("ID", *id, "The ID of the request whose approval opened it")->required();
  // The callback copies the shared pointer, not the string: the ID is still empty here and is
  // filled in by the parser before the callback runs.
  gend->callback([&state, &result, out, id] { result = runGrantEnd(state, *id, out); });

  auto* hostca = app.add_subcommand("host-ca", "The host certificate authority hosts' certificates come from");
  hostca->require_subcommand(1);
  auto* hinit = with_state(hostca->add_subcommand("init", "Give a state made before host CAs its host CA"));
  hinit->callback([&state, &result, out] { result = runHostCAInit(state, out); });
  auto* hshow = with_state(hostca->add_subcommand("show", "Print the @cert-authority line for known-hosts files"));
  hshow->callback([&state, &result, out] { result = runHostCAShow(state, out); });
}

}  // namespace zel::server::cmd
