#pragma once
// The local terminal: is-a-terminal test, window size, raw mode.

#include <sys/ioctl.h>
#include <termios.h>

#include "base/error.h"

namespace zel::session {

bool IsTerminal(int fd);

// The window size of the terminal on fd.
Result<winsize> GetWindowSize(int fd);

// The terminal on fd in raw mode: no echo, no line editing, no signal or
// flow-control keys, no character translation, 8-bit characters, reads that
// return as soon as one byte is there. The saved mode comes back when the
// owner restores it or goes away.
class RawMode {
 public:
  static Result<RawMode> Enter(int fd);
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_) { o.fd_ = -1; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { Restore(); }

  // Puts the saved mode back; safe to call twice.
  void Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
};

}  // namespace zel::session
