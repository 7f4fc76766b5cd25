#pragma once
// Pseudo-terminals for the recorded launch: the child gets the slave as its
// controlling terminal, the program relays through the master.

#include <sys/ioctl.h>
#include <termios.h>

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

struct Pty {
  UniqueFd master;         // O_CLOEXEC
  UniqueFd slave;          // O_CLOEXEC, O_NOCTTY: kept only until the child has its own
  std::string slave_path;  // /dev/pts/N, opened by the child to make it its terminal
};

// Opens a new pseudo-terminal pair. The slave gets the given mode and window
// size when they are not null, so that the child starts with the user's
// terminal settings and size.
Result<Pty> OpenPty(const termios* mode, const winsize* size);

}  // namespace zel::session
