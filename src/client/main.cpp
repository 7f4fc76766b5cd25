#include "client/cli/main.h"
#include "client/session/signals.h"

int main(int argc, char** argv) {
  // First of all, before any thread exists: every thread started later
  // (libcurl's resolver threads included) inherits the blocked signals. A
  // failure here shows when a launch watches the signals again.
  zel::IgnoreError(zel::session::RouteSignals(), "retried, and reported, when a launch watches signals");
  return zel::cli::Main(argc, argv);
}
