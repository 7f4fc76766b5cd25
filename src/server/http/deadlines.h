#pragma once
// The time limits for slow requests, which the library does not keep: it
// cuts a connection only after a while without a byte, so a client sending
// one byte now and then would hold its connection for ever. The server's
// callbacks tell this watch where each connection's request stands; a
// thread of its own shuts the socket of a connection past its deadline, and
// the library's worker then finds it closed and ends it like any other.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace zel::server::http {

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Conn;

  // `first`: a new connection's first request head must arrive within this;
  // `request`: every request's head and body, from its start. 0: no limit.
  Deadlines(std::chrono::milliseconds first, std::chrono::milliseconds request);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Whether any limit is set (without one there is nothing to watch).
  bool active() const { return first_.count() > 0 || request_.count() > 0; }

  // A connection on socket `fd` has opened: its first request starts now.
  Conn* Opened(int fd);
  // The request's head has arrived; a route's own deadline, counted from
  // now, replaces the server's for its body.
  void HeadArrived(Conn* c, std::optional<std::chrono::milliseconds> body_deadline);
  // The request has arrived whole (or is answered at once): no limit while
  // the answer is made and sent.
  void Arrived(Conn* c);
  // The answer has gone: the connection's next request starts now.
  void Answered(Conn* c);
  // The connection has been closed; `c` is gone.
  void Closed(Conn* c);

  // Ends the watch (the destructor does too); every connection still known
  // is forgotten. Call it when the library can call back no more.
  void Stop();

 private:
  void run();

  const std::chrono::milliseconds first_, request_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_set<Conn*> conns_;
  std::uint64_t closed_ = 0;  // connections cut since the last log line
  Clock::time_point logged_{};
  std::thread thread_;
};

}  // namespace zel::server::http
