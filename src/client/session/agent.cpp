/*
 * Runs a short-lived SSH agent on a Unix socket, offering one certificate and signing with its
 * key. Start prepares the socket and both pipes before launching the thread, which takes one
 * connection at a time, checks the peer and passes each framed request to agentAnswer. A
 * signature, the time limit or a byte in the stop pipe ends the accept loop; the socket is then
 * removed and the done pipe written. The destructor joins the thread before wiping the key.
 */
#include "client/session/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "protocol/ssh_wire.h"

namespace zel::session {
namespace {

// The agent protocol's message numbers.
constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;

using Clock = std::chrono::steady_clock;

Bytes framed(const Bytes& body) {
  Bytes out;
  protocol::SSHWriter(out).U32(static_cast<std::uint32_t>(body.size())).Raw(body);
  return out;
}

// On the wire this is 00 00 00 01 05: a big-endian length of 1, then the message number.
Bytes failure() { return framed(Bytes{kAgentFailure}); }

// Waits until fd is ready for `events`, the stop descriptor is readable or
// the deadline passes; true only in the first case.
bool waitFor(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Less than a whole millisecond left counts as passed. The check also keeps a negative timeout
    // from poll, which would wait for ever.
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN) != 0) return false;
    // A hangup or error also counts as ready, so the caller's next read or send meets it and ends
    // the exchange.
    if (p[0].revents != 0) return true;
  }
}

bool readFull(int fd, std::uint8_t* buf, std::size_t len, int stop_fd, Clock::time_point deadline) {
  while (len > 0) {
    if (!waitFor(fd, POLLIN, stop_fd, deadline)) return false;
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed, here before the wanted bytes were complete, so a partial message
    // is never handed on.
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFull(int fd, const Bytes& data, int stop_fd, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (!waitFor(fd, POLLOUT, stop_fd, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Takes one message without its length prefix and returns a framed answer, a failure for whatever
// it cannot serve. The empty check must come first, since both the message number and subspan(1)
// need at least one byte.
Bytes agentAnswer(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> private_key,
                  std::span<const std::uint8_t> certificate, bool* signed_one) {
  if (message.empty()) return failure();
  protocol::SSHReader in(message.subspan(1));
  if (message[0] == kRequestIdentities) {
    Bytes body{kIdentitiesAnswer};
    protocol::SSHWriter(body).U32(1).String(certificate).String(std::string_view("zel"));
    return framed(body);
  }
  if (message[0] != kSignRequest) return failure();
  std::span<const std::uint8_t> blob, data;
  std::uint32_t flags = 0;
  if (!in.String(blob) || !in.String(data) || !in.U32(flags)) return failure();
  // Only the one key it holds, named as it was listed.
  if (blob.size() != certificate.size() || !std::equal(blob.begin(), blob.end(), certificate.begin())) {
    return failure();
  }
  auto sig = crypto::Ed25519Sign(private_key, data);
  if (!sig) return failure();
  Bytes signature;
  // The signature is itself a packed pair, wrapped again as one string below. For Ed25519 that is
  // 4+11+4+64 = 83 bytes, giving a body of 1+4+83 = 88 and a frame of 92.
  protocol::SSHWriter(signature).String(std::string_view("ssh-ed25519")).String(*sig);
  Bytes body{kSignResponse};
  protocol::SSHWriter(body).String(signature);
  // Set only once a signature exists, so listing identities or a refused request leaves the agent
  // waiting for further connections.
  if (signed_one != nullptr) *signed_one = true;
  return framed(body);
}

Result<std::unique_ptr<OneKeyAgent>> OneKeyAgent::Start(const std::string& path, pid_t peer,
                                                        std::span<const std::uint8_t, 64> private_key,
                                                        std::span<const std::uint8_t> certificate,
                                                        SocketWatchdog* watchdog, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, because the copy below takes the terminating NUL along.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("agent socket %s: longer than the %zu bytes a socket path may have", path.c_str(),
                       sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Only a socket is ever replaced: the path is this program's, and what a
  // killed run left there holds no key.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("agent socket %s: something else stands there", path.c_str()));
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  }

  std::unique_ptr<OneKeyAgent> agent(new OneKeyAgent());
  agent->path_ = path;
  agent->peer_ = peer;
  std::copy(private_key.begin(), private_key.end(), agent->key_.begin());
  agent->certificate_.assign(certificate.begin(), certificate.end());
  agent->limit_ = limit;

  agent->listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (agent->listen_.Get() < 0) return Fail(SysError("socket", path, errno));
  if (::bind(agent->listen_.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind", path, errno));
  }
  // The mode is narrowed before listen, as nobody can connect until then.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(agent->listen_.Get(), 4) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return Fail(SysError("listen", path, err));
  }
  int stop[2], done[2];
  if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(SysError("pipe", "", err));
  }
  agent->stop_read_ = UniqueFd(stop[0]);
  agent->stop_write_ = UniqueFd(stop[1]);
  agent->done_read_ = UniqueFd(done[0]);
  agent->done_write_ = UniqueFd(done[1]);
  // Armed before the thread starts; on failure the destructor finds nothing to join and only wipes
  // the key.
  if (watchdog != nullptr) {
    if (auto armed = watchdog->Arm(path); !armed) {
      ::unlink(path.c_str());
      return Fail(armed.error());
    }
  }
  // The thread borrows a raw pointer, which holds because the destructor joins it before any
  // member goes away.
  agent->thread_ = std::thread([a = agent.get()] { a->serve(); });
  return agent;
}

OneKeyAgent::~OneKeyAgent() {
  if (thread_.joinable()) {
    // One byte stays unread in the pipe, so every later wait of the thread also sees the stop.
    char c = 's';
    (void)!::write(stop_write_.Get(), &c, 1);
    thread_.join();
  }
  crypto::Wipe(key_);
}

void OneKeyAgent::serve() {
  const auto deadline = Clock::now() + limit_;
  while (!signed_ && waitFor(listen_.Get(), POLLIN, stop_read_.Get(), deadline)) {
    UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.Get() < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The key is for the ssh that started this proxy and for nobody else,
    // not even another program of the same user.
    if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid() ||
        cred.pid != peer_) {
      continue;
    }
    serveConnection(conn.Get());
  }
  // Removed before the caller may let another run take the path.
  ::unlink(path_.c_str());
  listen_.Reset();
  // Sent last, so a reader of the done pipe learns of the end only after the removal was tried and
  // the listener closed.
  char c = 'd';
  (void)!::write(done_write_.Get(), &c, 1);
}

void OneKeyAgent::serveConnection(int fd) {
  // Each connection gets the full limit anew: with a limit of 30 s, one accepted at second 29 may
  // last until second 59.
  const auto deadline = Clock::now() + limit_;
  for (;;) {
    std::uint8_t head[4];
    if (!readFull(fd, head, 4, stop_read_.Get(), deadline)) return;
    const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Checked before the buffer is allocated, so the peer's claimed length cannot demand more
    // memory than the limit; returning closes the connection.
    if (len == 0 || len > kAgentMessageLimit) return;
    Bytes message(len);
    if (!readFull(fd, message.data(), len, stop_read_.Get(), deadline)) return;
    if (!writeFull(fd, agentAnswer(message, key_, certificate_, &signed_), stop_read_.Get(), deadline)) return;
  }
}

}  // namespace zel::session
