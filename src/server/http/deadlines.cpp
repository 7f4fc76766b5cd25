#include "server/http/deadlines.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/log.h"

namespace zel::server::http {

struct Deadlines::Conn {
  int fd = -1;
  Clock::time_point began;               // the current request's start
  std::optional<Clock::time_point> due;  // unset: nothing to wait for
};

namespace {

// A flood of cut connections makes one log line per this, not one each.
constexpr std::chrono::seconds kLogEvery{10};

std::chrono::milliseconds Shorter(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

}  // namespace

Deadlines::Deadlines(std::chrono::milliseconds first, std::chrono::milliseconds request)
    : first_(first), request_(request) {
  if (active()) thread_ = std::thread([this] { run(); });
}

Deadlines::~Deadlines() { Stop(); }

Deadlines::Conn* Deadlines::Opened(int fd) {
  auto* c = new Conn{fd, Clock::now(), std::nullopt};
  // The first head is held to the shorter of the two: the request's own
  // limit covers its head too.
  if (auto limit = Shorter(first_, request_); limit.count() > 0) c->due = c->began + limit;
  std::lock_guard lock(mu_);
  conns_.insert(c);
  return c;
}

void Deadlines::HeadArrived(Conn* c, std::optional<std::chrono::milliseconds> body_deadline) {
  if (c == nullptr) return;
  std::lock_guard lock(mu_);
  if (body_deadline) {
    c->due = Clock::now() + *body_deadline;
  } else if (request_.count() > 0) {
    c->due = c->began + request_;
  } else {
    c->due.reset();
  }
}

void Deadlines::Arrived(Conn* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mu_);
  c->due.reset();
}

void Deadlines::Answered(Conn* c) {
  if (c == nullptr) return;
  std::lock_guard lock(mu_);
  c->began = Clock::now();
  if (request_.count() > 0) {
    c->due = c->began + request_;
  } else {
    c->due.reset();
  }
}

void Deadlines::Closed(Conn* c) {
  if (c == nullptr) return;
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  delete c;
}

void Deadlines::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  for (Conn* c : conns_) delete c;
  conns_.clear();
}

void Deadlines::run() {
  // A deadline is kept to within a quarter of the shortest limit.
  const auto tick =
      std::clamp(Shorter(first_, request_) / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, tick);
    const auto now = Clock::now();
    for (Conn* c : conns_) {
      if (!c->due || now < *c->due) continue;
      // Only shut down, never closed here: the descriptor stays the
      // library's until it reports the connection closed (under this lock),
      // so it cannot be another connection's by now.
      ::shutdown(c->fd, SHUT_RDWR);
      c->due.reset();
      ++closed_;
    }
    if (closed_ > 0 && now - logged_ >= kLogEvery) {
      log::Printf("http: cut %llu connection(s) whose request was not complete in time",
                  static_cast<unsigned long long>(closed_));
      closed_ = 0;
      logged_ = now;
    }
  }
}

}  // namespace zel::server::http
