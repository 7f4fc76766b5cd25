#pragma once
// Points in a forced key rotation at which a test build of the program can
// stop itself, so that a test can kill it at exactly that point. The program
// itself installs no hook, so there nothing happens: no environment variable
// or other outside input reaches these points.
//
// Steps: "after-backup" (previous key moved to the backup file, no new key
// yet), "after-create" (new key file written, not yet registered),
// "after-register" (registered, backup not yet removed), "after-delete"
// (registration failed, new key removed, backup not yet restored).

#include <string_view>

namespace zel::device {

using PauseHook = void (*)(std::string_view step);

// Installs the function pauseForTest calls (nullptr: none).
void SetPauseHook(PauseHook hook);

void pauseForTest(std::string_view step);

}  // namespace zel::device
