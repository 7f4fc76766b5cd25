#pragma once
// The relay of a recorded launch: the child runs on a pseudo-terminal and
// the program passes its output to the user's terminal and the user's typing
// to it, recording both, and follows the terminal's window size.

#include "base/error.h"
#include "client/recorder/recorder.h"
#include "client/session/launch_child.h"
#include "client/session/signals.h"

namespace zel::session {

struct RelayFds {
  int master = -1;  // the child's pseudo-terminal (made non-blocking here)
  int in = 0;       // the user's terminal: typed input
  int out = 1;      // the user's terminal: the child's output
};

// Runs until the child has exited and its output has been passed on (reading
// the master then fails with EIO), or until a terminating signal arrives;
// then the child is hung up and reaped. Output is read in chunks of up to
// 32 KiB and each chunk is recorded ("o") before it reaches `out`; a chunk
// ends on a UTF-8 character boundary unless the rest of its last character
// is more than a moment late. Typed input is recorded ("i") before it
// reaches the child; a window-size change is copied to the child's terminal
// and recorded ("r"). Every thread it starts is joined before it returns.
// The result is the terminating signal that ended the relay, or 0.
Result<int> relaySession(Child& child, const RelayFds& fds, recorder::Recorder* rec, SignalWatch& sigs);

}  // namespace zel::session
