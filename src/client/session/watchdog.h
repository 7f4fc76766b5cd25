#pragma once
// A watchdog for a socket file that must not outlive its process even when
// that process is killed outright (SIGKILL): a child process, started
// before any secret is in memory (it keeps a copy of the memory it was
// forked with), that sleeps on a pipe only this process holds open. Once
// armed with the socket, it removes it when the pipe closes without a word,
// that is when this process has ended without its clean-up: under the
// path's lock (so never while another run's socket stands there), and only
// the socket it was armed with.

#include <sys/types.h>

#include <utility>

#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace zel::session {

class SocketWatchdog {
 public:
  // Forks the watchdog for the socket at `path`, guarded by the lock file
  // `lock_path` (the one the caller takes before binding the path).
  static Result<SocketWatchdog> Start(const std::string& path, const std::string& lock_path);
  SocketWatchdog(SocketWatchdog&& o) noexcept : pipe_(std::move(o.pipe_)), pid_(std::exchange(o.pid_, -1)) {}
  SocketWatchdog& operator=(SocketWatchdog&&) = delete;
  // Disarms the watchdog (the caller has removed the socket) and reaps it.
  ~SocketWatchdog();

  // Tells it which socket is this process's: the one now at the path.
  Result<void> Arm(const std::string& path);

 private:
  SocketWatchdog(UniqueFd pipe, pid_t pid) : pipe_(std::move(pipe)), pid_(pid) {}
  UniqueFd pipe_;
  pid_t pid_ = -1;
};

}  // namespace zel::session
