#pragma once
// Signals. Every catchable signal whose default action ends the program, and
// SIGWINCH, is blocked in every thread from the start of main and taken by
// one thread of its own (RouteSignals). Outside a launch it ends the program
// as it would have; during a launch, while key material is on disk, it goes
// to the launcher (SignalWatch), which cleans up first and then ends the
// program the same way. Blocking them before any other thread exists is what
// makes this hold: a thread started later (libcurl's resolver threads, the
// probe's lookup thread, which may outlive its probe) inherits the mask, so
// no thread can take a signal with its default action behind the launcher's
// back.

#include <signal.h>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

// Call first thing in main, before any thread is started. Blocks the signals
// listed above (each one that is not ignored, as under nohup) in the calling
// thread and starts the thread that takes them. Later calls do nothing. On
// failure nothing is changed.
Result<void> RouteSignals();

// The signals RouteSignals takes: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE,
// SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
// SIGPWR, SIGSTKFLT and the real-time signals, but not the ones raised by a
// fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS, SIGABRT). SIGPIPE blocked means a write to a closed pipe fails with
// EPIPE instead of ending the program; sent from outside it ends the program
// like the others.
bool IsTerminating(int sig);

class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Stops watching. A terminating signal that arrives later ends the
  // program at once.
  ~SignalWatch();

  // From now on the routed signals come to this watch instead of ending the
  // program (RouteSignals is called if main did not). One watch at a time.
  // SIGCHLD gets its default action if it was ignored, so that the child's
  // status can be collected.
  Result<void> Start();

  // Readable when a watched signal is pending.
  int Fd() const { return read_.Get(); }
  // Takes one pending watched signal without waiting; 0 when none.
  int Take();
  // Takes pending signals until a terminating one is found; 0 when none.
  int TakeTerminating();

  // For a child: the mask the program had before RouteSignals, and the
  // signals to reset to their default action before exec. A child on a
  // terminal of its own (`own_terminal`) starts with the default reactions
  // to hang-up, interrupt, quit and window changes.
  const sigset_t& ChildMask() const;
  sigset_t ChildDefaults(bool own_terminal) const;

  // Ends the program as sig would: stops watching, sets the default action,
  // unblocks sig in this thread and raises it. Call after the clean-up.
  [[noreturn]] void Reraise(int sig);

  static bool IsTerminating(int sig) { return session::IsTerminating(sig); }

 private:
  void stop();

  bool started_ = false;
  UniqueFd read_, write_;
  bool chld_changed_ = false;
  struct sigaction old_chld_ {};
};

}  // namespace zel::session
