#include "client/device/test_pause.h"

#include <csignal>
#include <cstdlib>

namespace zel::device {

void pauseForTest(std::string_view step) {
  const char* at = std::getenv("ZEL_TEST_PAUSE_AT");
  if (at != nullptr && step == at) std::raise(SIGSTOP);
}

}  // namespace zel::device
