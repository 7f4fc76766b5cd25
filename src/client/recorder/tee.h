#pragma once
// The tee writer: every chunk is recorded as one event before it is passed on
// to the destination, so the cast file never lags behind the terminal.

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/recorder/recorder.h"

namespace zel::recorder {

class teeWriter {
 public:
  // rec may be null (then nothing is recorded); dst is a file descriptor the
  // tee writes to but does not own.
  teeWriter(Recorder* rec, std::string_view stream, int dst) : rec_(rec), stream_(stream), dst_(dst) {}

  // Records a non-empty chunk (the recording's own failure is ignored), then
  // writes all of it to the destination: the count written, or the
  // destination's error.
  Result<size_t> Write(std::string_view data);

 private:
  Recorder* rec_;
  std::string stream_;
  int dst_;
};

inline teeWriter newTeeWriter(Recorder* rec, std::string_view stream, int dst) { return teeWriter(rec, stream, dst); }

}  // namespace zel::recorder
