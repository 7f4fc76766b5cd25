#pragma once
// The program's entry: logger to standard output, argument rewriting, the
// command tree, one error line on standard error and exit status 1.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::cli {

int Main(int argc, char** argv);

// Turns `zel alice@db1 ...` into `zel connect alice@db1 ...`; any other
// vector is returned unchanged. Element 0 is the program name; `known` are
// the command words (knownCommands of the tree), which are never rewritten.
std::vector<std::string> rewriteArgs(std::vector<std::string> args, std::span<const std::string> known);
// Whether a first argument looks like a target rather than a command word.
bool looksLikeTarget(std::string_view arg);
// With ZEL_HOLD_WINDOW=1 and a terminal on standard input, waits for Enter.
void holdWindow();

}  // namespace zel::cli
