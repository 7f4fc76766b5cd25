#pragma once
// The launched child process: PATH lookup, start, wait, and the texts of its
// exit status.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

struct ChildOptions {
  // When not empty: the child starts a new session and opens this terminal
  // as its controlling terminal and its standard input, output and error.
  // Otherwise it shares the program's standard streams.
  std::string tty_path;
  // With tty_path: when not -1, the child's standard output and error go
  // here instead of to the terminal (which stays its standard input and
  // controlling terminal).
  int output = -1;
  const sigset_t* mask = nullptr;      // the child's signal mask
  const sigset_t* defaults = nullptr;  // signals reset to their default action
};

class Child {
 public:
  // Starts path with the arguments (args[0] is the program name). A
  // failure, also of the exec itself, is returned with its reason. The child
  // never outlives the thread that started it: when that thread (in effect
  // the program) ends, even by SIGKILL, the child gets SIGTERM.
  static Result<Child> Start(const std::string& path, const std::vector<std::string>& args, const ChildOptions& opts);
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(o.status_) {}
  Child& operator=(Child&&) = delete;
  // A child still running here is killed and reaped: one never outlives its owner.
  ~Child();

  pid_t Pid() const { return pid_; }
  // Readable once the child has exited; -1 when the system has no pidfd
  // (then poll with a time-out and call TryWait).
  int Fd() const { return pidfd_.Get(); }
  bool Running() const { return pid_ > 0; }
  // Reaps the child if it has exited; true once it has.
  bool TryWait();
  // Waits for the child to exit.
  void Wait();
  // Waits up to timeout_ms for the child to exit; true once it has.
  bool WaitFor(int timeout_ms);
  // Sends sig to the child (to its process group when it leads one); then,
  // if it is still there after grace_ms, kills it; reaps it.
  void End(int sig, bool group, int grace_ms);
  // The wait status (valid once reaped).
  int Status() const { return status_; }

 private:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  UniqueFd pidfd_;
  int status_ = 0;
};

// "exit status N", "signal: terminated", "signal: segmentation fault (core
// dumped)": the outcome of a wait status as text; empty for status 0.
std::string exitText(int status);

}  // namespace zel::session
