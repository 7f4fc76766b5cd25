#include "server/store/postgres/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"
#include "server/store/postgres/conn.h"

namespace zel::server::store::pg {
namespace {

constexpr std::size_t kMaxRequestID = 128;

}  // namespace

bool RequestIDHeard(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxRequestID) return false;
  return std::all_of(payload.begin(), payload.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  });
}

ChangeListener::ChangeListener(PostgresOptions options, const RequestNotices& notices, ListenerPauses pauses)
    : options_(std::move(options)), notices_(notices), pauses_(pauses) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a way to stop it the thread could not be joined promptly:
    // the subscribers then have only their own bound on what they keep.
    log::Printf("database: change notices: pipe: %s", std::strerror(errno));
    return;
  }
  stop_read_.Reset(fds[0]);
  stop_write_.Reset(fds[1]);
  thread_ = std::thread([this] { run(); });
}

ChangeListener::~ChangeListener() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  while (::write(stop_write_.Get(), &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool ChangeListener::stopping() const {
  pollfd pfd{stop_read_.Get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

bool ChangeListener::pause(std::chrono::milliseconds d) {
  pollfd pfd{stop_read_.Get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int n = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return false;
    if (n == 0 || errno != EINTR) return true;
  }
}

void ChangeListener::run() {
  auto wait = pauses_.first;
  bool lost = false;  // told of since the last time it listened
  for (;;) {
    const auto deadline = Conn::Clock::now() + options_.connect_timeout + options_.statement_timeout;
    auto c = Connect(options_, deadline, kListenerName, stop_read_.Get());
    Result<void> ok;
    if (c) {
      // Our own constant: no parameter, no quoting of input.
      const std::string listen = "LISTEN " + std::string(kRequestChannel);
      if (auto r = (*c)->Exec(listen.c_str()); !r) ok = Fail(r.error());
    } else {
      ok = Fail(c.error());
    }
    if (stopping()) return;
    if (!ok) {
      if (!lost) log::Printf("database: change notices: %s; trying again", ok.error().Text().c_str());
      lost = true;
      notices_.Tell("");
      if (!pause(wait)) return;
      wait = std::min(wait * 2, pauses_.most);
      continue;
    }
    if (lost) log::Printf("database: change notices: listening again");
    lost = false;
    wait = pauses_.first;
    // Whatever was sent before the LISTEN took hold went unheard.
    notices_.Tell("");
    hear(**c);
    if (stopping()) return;
    log::Printf("database: change notices: connection lost; reconnecting");
    lost = true;
    notices_.Tell("");
  }
}

// The connection sits idle, outside any transaction, so the server sends
// each notice as its transaction commits. A peer gone without a word is
// noticed by the keepalives the connection is made with.
void ChangeListener::hear(Conn& c) {
  PGconn* pg = c.raw();
  for (;;) {
    pollfd pfd[2] = {{PQsocket(pg), POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
    const int n = ::poll(pfd, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pfd[1].revents != 0) return;
    if (PQconsumeInput(pg) == 0) return;
    while (PGnotify* note = PQnotifies(pg)) {
      const std::string_view payload = note->extra != nullptr ? note->extra : "";
      notices_.Tell(RequestIDHeard(payload) ? payload : std::string_view());
      PQfreemem(note);
    }
    if (PQstatus(pg) != CONNECTION_OK) return;
  }
}

}  // namespace zel::server::store::pg
