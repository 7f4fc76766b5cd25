#include "base/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace zel {

Result<void> WriteFull(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone else made this descriptor non-blocking (it may be shared
      // with the parent shell); wait for room instead of failing.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(SysError("poll", path, errno));
      continue;
    }
    return Fail(SysError("write", path, errno));
  }
  return {};
}

}  // namespace zel
