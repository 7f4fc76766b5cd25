/*
 * Opens a pseudo-terminal master, finds and opens its slave, and applies the optional mode and
 * size; the first step that fails ends the call with an error naming it.
 */
#include "client/session/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace zel::session {

Result<Pty> OpenPty(const termios* mode, const winsize* size) {
  Pty p;
  p.master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master.Valid()) return Fail(SysError("posix_openpt", "", errno));
  if (::grantpt(p.master.Get()) != 0) return Fail(SysError("grantpt", "", errno));
  // Must come before the slave is opened: a locked slave refuses to open.
  if (::unlockpt(p.master.Get()) != 0) return Fail(SysError("unlockpt", "", errno));
  char name[128];
  // The error number is the return value here, not errno.
  if (int err = ::ptsname_r(p.master.Get(), name, sizeof name); err != 0) {
    return Fail(SysError("ptsname", "", err));
  }
  p.slave_path = name;
  p.slave.Reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave.Valid()) return Fail(SysError("open", p.slave_path, errno));
  if (mode != nullptr && ::tcsetattr(p.slave.Get(), TCSANOW, mode) != 0) {
    return Fail(SysError("tcsetattr", p.slave_path, errno));
  }
  // The pair shares one window size, so setting it through the master also sets the slave's.
  if (size != nullptr && ::ioctl(p.master.Get(), TIOCSWINSZ, size) != 0) {
    return Fail(SysError("set window size", p.slave_path, errno));
  }
  return p;
}

}  // namespace zel::session
