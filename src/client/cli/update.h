#pragma once
// The self-update commands: `update`, and the line of `version --check`.
// The update subsystem reads the release index, chooses and downloads the
// package and returns what it found; these say it to the user.

#include <cstdio>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "client/cli/command.h"
#include "client/update/options.h"
#include "client/update/update.h"

namespace zel::cli {

std::unique_ptr<Command> newUpdateCmd();

// `version --check`: one line on out about the newest published zel against
// the running version (every failure becomes that line too). Never fails.
void reportUpdate(std::FILE* out, std::string_view running, const update::Options& opts = {});

// `update`: when a newer zel is published, downloads and checks the package
// for this machine and prints the command that installs it; never runs the
// installer. Fails with "could not check for updates: ..." or "could not
// download the update: ...".
Result<void> runUpdate(std::FILE* out, const update::UpdateInputs& in);

}  // namespace zel::cli
