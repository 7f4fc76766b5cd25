#pragma once
// Signals during a launch. While key material is on disk the terminating
// signals (SIGHUP when the terminal window closes, SIGTERM, SIGINT) must not
// end the program before its clean-up, so they are blocked and taken from
// one descriptor (signalfd) by the launcher, together with SIGWINCH; after
// the clean-up the program ends as the signal would have ended it.

#include <signal.h>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // Restores the signal mask and the dispositions changed by Start. A
  // terminating signal still pending then takes effect.
  ~SignalWatch();

  // Call on the launching thread before any other thread is started (new
  // threads inherit the mask). Blocks SIGWINCH, SIGHUP, SIGTERM and SIGINT
  // (each of the last three unless it is ignored, as under nohup). SIGPIPE
  // is ignored meanwhile, so that a closed output is an error rather than
  // the end of the program; SIGCHLD gets its default action if it was
  // ignored, so that the child's status can be collected.
  Result<void> Start();

  // Readable when a watched signal is pending.
  int Fd() const { return fd_.Get(); }
  // Takes one pending watched signal without waiting; 0 when none.
  int Take();
  // Takes pending signals until a terminating one is found; 0 when none.
  int TakeTerminating();

  // For a child: the mask the program had before Start, and the signals to
  // reset to their default action before exec. A child on a terminal of its
  // own (`own_terminal`) starts with the default reactions to hang-up,
  // interrupt, quit and window changes.
  const sigset_t& ChildMask() const { return old_mask_; }
  sigset_t ChildDefaults(bool own_terminal) const;

  // Ends the program as sig would: restores everything, sets the default
  // action, unblocks sig and raises it. Call after the clean-up.
  [[noreturn]] void Reraise(int sig);

  static bool IsTerminating(int sig) { return sig == SIGHUP || sig == SIGTERM || sig == SIGINT; }

 private:
  void restore();

  bool started_ = false;
  UniqueFd fd_;
  sigset_t old_mask_{};
  bool pipe_changed_ = false;
  struct sigaction old_pipe_ {};
  bool chld_changed_ = false;
  struct sigaction old_chld_ {};
};

}  // namespace zel::session
