#pragma once
// The program's entry: logger to standard output, argument rewriting, the
// command tree, one error line on standard error and exit status 1.

namespace zel::cli {

int Main(int argc, char** argv);

}  // namespace zel::cli
