#pragma once
// Replaying a cast file's output with its timing: the pauses between events
// (scaled by the speed, cut to the idle limit), a pause key and a quit key.
// The terminal and the keyboard are the caller's: it supplies the wait and
// the write.

#include <chrono>
#include <functional>
#include <string_view>

#include "cast/reader.h"

namespace zel::recorder {

struct PlayOptions {
  double speed = 1;                        // > 0
  std::chrono::nanoseconds idle_limit{0};  // 0: pauses are kept as they were
};

// What ended a wait.
enum class PlayKey {
  kNone,   // the time passed
  kPause,  // the pause key (it also resumes)
  kQuit,   // the quit key, end of input, or a signal
};

struct PlayIO {
  // Waits up to the given time (nanoseconds::max() for ever) or until a key;
  // says which and how long it waited.
  std::function<PlayKey(std::chrono::nanoseconds, std::chrono::nanoseconds* waited)> wait;
  std::function<void(std::string_view)> write;
};

// Plays the output events ("o") of the reader; other events are skipped.
// Returns false when the quit key ended it.
bool playCast(cast::Reader& reader, const PlayOptions& opts, const PlayIO& io);

// Writes every output event at once, without timing.
void catCast(cast::Reader& reader, const std::function<void(std::string_view)>& write);

}  // namespace zel::recorder
