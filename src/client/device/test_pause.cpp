/*
 * Holds one process-wide hook in an atomic pointer; pauseForTest loads it once per call.
 */
#include "client/device/test_pause.h"

#include <atomic>

namespace zel::device {
namespace {

std::atomic<PauseHook> hook{nullptr};

}  // namespace

void SetPauseHook(PauseHook h) { hook.store(h); }

void pauseForTest(std::string_view step) {
  if (PauseHook h = hook.load()) h(step);
}

}  // namespace zel::device
