#pragma once
// Cast files: an interactive connection recorded in the asciicast version 2
// format, one header line and then one JSON line per chunk of output ("o"),
// typed input ("i") or window-size change ("r"), each stamped with its time
// offset. One file per approved Gateway request, in the sessions directory.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "cast/format.h"

namespace zel::recorder {

// The header's "meta" object; its callers name it here.
using SessionMeta = cast::SessionMeta;

// <home>/.zel/sessions, the home directory as HomeDir finds it; fails when
// there is none.
Result<std::string> sessionsDir();

// An open cast file. Safe for concurrent use: every event line is written
// whole, under the lock, in one piece, so the file is valid line by line at
// every moment, and offsets never decrease from one line to the next.
class Recorder {
 public:
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Appends one event line [offset, stream, data]. After Close it writes
  // nothing and returns no error. A failed write leaves the file as it was
  // before the event (no partial line) and returns the error.
  Result<void> writeEvent(std::string_view stream, std::string_view data);
  // Records a window-size change as the event [offset, "r", "COLSxROWS"].
  Result<void> writeResize(int cols, int rows);
  // Closes the file; a second call returns no error.
  Result<void> Close();
  const std::string& Path() const { return path_; }
  // The path of an earlier recording that had the name first and is kept as
  // it was (then Path is "<ID>.<N>.cast"); empty when the name was free.
  const std::string& Kept() const { return kept_; }

 private:
  friend Result<std::unique_ptr<Recorder>> NewRecorder(int width, int height, const SessionMeta& meta);
  Recorder(UniqueFd f, std::string path, std::string kept, std::string session_id, off_t size);

  std::mutex mu_;
  UniqueFd f_;
  std::chrono::steady_clock::time_point startedAt_;
  bool closed_ = false;
  std::string path_;
  std::string kept_;
  std::string sessionID_;
  off_t size_ = 0;    // bytes of whole lines in the file
  bool cut_ = false;  // a failed line may have left bytes past size_
  std::string head_;  // scratch for the "[offset," part, reused under mu_
};

// Creates the sessions directory (0700) and a new cast file <SessionID>.cast
// (0600) and writes the header line. When that name is taken (by a file, a
// symbolic link or anything else) it is left alone and the recording goes to
// the first free <SessionID>.<N>.cast instead; links are never followed. Errors:
// "create sessions dir: %w", "create cast file: %w" (also for a session ID
// holding "/" or a NUL byte; then no file is made), "write header: %w".
// A width or height of 0 or less is written as 80 or 24.
Result<std::unique_ptr<Recorder>> NewRecorder(int width, int height, const SessionMeta& meta);

}  // namespace zel::recorder
