#include "client/recorder/player.h"

#include <algorithm>
#include <cmath>

namespace zel::recorder {
namespace {

std::chrono::nanoseconds toDuration(double seconds) {
  // Beyond a day a pause is no pause any more but a damaged time.
  seconds = std::clamp(seconds, 0.0, 86400.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// Waits `left`, holding still while paused. False when told to quit.
bool waitFor(std::chrono::nanoseconds left, const PlayIO& io) {
  bool paused = false;
  while (paused || left > std::chrono::nanoseconds::zero()) {
    std::chrono::nanoseconds waited{0};
    PlayKey key = io.wait(paused ? std::chrono::nanoseconds::max() : left, &waited);
    if (!paused) left -= std::min(waited, left);
    if (key == PlayKey::kQuit) return false;
    if (key == PlayKey::kPause) paused = !paused;
  }
  return true;
}

}  // namespace

bool playCast(cast::Reader& reader, const PlayOptions& opts, const PlayIO& io) {
  const double speed = opts.speed > 0 ? opts.speed : 1;
  double previous = 0;
  while (auto ev = reader.Next()) {
    if (ev->code != "o") continue;
    // The idle limit cuts the recorded pause; the speed scales what is left.
    double gap = ev->time - previous;
    if (opts.idle_limit > std::chrono::nanoseconds::zero()) {
      gap = std::min(gap, std::chrono::duration<double>(opts.idle_limit).count());
    }
    previous = std::max(previous, ev->time);
    if (!waitFor(toDuration(gap / speed), io)) return false;
    io.write(ev->data);
  }
  return true;
}

void catCast(cast::Reader& reader, const std::function<void(std::string_view)>& write) {
  while (auto ev = reader.Next()) {
    if (ev->code == "o") write(ev->data);
  }
}

}  // namespace zel::recorder
