/*
 * Points the logger at standard output and returns status 0.
 */
#include "cli/main.h"

#include <cstdio>

#include "base/log.h"

namespace zel::cli {

int Main(int, char**) {
  log::SetOutput(stdout);
  return 0;
}

}  // namespace zel::cli
