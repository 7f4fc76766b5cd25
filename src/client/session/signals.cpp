#include "client/session/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace zel::session {
namespace {

constexpr int kTerminating[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,  SIGUSR2,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};

struct Router {
  std::mutex mu;
  bool started = false;
  sigset_t original{};  // the mask before RouteSignals
  int watcher = -1;     // the write end of the watching launch's pipe
};

Router& router() {
  static Router r;
  return r;
}

bool isIgnored(int sig) {
  struct sigaction sa {};
  return ::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

bool setAction(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(sig, &sa, old) == 0;
}

// Ends the program as sig does by default: the action is reset and sig is
// unblocked in the calling thread, then raised there.
[[noreturn]] void endAs(int sig) {
  setAction(sig, SIG_DFL, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not reached: the default action of a terminating signal ends the
  // process. Keep the shell's convention should it ever return.
  ::_exit(128 + sig);
}

void takeSignals(sigset_t set) {
  Router& r = router();
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&set, &info);
    if (sig <= 0) continue;  // EINTR
    {
      std::lock_guard lock(r.mu);
      if (r.watcher >= 0) {
        // Non-blocking; a pipe full of signals has enough of them.
        IgnoreError(::write(r.watcher, &sig, sizeof sig), "a full pipe already holds a wake-up");
        continue;
      }
    }
    if (IsTerminating(sig)) endAs(sig);
    // SIGWINCH without a launch: nobody to tell.
  }
}

}  // namespace

bool IsTerminating(int sig) {
  for (int t : kTerminating) {
    if (sig == t) return true;
  }
  return sig >= SIGRTMIN && sig <= SIGRTMAX;
}

Result<void> RouteSignals() {
  Router& r = router();
  std::lock_guard lock(r.mu);
  if (r.started) return {};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  for (int sig : kTerminating) {
    if (!isIgnored(sig)) sigaddset(&set, sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    if (!isIgnored(sig)) sigaddset(&set, sig);
  }
  sigset_t old;
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, &old); err != 0) return Fail(SysError("block signals", "", err));
  try {
    std::thread(takeSignals, set).detach();
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return Fail(Errorf("start signal thread: %s", e.what()));
  }
  r.original = old;
  r.started = true;
  return {};
}

Result<void> SignalWatch::Start() {
  ZEL_TRY(RouteSignals());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", "", errno));
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
  {
    Router& r = router();
    std::lock_guard lock(r.mu);
    if (r.watcher >= 0) return Fail(Error::New("signals are watched already"));
    r.watcher = write_.Get();
  }
  started_ = true;
  if (isIgnored(SIGCHLD)) chld_changed_ = setAction(SIGCHLD, SIG_DFL, &old_chld_);
  return {};
}

const sigset_t& SignalWatch::ChildMask() const { return router().original; }

sigset_t SignalWatch::ChildDefaults(bool own_terminal) const {
  sigset_t set;
  sigemptyset(&set);
  if (own_terminal) {
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGWINCH, SIGPIPE, SIGCHLD}) sigaddset(&set, sig);
  }
  return set;
}

int SignalWatch::Take() {
  if (!read_.Valid()) return 0;
  int sig = 0;
  for (;;) {
    ssize_t n = ::read(read_.Get(), &sig, sizeof sig);
    if (n == static_cast<ssize_t>(sizeof sig)) return sig;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

int SignalWatch::TakeTerminating() {
  for (int sig = Take(); sig != 0; sig = Take()) {
    if (IsTerminating(sig)) return sig;
  }
  return 0;
}

void SignalWatch::stop() {
  if (!started_) return;
  started_ = false;
  {
    Router& r = router();
    std::lock_guard lock(r.mu);
    if (r.watcher == write_.Get()) r.watcher = -1;
  }
  if (chld_changed_) ::sigaction(SIGCHLD, &old_chld_, nullptr);
  chld_changed_ = false;
}

SignalWatch::~SignalWatch() {
  stop();
  // A terminating signal that came too late for the launcher to see still
  // ends the program, as it would have without the watch.
  if (int sig = TakeTerminating()) endAs(sig);
}

void SignalWatch::Reraise(int sig) {
  stop();
  endAs(sig);
}

}  // namespace zel::session
