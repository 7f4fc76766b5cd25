/*
 * Wraps isatty, the window-size ioctl and termios; raw mode is set from a changed copy of the
 * current settings, so the untouched original can be put back later.
 */
#include "client/session/terminal.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace zel::session {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<winsize> GetWindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return Fail(SysError("get window size", "", errno));
  return ws;
}

Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Fail(SysError("tcgetattr", "", errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(SysError("tcsetattr", "", errno));
  return RawMode(fd, saved);
}

void RawMode::Restore() {
  if (fd_ < 0) return;
  // Best effort: the terminal may already be gone (hang-up).
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
  // Marks the mode as given back, so the destructor does nothing after an explicit call.
  fd_ = -1;
}

}  // namespace zel::session
