#pragma once
// Hears which requests change, whoever writes them: every write of a request
// sends its ID on the channel kRequestChannel inside its transaction, which
// PostgreSQL delivers at commit to each connection listening there. One
// thread per store listens on a connection of its own and tells the store's
// subscribers each ID heard. When the connection drops it reconnects with
// growing pauses, and tells them "any request may have changed" (an empty
// ID) on losing it, at every failed attempt, and once listening again: what
// was sent while nobody listened is lost.

#include <chrono>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "server/store/notices.h"
#include "server/store/postgres/postgres_store.h"

namespace zel::server::store::pg {

class Conn;

inline constexpr std::string_view kRequestChannel = "zel_requests";
// What the listener's connection is called on the server (pg_stat_activity).
inline constexpr const char* kListenerName = "zel-gateway listener";

// Whether a payload heard may be a request's ID (the store's keys are ours:
// short, of letters, digits, '_' and '-'). Anyone who may write to the
// database may also send on the channel; a payload that is not one is taken
// as "anything may have changed", which costs reads and hides nothing.
bool RequestIDHeard(std::string_view payload);

// The pauses between attempts to reconnect.
struct ListenerPauses {
  std::chrono::milliseconds first{100};  // before the second attempt
  std::chrono::milliseconds most{2000};  // doubling up to this
};

class ChangeListener {
 public:
  // Starts listening; `notices` outlives the listener.
  ChangeListener(PostgresOptions options, const RequestNotices& notices, ListenerPauses pauses = {});
  // Stops at once, whatever the connection is doing.
  ~ChangeListener();
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

 private:
  void run();
  // Returns when the connection is lost or the listener stops.
  void hear(Conn& c);
  // False once stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const;

  const PostgresOptions options_;
  const RequestNotices& notices_;
  const ListenerPauses pauses_;
  UniqueFd stop_read_, stop_write_;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace zel::server::store::pg
