/*
 * Spawns a program with its output on a pipe, reads that pipe until a line feed, end of output or
 * the time limit, and later signals and reaps the process. pid_ carries the state between these
 * steps: it is positive from a successful spawn until Stop is done with the child.
 */
#include "support/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"

extern char** environ;

namespace zel::testing {

using Clock = std::chrono::steady_clock;

Daemon::Daemon(const std::vector<std::string>& args, const std::string& log_file, std::chrono::milliseconds limit)
    : log_file_(log_file) {
  // posix_spawn takes pointers to mutable characters, so they point into a copy that outlives the
  // call.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec leaves the child only its duplicate on descriptor 1. The parent closes its own
  // write end after the spawn, or read would not see the end of output.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  std::string text;
  const auto deadline = Clock::now() + limit;
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // it ended
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Without a line feed find gives npos, and whatever text arrived is kept whole.
  first_line_ = text.substr(0, text.find('\n'));
}

std::string Daemon::Log() const {
  auto text = ReadFile(log_file_);
  return text ? *text : std::string();
}

int Daemon::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forgetting the pid makes a second Stop return -1 instead of signalling a number the system may
  // have reused.
  pid_ = -1;
  // Death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zel::testing
