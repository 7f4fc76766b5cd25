#pragma once
// `zel grants`: the reuse windows this device knows of, from the signed
// answers it received: login, host, until when, how many more connections
// each covers, the rule and the request that opened it.

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "client/cli/command.h"
#include "client/session/grants.h"

namespace zel::cli {

// One line per window, soonest end first, with what is left of it at `now`
// ("4m10s left"); texts from the file made terminal-safe.
std::string formatGrants(const std::vector<session::Grant>& grants, const Time& now);
std::string formatGrantsJSON(const std::vector<session::Grant>& grants);

std::unique_ptr<Command> newGrantsCmd();

}  // namespace zel::cli
