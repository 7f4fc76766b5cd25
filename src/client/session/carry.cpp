/*
 * Opens a TCP connection, then moves bytes both ways between two descriptors and a socket from a
 * single poll loop. Each direction is a Flow that remembers which end it waits for and what is
 * still unsent; the loop polls that end, step moves one batch, and its answer keeps the direction
 * going or ends it. dialTCP hands its socket back still non-blocking, and carryBytes sets that
 * mode on all three descriptors itself, since one blocking call would hold up both directions and
 * the signal check.
 */
#include "client/session/carry.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/strings.h"
#include "client/session/probe.h"
#include "client/session/signals.h"

namespace zel::session {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// One direction of the carrier.
struct Flow {
  int from = -1;
  int to = -1;
  bool open = true;
  bool want_out = false;  // waiting for `to` to take more
  bool splice = true;     // until the kernel says these two cannot
  std::vector<char> buf;  // for the copy road only
  // The unsent bytes are buf[off, off + len); nothing new is read until len is back to 0.
  std::size_t off = 0, len = 0;
};

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

enum class Step { kMore, kEnd, kBroken };

// Moves what it can: kEnd at the end of input, kBroken when either side
// failed.
Step step(Flow& f, bool polled_out) {
  if (f.splice) {
    ssize_t n = ::splice(f.from, nullptr, f.to, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      f.want_out = false;
      return Step::kMore;
    }
    if (n == 0) return Step::kEnd;
    // splice needs a pipe on one side and answers EINVAL for a pair it cannot serve, such as two
    // sockets. The flow then changes to its own buffer for good and goes on below in the same
    // call.
    if (errno == EINVAL) {
      f.splice = false;
      f.buf.resize(kChunk);
    } else if (transient(errno)) {
      // Woken for input, nothing moved: the output is full (and the other
      // way round).
      f.want_out = !polled_out;
      return Step::kMore;
    } else {
      return Step::kBroken;
    }
  }
  // Bytes left from a short send go out before the next read, so the end of input is seen only
  // with an empty buffer and cuts nothing off.
  if (f.len == 0) {
    ssize_t n = ::read(f.from, f.buf.data(), f.buf.size());
    if (n == 0) return Step::kEnd;
    if (n < 0) return transient(errno) ? Step::kMore : Step::kBroken;
    f.off = 0;
    f.len = static_cast<std::size_t>(n);
  }
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. send takes sockets only,
  // so a pipe answers ENOTSOCK and gets write.
  ssize_t n = ::send(f.to, f.buf.data() + f.off, f.len, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(f.to, f.buf.data() + f.off, f.len);
  if (n < 0) {
    if (!transient(errno)) return Step::kBroken;
    f.want_out = true;
    return Step::kMore;
  }
  f.off += static_cast<std::size_t>(n);
  f.len -= static_cast<std::size_t>(n);
  // If 600 of 1000 bytes were taken, off is 600 and len 400, and the flow waits for its output
  // next.
  f.want_out = f.len > 0;
  return Step::kMore;
}

}  // namespace

Result<UniqueFd> dialTCP(const std::string& host, std::int64_t port, std::chrono::milliseconds limit) {
  if (port <= 0) port = 22;
  if (port > 65535) return Fail(Errorf("connect %s: no such port", joinHostPort(host, port).c_str()));
  ZEL_TRY_ASSIGN(auto endpoints, systemResolve(host, std::to_string(port)));
  // The reason given if the lookup yields an empty list; each failed address overwrites it.
  int last = ECONNREFUSED;
  for (const Endpoint& e : endpoints) {
    UniqueFd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0) {
      last = errno;
      continue;
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0) {
      if (errno != EINPROGRESS) {
        last = errno;
        continue;
      }
      pollfd p{fd.Get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      int err = 0;
      socklen_t len = sizeof err;
      // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded.
      if (n <= 0)
        err = n == 0 ? ETIMEDOUT : errno;
      else if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
      if (err != 0) {
        last = err;
        continue;
      }
    }
    // Without this, small writes such as keystrokes could be held back to be sent together.
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(SysError("connect", joinHostPort(host, port), last));
}

Result<int> carryBytes(int in, int out, int sock, SignalWatch& sigs, CarryExtra extra) {
  for (int fd : {in, out, sock}) setNonBlocking(fd);
  Flow up, down;
  up.from = in;
  up.to = sock;
  down.from = sock;
  down.to = out;
  auto end = [&](Flow& f) {
    f.open = false;
    if (&f == &up) {
      ::shutdown(sock, SHUT_WR);
    } else {
      // ssh reads the end of the connection as the end of this stream.
      ::close(out);
    }
  };
  while (up.open || down.open) {
    pollfd p[4];
    int n = 0;
    p[n++] = {sigs.Fd(), POLLIN, 0};
    // Ended directions take no slot, so positions shift from round to round; -1 marks what was not
    // polled.
    int up_at = -1, down_at = -1, extra_at = -1;
    if (up.open) {
      up_at = n;
      // One end at a time: polling a readable input while the output is full would wake the loop
      // over and over with nothing to move.
      p[n++] = {up.want_out ? up.to : up.from, static_cast<short>(up.want_out ? POLLOUT : POLLIN), 0};
    }
    if (down.open) {
      down_at = n;
      p[n++] = {down.want_out ? down.to : down.from, static_cast<short>(down.want_out ? POLLOUT : POLLIN), 0};
    }
    if (extra.fd >= 0) {
      extra_at = n;
      p[n++] = {extra.fd, POLLIN, 0};
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", "", errno));
    }
    if (p[0].revents != 0) {
      if (int sig = sigs.TakeTerminating()) return sig;
    }
    if (extra_at >= 0 && p[extra_at].revents != 0) {
      // Cleared first, because a descriptor that stays readable would wake every later poll.
      extra.fd = -1;
      if (extra.ready) extra.ready();
    }
    for (auto [f, at] : {std::pair{&up, up_at}, std::pair{&down, down_at}}) {
      if (at < 0 || p[at].revents == 0) continue;
      Step s = step(*f, f->want_out);
      if (s == Step::kMore) continue;
      end(*f);
      // A side that failed is gone for the other direction too.
      Flow& other = f == &up ? down : up;
      if (s == Step::kBroken && other.open) end(other);
    }
  }
  // A direction that broke also leads here, so the caller sees 0 and not an error.
  return 0;
}

}  // namespace zel::session
