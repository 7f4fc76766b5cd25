#pragma once
// Runs a program found on the PATH with an argument vector (never through a
// shell), standard input from /dev/null, and collects its output.

#include <string>
#include <vector>

#include "base/error.h"

namespace zel::devgw {

// Standard output and standard error together; fails when the program cannot
// be started or exits with a non-zero status (the output is in the text).
Result<std::string> RunProgram(const std::vector<std::string>& argv);

}  // namespace zel::devgw
