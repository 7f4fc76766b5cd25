/*
 * Starts a child process with its output and errors on one pipe, reads that pipe to its end, then
 * reaps the child and turns its exit status into a result. The path lookup and the argument array
 * are finished before the fork, because the child may not allocate memory. The call blocks until
 * the pipe is closed and the child has exited.
 */
#include "devgw/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"

namespace zel::devgw {
namespace {

// The program's path: as given when it holds a slash, else the first
// executable of that name on the PATH.
std::string Lookup(const std::string& name) {
  // Not checked here: if the path is wrong, execv fails and the child exits with 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty piece of the PATH means the current directory: "/usr/bin::/bin" tries /usr/bin,
    // then ".", then /bin.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // The regular-file test is needed because a directory can pass the X_OK check too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::string> RunProgram(const std::vector<std::string>& args) {
  if (args.empty()) return Fail(Error::New("run: no program"));
  std::string exe = Lookup(args[0]);
  if (exe.empty()) return Fail(Errorf("run %s: not found on PATH", args[0].c_str()));
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the strings in args, which outlive the child's use of them; execv does
  // not modify them, hence the const_cast.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps a program started by another thread from holding the write end open and
  // delaying end of file here. The dup2 copies in the child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("run %s: pipe: %s", args[0].c_str(), std::strerror(errno)));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("run %s: fork: %s", args[0].c_str(), std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here: the server has other threads.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(127);
    ::closefrom(3);  // no listening or client sockets in the child
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  // Without this the parent would hold a write end itself and read would never return 0.
  write_end.Reset();
  std::string out;
  char buf[4096];
  // Drained before waitpid, since a child that fills the pipe would block and never exit.
  while (true) {
    ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("%s failed (status %d): %s", args[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                       out.c_str()));
  }
  return out;
}

}  // namespace zel::devgw
