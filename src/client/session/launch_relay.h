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
  int output = -1;  // the child's standard output and error, a pipe; -1 when they are the terminal
  int in = 0;       // the user's terminal: typed input
  int out = 1;      // the user's terminal: the child's output
};

// Runs until the child has exited and its output has been passed on (the
// master reads EIO and the pipe reads end of file), or until a terminating
// signal arrives; then the child is hung up and reaped. Two output copiers
// run, one for the terminal (prompts, echo) and one for the pipe (what the
// child writes to its standard output and error, put through the terminal's
// output processing of the moment, see OutputProcessing). Output is read in
// chunks of up to 32 KiB and each chunk is recorded ("o") before it reaches
// `out`, one chunk at a time across both copiers, so the cast file holds the
// output in the order the user saw it; a chunk ends on a UTF-8 character
// boundary unless the rest of its last character is more than a moment late.
// Typed input is recorded ("i") before it reaches the child; a window-size
// change is copied to the child's terminal and recorded ("r"). Every thread
// it starts is joined before it returns. The result is the terminating
// signal that ended the relay, or 0.
Result<int> relaySession(Child& child, const RelayFds& fds, recorder::Recorder* rec, SignalWatch& sigs);

}  // namespace zel::session
