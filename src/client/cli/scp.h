#pragma once
// `zel scp SRC... DST`: files copied to or from one host through the same
// approval as `connect`, by the system's scp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/cli/command.h"
#include "client/cli/settings.h"

namespace zel::cli {

// A file word as scp reads it: remote when a ":" comes before any "/" (and
// the word does not start with ":"); a host in brackets may hold ":".
struct ScpWord {
  bool remote = false;
  std::string target;  // "user@host" or "host" as written (brackets removed)
  std::string path;    // after the ":" for a remote word, else the whole word
};
ScpWord splitScpWord(std::string_view word);

// The plan of one copy: the target's user and host, and scp's words with
// every remote one written "user@host:path".
struct ScpPlan {
  std::string user, host;
  std::vector<std::string> files;
};
// Errors: fewer than two words, no remote word, remote words naming more
// than one target, and "scp://" addresses.
Result<ScpPlan> planCopy(const std::vector<std::string>& words);

std::unique_ptr<Command> newScpCmd();

}  // namespace zel::cli
