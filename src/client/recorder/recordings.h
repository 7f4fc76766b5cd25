#pragma once
// The recordings in the sessions directory: their list, newest first, and
// finding one by its ID or file.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zel::recorder {

struct RecordingInfo {
  std::string path;
  std::string id;  // the file name without ".cast"
  Time started;    // the header's started_at, else its timestamp, else the file's time
  std::string user, host;
  double duration = 0;  // the last event's time
  std::int64_t size = 0;
  bool damaged = false;  // the header could not be read
};

// The recordings (*.cast) in dir, newest first. A missing directory is an
// empty list.
Result<std::vector<RecordingInfo>> listRecordings(const std::string& dir);

// The file of a recording given by ID (a name in the sessions directory) or
// path (a word with "/", or an existing file).
Result<std::string> findRecording(const std::string& id_or_file);

}  // namespace zel::recorder
