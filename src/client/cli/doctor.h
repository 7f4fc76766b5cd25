#pragma once
// `zel doctor`: the questions a user would otherwise ask a colleague,
// answered one line each with ok, warning or error and, when not ok, a fix.

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/cli/command.h"
#include "client/cli/settings.h"
#include "client/update/options.h"

namespace zel::cli {

struct Check {
  enum class Level { kOk, kWarning, kError };
  Level level = Level::kOk;
  std::string text;  // what was found
  std::string fix;   // what to do; empty when ok
};

// "ok       text", and for the others "  fix: ..." on the next line, the
// levels padded to one column.
std::string formatChecks(const std::vector<Check>& checks);

// The clock against a Gateway's "Date" header (RFC 9110 IMF-fixdate).
// Within 30 seconds is fine, up to 2 minutes a warning, beyond an error.
Check clockCheck(const std::string& date_header, const Time& now);

// Every check, in order; the update options only for tests.
std::vector<Check> runChecks(const Settings& settings, const update::Options& opts = {});

// Prints the checks; fails ("N of the checks failed") when one is an error.
Result<void> runDoctor(const Settings& settings, std::FILE* out, const update::Options& opts = {});

std::unique_ptr<Command> newDoctorCmd();

}  // namespace zel::cli
