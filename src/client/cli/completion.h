#pragma once
// Shell completion scripts, generated from the command tree so that every
// command and flag appears in them without hand-kept copies.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/cli/command.h"

namespace zel::cli {

// The completion script for bash, zsh, fish or powershell.
Result<std::string> GenerateCompletion(const Command& root, std::string_view shell);

// The `completion` command with one subcommand per shell.
std::unique_ptr<Command> newCompletionCmd();

}  // namespace zel::cli
