#include "client/session/file_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/session/probe.h"
#include "client/session/signals.h"

namespace zel::session {

Result<FileLock> takeFileLock(const std::string& path, std::chrono::milliseconds limit, SignalWatch* sigs,
                              const std::function<void()>& waiting) {
  FileLock lock;
  lock.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd.Get() < 0) return Fail(SysError("open", path, errno));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(lock.fd.Get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(SysError("lock", path, errno));
    if (!lock.waited) {
      lock.waited = true;
      if (waiting) waiting();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Errorf("%s: still held by another run after %s", path.c_str(), formatDuration(limit).c_str()));
    }
    // flock has no time limit of its own; a short nap between tries is
    // cheap next to an approval wait.
    pollfd p{sigs != nullptr ? sigs->Fd() : -1, POLLIN, 0};
    ::poll(&p, 1, 50);
    if (sigs != nullptr && p.revents != 0) {
      if (int sig = sigs->TakeTerminating()) {
        lock.fatal = sig;
        return lock;
      }
    }
  }
}

Result<std::string> privateZelDir(const std::string& name) {
  ZEL_TRY_ASSIGN(auto home, HomeDir());
  if (!home.ends_with('/')) home += '/';
  const std::string zel = home + ".zel";
  const std::string dir = zel + "/" + name;
  ZEL_TRY(MakeDirs(dir, 0700));
  // Made by an older run or by hand with a looser mode: what lies in here
  // is for this user only.
  for (const std::string& d : {zel, dir}) {
    if (::chmod(d.c_str(), 0700) != 0) return Fail(SysError("chmod", d, errno));
  }
  return dir;
}

}  // namespace zel::session
