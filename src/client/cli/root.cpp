/*
 * Builds the command tree that the program executes, and the commands small enough to live beside
 * it. NewRootCmd reads the defaults from the environment, declares the global flags, adds each
 * command and hands tree and defaults to a RootCommand. Flags are tied to members of Settings, and
 * a command's Run callback receives the Settings to work from, so commands share no other state
 * here. Help and knownCommands both read the tree's children, which keeps them in step with what
 * NewRootCmd adds.
 */
#include "client/cli/root.h"

#include <cstdio>
#include <cstdlib>

#include "client/cli/completion.h"
#include "client/cli/connect.h"
#include "client/cli/doctor.h"
#include "client/cli/enroll.h"
#include "client/cli/grants.h"
#include "client/cli/hosts.h"
#include "client/cli/ls.h"
#include "client/cli/proxy.h"
#include "client/cli/scp.h"
#include "client/cli/sessions.h"
#include "client/cli/settings.h"
#include "client/cli/ssh_config.h"
#include "client/cli/trust.h"
#include "client/cli/update.h"

namespace zel::cli {

namespace {

// Both fallbacks point at this machine's loopback address; they apply when the matching variable
// is unset or empty.
constexpr const char* kDefaultGateway = "http://127.0.0.1:8443";
constexpr const char* kDefaultLogServer = "127.0.0.1:9923";

// An environment variable's value, with an empty one counting as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Walks down one level per word, matching names exactly. An empty path gives the root itself, and
// a word that matches no child gives null, even when the words before it matched.
const Command* FindCommand(const Command& root, const std::vector<std::string>& path) {
  const Command* cmd = &root;
  for (const std::string& word : path) {
    const Command* next = nullptr;
    for (auto& child : cmd->Children()) {
      if (child->Name() == word) next = child.get();
    }
    if (next == nullptr) return nullptr;
    cmd = next;
  }
  return cmd;
}

std::unique_ptr<Command> newHelpCmd() {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->Long(
      "Help provides help for any command in the application.\nSimply type zel help [path to command] for full "
      "details.");
  cmd->Run([](Command& self, const Settings&) -> Result<void> {
    const Command* root = self.Parent();
    // Parent() is the root because NewRootCmd adds help directly under it; at a deeper level the
    // search would start from the wrong command. Plain "zel help" has no words and so finds the
    // root, which means the unknown-topic branch runs with at least one word and back() is valid
    // there.
    const Command* target = FindCommand(*root, self.Positionals());
    // Help never fails: for a topic it does not know it says so and shows
    // the root's usage, on standard output like all help.
    std::string text = target != nullptr
                           ? target->HelpText()
                           : "Unknown help topic \"" + self.Positionals().back() + "\"\n\n" + root->UsageText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  });
  return cmd;
}

}  // namespace

// Each flag is a list, so it can be given more than once, as with ssh. The values are kept as text
// here; nothing in this function checks their form.
void addForwardFlags(Command& cmd) {
  cmd.AddFlag(Flag::List("local-forward", 'L', "Forward a local port, as ssh -L [bind:]port:host:hostport",
                         &Settings::localForwards));
  cmd.AddFlag(Flag::List("remote-forward", 'R', "Forward a remote port, as ssh -R [bind:]port:host:hostport",
                         &Settings::remoteForwards));
  cmd.AddFlag(Flag::List("dynamic-forward", 'D', "SOCKS proxy on a local port, as ssh -D [bind:]port",
                         &Settings::dynamicForwards));
}

// Reads the environment anew on each call. NewRootCmd calls it for the global flags, and connect,
// like other commands with a --reason flag, calls it again for that flag's default.
Settings DefaultSettings() {
  Settings s;
  s.gatewayURL = EnvOr("ZEL_GATEWAY", kDefaultGateway);
  s.logServerAddr = EnvOr("ZEL_LOG_SERVER", kDefaultLogServer);
  s.connectReason = EnvOr("ZEL_REASON", "");
  return s;
}

// Takes the names from the root's direct children, so a command added in NewRootCmd is kept from
// being read as a host without a second list to maintain. Deeper commands are not included, as
// just the first argument is compared.
std::vector<std::string> knownCommands(const Command& root) {
  std::vector<std::string> words;
  for (const auto& child : root.Children()) words.push_back(child->Name());
  return words;
}

Result<void> runConfig(Command&, const Settings& settings) {
  std::printf("Gateway URL:  %s\n", settings.gatewayURL.c_str());
  std::printf("Log Server:   %s\n", settings.logServerAddr.c_str());
  std::fflush(stdout);
  return {};
}

std::unique_ptr<Command> newConnectCmd() {
  auto cmd = std::make_unique<Command>("connect [user@host] [-p port]",
                                       "Connect to a remote host via SSH with zero-trust approval");
  cmd->AddFlag(Flag::Int("port", 'p', "SSH port of the target (default: the port registered on the gateway, else 22)",
                         &Settings::connectPort));
  // ZEL_REASON enters as the flag's default, so a --reason on the command line takes its place.
  cmd->AddFlag(Flag::String("reason", "Why you connect, shown to approvers [env ZEL_REASON]", &Settings::connectReason,
                            DefaultSettings().connectReason));
  addForwardFlags(*cmd);
  cmd->AddFlag(Flag::Bool("forward-agent", 'A', "Forward the SSH agent, as ssh -A", &Settings::forwardAgent));
  cmd->AddFlag(Flag::Bool("forward-x11", 'X', "Forward X11, as ssh -X", &Settings::forwardX11));
  cmd->Long(
      "Connect to a remote host via SSH with zero-trust approval.\n"
      "\n"
      "Words after \"--\" are a command run on the host instead of a shell: zel connect db1 -- uptime.\n"
      "-L, -R and -D forward ports, -A the agent and -X X11 as ssh's options of the same names do; zel's own ssh\n"
      "options come first. What the certificate does not permit (the Gateway's rule decides) is refused before\n"
      "ssh starts.\n"
      "\n"
      "zel HOST is short for zel connect HOST, except for a host named like a zel command (ls, sessions,\n"
      "play, scp, doctor, status, ...): reach it with zel connect HOST.");
  // Words after "--" go to remoteCommand and not to the positionals; otherwise "connect db1 --
  // uptime" would have two of them and break the rule of exactly one below.
  cmd->WithTrailing(&Settings::remoteCommand);
  // Exactly one positional is demanded before the callback runs, which is what makes the index 0
  // valid.
  cmd->WithArgs(Args::kExactlyOne).Run([](Command& self, const Settings& settings) {
    return runConnect(settings, self.Positionals()[0]);
  });
  return cmd;
}

std::unique_ptr<Command> newStatusCmd() {
  auto cmd = std::make_unique<Command>("status", "Check Gateway connection status");
  cmd->WithArgs(Args::kAny).Run([](Command&, const Settings& settings) { return runStatus(settings); });
  return cmd;
}

std::unique_ptr<Command> newConfigCmd() {
  auto cmd = std::make_unique<Command>("config", "Show ZEL configuration");
  cmd->WithArgs(Args::kAny).Run(runConfig);
  return cmd;
}

std::unique_ptr<Command> newVersionCmd() {
  auto cmd = std::make_unique<Command>("version", "Print the ZEL version");
  cmd->AddFlag(Flag::Bool("check", "Also ask whether a newer zel has been published", &Settings::version_check));
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) -> Result<void> {
    std::printf("zel version %s\n", Version);
    // Flushed before the update check, so the version is already visible while that check is still
    // running.
    std::fflush(stdout);
    if (settings.version_check) reportUpdate(stdout, Version);
    return {};
  });
  return cmd;
}

std::unique_ptr<RootCommand> NewRootCmd() {
  // One reading serves both the flags' defaults and the Settings handed to RootCommand, so the two
  // cannot differ. It is moved away in the last statement, after the flags have used it.
  Settings defaults = DefaultSettings();

  auto root = std::make_unique<Command>("zel", "SSH Zero Trust — ZEL Terminal");
  root->Long(
      "ZEL is an SSH wrapper that provides zero-trust access with multi-step approval and short-lived certificates.");
  root->AddFlag(Flag::String("gateway", "Gateway URL [env ZEL_GATEWAY]", &Settings::gatewayURL, defaults.gatewayURL)
                    .Persistent());
  root->AddFlag(Flag::String("log-server", "Log server address [env ZEL_LOG_SERVER]", &Settings::logServerAddr,
                             defaults.logServerAddr)
                    .Persistent());

  // A command can be reached once it is added here. The word the user types is the name in the
  // command's own constructor text, and it also shadows a host of that name in the short form "zel
  // HOST".
  root->AddCommand(newEnrollCmd());
  root->AddCommand(newConnectCmd());
  root->AddCommand(newStatusCmd());
  root->AddCommand(newConfigCmd());
  root->AddCommand(newVersionCmd());
  root->AddCommand(newUpdateCmd());
  root->AddCommand(newTrustCmd());
  root->AddCommand(newSSHConfigCmd());
  root->AddCommand(newLsCmd());
  root->AddCommand(newScpCmd());
  root->AddCommand(newProxyCmd());
  root->AddCommand(newGrantsCmd());
  root->AddCommand(newSessionsCmd());
  root->AddCommand(newPlayCmd());
  root->AddCommand(newDoctorCmd());
  root->AddCommand(newCompleteHostsCmd());
  root->AddCommand(newHelpCmd());
  root->AddCommand(newCompletionCmd());
  return std::make_unique<RootCommand>(std::move(root), std::move(defaults), Version);
}

}  // namespace zel::cli
