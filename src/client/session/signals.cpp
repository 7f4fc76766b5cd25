#include "client/session/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zel::session {
namespace {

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

}  // namespace

Result<void> SignalWatch::Start() {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGWINCH);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    if (!isIgnored(sig)) sigaddset(&watched, sig);
  }
  UniqueFd fd(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.Valid()) return Fail(SysError("signalfd", "", errno));
  if (int err = ::pthread_sigmask(SIG_BLOCK, &watched, &old_mask_); err != 0) {
    return Fail(SysError("block signals", "", err));
  }
  fd_ = std::move(fd);
  started_ = true;
  if (!isIgnored(SIGPIPE)) pipe_changed_ = setAction(SIGPIPE, SIG_IGN, &old_pipe_);
  if (isIgnored(SIGCHLD)) chld_changed_ = setAction(SIGCHLD, SIG_DFL, &old_chld_);
  return {};
}

sigset_t SignalWatch::ChildDefaults(bool own_terminal) const {
  sigset_t set;
  sigemptyset(&set);
  if (pipe_changed_) sigaddset(&set, SIGPIPE);
  if (own_terminal) {
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGWINCH, SIGPIPE, SIGCHLD}) sigaddset(&set, sig);
  }
  return set;
}

int SignalWatch::Take() {
  if (!fd_.Valid()) return 0;
  signalfd_siginfo si{};
  for (;;) {
    ssize_t n = ::read(fd_.Get(), &si, sizeof si);
    if (n == static_cast<ssize_t>(sizeof si)) return static_cast<int>(si.ssi_signo);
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

void SignalWatch::restore() {
  if (!started_) return;
  started_ = false;
  fd_.Reset();
  if (pipe_changed_) ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  if (chld_changed_) ::sigaction(SIGCHLD, &old_chld_, nullptr);
  pipe_changed_ = chld_changed_ = false;
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

SignalWatch::~SignalWatch() { restore(); }

void SignalWatch::Reraise(int sig) {
  setAction(sig, SIG_DFL, nullptr);
  restore();
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not reached: the default action of a terminating signal ends the
  // process. Keep the shell's convention should it ever return.
  ::_exit(128 + sig);
}

}  // namespace zel::session
