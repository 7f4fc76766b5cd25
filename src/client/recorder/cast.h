#pragma once
// Reading cast files back: the header, the events one by one (a damaged line
// is skipped and counted, never fatal), and the list of the recordings in
// the sessions directory.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/recorder/recorder.h"

namespace zel::recorder {

// The longest line read; a longer one counts as damaged.
inline constexpr std::size_t kMaxCastLine = 1 << 20;

struct CastHeader {
  int width = 80;
  int height = 24;
  std::int64_t timestamp = 0;  // seconds since the epoch; 0 when absent
  SessionMeta meta;            // the members present; others empty
};

struct CastEvent {
  double time = 0;   // seconds since the start
  std::string code;  // "o", "i", "r", ...
  std::string data;
};

class CastReader {
 public:
  // Opens the file and reads its header. Errors: "open recording: %w",
  // "<path> is not a recording: <why>".
  static Result<CastReader> Open(const std::string& path);

  const CastHeader& Header() const { return header_; }
  // The next well-formed event; nullopt at the end of the file (or on a read
  // error). Lines that are no [time, code, data] array are skipped.
  std::optional<CastEvent> Next();
  // How many lines were skipped so far.
  int Damaged() const { return damaged_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit CastReader(std::FILE* f) : f_(f) {}
  // One line without its "\n"; nullopt at the end. A line past the limit is
  // returned empty (and so counts as damaged).
  std::optional<std::string> line();

  std::unique_ptr<std::FILE, Closer> f_;
  CastHeader header_;
  int damaged_ = 0;
};

// One parsed event line; nullopt when it is not one.
std::optional<CastEvent> parseEventLine(std::string_view line);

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
