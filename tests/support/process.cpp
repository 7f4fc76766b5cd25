/*
 * Runs child programs and functions for tests and hands back what they printed and how they ended.
 * RunProgram prepares the environment and argument arrays, forks, then feeds and drains the
 * child's pipes from one poll loop until both output streams close or the deadline passes, and
 * only then reaps it. RunWithoutAnyHome forks too, but calls a function under another user ID and
 * gets its text back over a pipe. EnvironmentWith, NullTerminated and CleanSpawnAttr are the
 * pieces a caller of exec or posix_spawn needs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zel::testing {

std::string ZelBinary() { return ZEL_BINARY; }

// Goes through a map, so a change replaces the inherited variable instead of adding a second
// entry, and the result is sorted by name. Each entry is split at its first '=': "A=b=c" gives A
// the value "b=c".
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own storage, so neither the vector nor its strings may be
// changed while the result is in use.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

CleanSpawnAttr::CleanSpawnAttr() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  // posix_spawn ignores the mask set above unless this flag is on.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK);
}

CleanSpawnAttr::~CleanSpawnAttr() { posix_spawnattr_destroy(&attr_); }

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes on 0, 1
  // and 2 lack the flag and survive. Otherwise the child would hold the write end of its own
  // standard input and never see its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;

  // Built before the fork, so the child need not allocate memory between fork and exec.
  std::vector<std::string> env_strings = EnvironmentWith(options.env);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = NullTerminated(env_strings), args = NullTerminated(argv_copy);

  pid_t pid = fork();
  if (pid == 0) {
    // The program starts with no signal blocked, whatever this process
    // blocks (a launch run in-process blocks the terminating signals).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A failed chdir or exec shows up as exit code 127, as in a shell. execve does not search
    // PATH, so argv[0] must be a path.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While this process held the write ends of the output pipes, the reads below would never reach
  // end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has closed its standard input must return an error, not kill the test
  // program.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (options.stdin_text.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    // Worked out afresh each round, so the timeout bounds the whole run and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == options.stdin_text.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = read(p.fd, buf, sizeof buf);
      // End of file or an error finishes this stream only; the loop goes on for the other.
      if (r <= 0) {
        (p.fd == out[0] ? out_open : err_open) = false;
        continue;
      }
      (p.fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::pair<std::string, int> Shell(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the raw wait status: a command that exits with 1 yields 256.
  return {out, ::pclose(p)};
}

std::optional<std::string> RunWithoutAnyHome(const std::string& cwd, std::string (*fn)()) {
  if (::geteuid() != 0) return std::nullopt;
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Output still buffered would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The user ID goes last: once it is given up, the process may no longer change its groups.
    if (::chdir(cwd.c_str()) != 0 || ::unsetenv("HOME") != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(2);
    }
    std::string text = fn();
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(3);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child with more text than the pipe holds would otherwise
  // block in write and never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string WithoutPinNotice(const std::string& err, std::string* notice, std::string* host_ca_notice) {
  struct Line {
    std::string_view start, middle;
    std::string* into;
  };
  const Line lines[] = {{"[zel] the gateway's signing key ", "... is now pinned for ", notice},
                        {"[zel] the gateway's host CA ", " is now pinned for ", host_ca_notice}};
  std::string out = err;
  for (const Line& l : lines) {
    if (l.into != nullptr) l.into->clear();
    const std::size_t at = out.find(l.start);
    // Only a match at the start of a line counts.
    if (at == std::string::npos || (at != 0 && out[at - 1] != '\n')) continue;
    const std::size_t end = out.find('\n', at);
    // The newline goes with the notice, so "a\n", notice, "b\n" becomes "a\nb\n"; a last line
    // without one is cut to the end of the text.
    const std::size_t stop = end == std::string::npos ? out.size() : end + 1;
    if (out.substr(at, stop - at).find(l.middle) == std::string::npos) continue;
    if (l.into != nullptr) *l.into = out.substr(at, stop - at);
    out = out.substr(0, at) + out.substr(stop);
  }
  return out;
}

}  // namespace zel::testing
