#include "client/session/watchdog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zel::session {
namespace {

// How long the watchdog waits for the path's lock: longer than any run
// holds it (kAgentServeLimit), at 20 ms a try.
constexpr int kLockTries = 70 * 50;

struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// The child: system calls only from here (the parent may have threads).
[[noreturn]] void watch(int fd, const char* path, const char* lock_path) {
  // Nothing of the parent stays open here: ssh's pipes, above all, must
  // close when the parent goes.
  ::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  Identity armed;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&armed);
  while (got < sizeof armed) {
    ssize_t n = ::read(fd, bytes + got, sizeof armed - got);
    if (n <= 0) ::_exit(0);  // the parent ended before it bound anything
    got += static_cast<std::size_t>(n);
  }
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n > 0) ::_exit(0);  // disarmed: the parent cleaned up itself
  // The parent ended without cleaning up. Its lock goes with it, but maybe
  // a moment after this pipe (a process's files close one by one), and
  // the next run of the burst may hold it: the socket is removed only
  // under the lock, when nobody else's socket can stand there.
  int lock = ::open(lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) ::_exit(0);
  const timespec pause{0, 20'000'000};
  for (int tries = 0; ::flock(lock, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if (tries >= kLockTries) ::_exit(0);
    ::nanosleep(&pause, nullptr);
  }
  struct stat now {};
  if (::lstat(path, &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == armed.dev && now.st_ino == armed.ino) {
    ::unlink(path);
  }
  ::_exit(0);
}

}  // namespace

Result<SocketWatchdog> SocketWatchdog::Start(const std::string& path, const std::string& lock_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(SysError("fork", "", err));
  }
  if (pid == 0) watch(fds[0], path.c_str(), lock_path.c_str());
  ::close(fds[0]);
  return SocketWatchdog(UniqueFd(fds[1]), pid);
}

SocketWatchdog::~SocketWatchdog() {
  // Every way here has removed the socket already (the agent goes first).
  if (pipe_.Get() >= 0) (void)!::write(pipe_.Get(), "x", 1);
  pipe_.Reset();
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

Result<void> SocketWatchdog::Arm(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  Identity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (::write(pipe_.Get(), &id, sizeof id) != static_cast<ssize_t>(sizeof id)) {
    return Fail(SysError("arm watchdog", path, errno));
  }
  return {};
}

}  // namespace zel::session
