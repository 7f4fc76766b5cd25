// zel-pausing: the program as built for the rotation tests. When the
// environment variable ZEL_TEST_PAUSE_AT names a step of a forced key
// rotation, the program stops itself (SIGSTOP) there so that a test can kill
// it at exactly that point. The shipped program has no such control.

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "client/cli/main.h"
#include "client/device/test_pause.h"
#include "client/session/signals.h"

int main(int argc, char** argv) {
  (void)zel::session::RouteSignals();
  zel::device::SetPauseHook([](std::string_view step) {
    const char* at = std::getenv("ZEL_TEST_PAUSE_AT");
    if (at != nullptr && step == at) std::raise(SIGSTOP);
  });
  return zel::cli::Main(argc, argv);
}
