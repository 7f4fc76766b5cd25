#pragma once
// A test seam for fault injection: when the environment variable
// ZEL_TEST_PAUSE_AT names `step`, the process stops itself (SIGSTOP) there so
// a test can kill it at exactly that point. Does nothing otherwise.
//
// Steps of a forced key rotation: "after-backup" (previous key moved to the
// backup file, no new key yet), "after-create" (new key file written, not yet
// registered), "after-register" (registered, backup not yet removed),
// "after-delete" (registration failed, new key removed, backup not yet
// restored).

#include <string_view>

namespace zel::device {

void pauseForTest(std::string_view step);

}  // namespace zel::device
