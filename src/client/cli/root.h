#pragma once
// The command tree: the root command with its global settings and every
// command under it (config, version and help here; connect and status in
// connect.h, enroll in enroll.h, update in update.h, completion in
// completion.h).

#include <memory>
#include <string>
#include <vector>

#include "client/cli/command.h"

namespace zel::cli {

// The root command with its whole tree, ready to execute. Reads ZEL_GATEWAY
// and ZEL_LOG_SERVER once, for the defaults of --gateway and --log-server.
std::unique_ptr<RootCommand> NewRootCmd();

// The words of the root's commands, taken from the tree itself: a first
// argument equal to one of them is a command, never a target.
std::vector<std::string> knownCommands(const Command& root);

// -L, -R and -D, ssh's port forwarding (connect and scp).
void addForwardFlags(Command& cmd);

std::unique_ptr<Command> newConnectCmd();
std::unique_ptr<Command> newStatusCmd();
std::unique_ptr<Command> newConfigCmd();
std::unique_ptr<Command> newVersionCmd();
Result<void> runConfig(Command& cmd, const Settings& settings);

}  // namespace zel::cli
