#include "client/session/launch_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zel::session {
namespace {

// Sent to the child when the thread that started it ends: what a program
// asked to end (ssh) ends on, cleaning up its terminal.
constexpr int kDeathSignal = SIGTERM;

// Signal descriptions in the lower-case form the exit texts use.
const char* signalText(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return nullptr;
  }
}

}  // namespace

Result<Child> Child::Start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& opts) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child's mask, with the death signal open (below).
  sigset_t mask;
  if (opts.mask != nullptr) {
    mask = *opts.mask;
  } else {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  }
  sigdelset(&mask, kDeathSignal);

  // Tells the parent why the exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("fork/exec %s: %s", path.c_str(), std::strerror(errno)));
  UniqueFd report_read(report[0]), report_write(report[1]);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork/exec %s: %s", path.c_str(), std::strerror(errno)));
  if (pid == 0) {
    // Only system calls from here to the exec: the parent has other threads.
    int err = 0;
    if (!opts.tty_path.empty()) {
      // A session leader without a terminal that opens a terminal (without
      // O_NOCTTY) makes it its controlling terminal.
      int fd = -1;
      if (::setsid() < 0 || (fd = ::open(opts.tty_path.c_str(), O_RDWR)) < 0 || ::dup2(fd, 0) < 0 ||
          ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        err = errno;
      }
      if (err == 0 && opts.output >= 0 && (::dup2(opts.output, 1) < 0 || ::dup2(opts.output, 2) < 0)) err = errno;
      if (fd > 2) ::close(fd);
    }
    if (opts.defaults != nullptr) {
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(opts.defaults, sig) == 1) ::signal(sig, SIG_DFL);
      }
    }
    // The child is tied to the program's life: should the program end
    // without its clean-up (SIGKILL), the child is told to end too. Had the
    // program already gone before this, the signal would never come.
    ::signal(kDeathSignal, SIG_DFL);
    if (err == 0 && (::prctl(PR_SET_PDEATHSIG, kDeathSignal) != 0 || ::getppid() != parent)) err = ESRCH;
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (err == 0) {
      ::execve(path.c_str(), argv.data(), environ);
      err = errno;
    }
    IgnoreError(::write(report_write.Get(), &err, sizeof err), "the child is ending: nothing is left to tell");
    ::_exit(127);
  }
  report_write.Reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("fork/exec %s: %s", path.c_str(), std::strerror(err)));
  }
  // The child cannot be reaped before this (only its owner waits for it),
  // so the pid still names it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Child(pid, std::move(pidfd));
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool Child::TryWait() {
  if (pid_ <= 0) return true;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      pidfd_.Reset();
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // not our child any more: nothing left to wait for
      pid_ = -1;
      pidfd_.Reset();
      return true;
    }
    return false;
  }
}

void Child::Wait() {
  if (pid_ <= 0) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? st : 0;
  pid_ = -1;
  pidfd_.Reset();
}

bool Child::WaitFor(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!TryWait()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_.Valid()) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::poll(nullptr, 0, left.count() < 20 ? static_cast<int>(left.count()) : 20);
    }
  }
  return true;
}

void Child::End(int sig, bool group, int grace_ms) {
  if (pid_ <= 0) return;
  ::kill(group ? -pid_ : pid_, sig);
  if (WaitFor(grace_ms)) return;
  ::kill(group ? -pid_ : pid_, SIGKILL);
  Wait();
}

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* text = signalText(sig);
    std::string out = text != nullptr ? Sprintf("signal: %s", text) : Sprintf("signal: signal %d", sig);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return Sprintf("exit status %d", -1);
}

}  // namespace zel::session
