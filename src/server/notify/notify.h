#pragma once
// Webhooks: what the approval service tells (requests created, decided and
// escalated, devices waiting for approval) posted as JSON to the configured
// receivers. Posting happens on a worker thread of its own from an
// in-process queue, so a slow or dead receiver never delays an answer; a
// failed delivery is tried again after growing pauses, up to a bound, and
// one given up is reported (the Gateway writes it to the audit trail).
//
// Each body is signed: the header "X-Zel-Signature: t=T,v1=HEX" carries the
// Unix time T of sending and HEX, the HMAC-SHA256 under the receiver's
// secret of "T." followed by the body, so a receiver can check both where a
// body comes from and that it is not an old one sent again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/approval/approval.h"
#include "server/store/store.h"

namespace zel::server::notify {

struct Target {
  std::string url;
  std::string secret;                        // never logged or shown
  std::vector<std::string> events;           // the events it takes; all when empty
  int attempts = 6;                          // tries of one delivery
  std::chrono::milliseconds timeout{10000};  // of one try
};

struct Options {
  std::size_t queue_limit = 1000;               // deliveries waiting; beyond it, new ones are given up at once
  std::chrono::milliseconds first_pause{1000};  // before the second try; doubled for each further one
  std::chrono::milliseconds max_pause{60000};
  // The pages' public address ([web] public_url): each chat line ends in a
  // link to where it is decided there. Empty: no link.
  std::string pages;
};

// A delivery given up.
struct Failure {
  std::string event;
  std::string subject;   // the request or device concerned
  std::string receiver;  // the receiver's scheme, host and port only
  int attempts = 0;
  std::string why;
};

class Notifier final : public approval::Listener {
 public:
  using FailureSink = std::function<void(const Failure&)>;
  // `on_failure` is called on the worker thread (or on the notifying thread
  // when the queue is full).
  Notifier(std::vector<Target> targets, Options options, FailureSink on_failure, approval::Clock clock = Time::Now);
  ~Notifier() override;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the notice for every receiver that takes its event; returns at
  // once.
  void Notify(const approval::Notice& n) override;
  // The same for a body made already (by Outbox, in another process).
  void Send(std::string_view event, std::string_view subject, const std::string& body);
  // Delivers what is due within `grace`, gives up the rest and ends the
  // worker. Later notices are given up at once.
  void Stop(std::chrono::milliseconds grace);
  // Deliveries given up so far.
  std::uint64_t Failures() const;

 private:
  struct Job {
    std::size_t target = 0;
    std::string event, subject, body;
    int attempt = 0;
    std::chrono::steady_clock::time_point due;
  };
  void run();
  // One try; empty when delivered, else why not.
  std::string deliver(const Job& job) const;
  void fail(const Job& job, std::string why);

  std::vector<Target> targets_;
  Options options_;
  FailureSink on_failure_;
  approval::Clock clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_;
  std::uint64_t failures_ = 0;
  std::thread worker_;
};

// What a process that sends nothing itself (an admin command) is told: each
// notice's body, made now, is left in the store for a running server to
// take (TakeOutgoing) and send. Writing is a transaction of its own after
// the decision's; a notice that cannot be left is logged and dropped, as
// webhooks tell people and the audit trail is the record.
class Outbox final : public approval::Listener {
 public:
  // `pages` as Options::pages.
  explicit Outbox(store::Store& store, std::string pages = {}, approval::Clock clock = Time::Now)
      : store_(store), pages_(std::move(pages)), clock_(std::move(clock)) {}
  void Notify(const approval::Notice& n) override;

 private:
  store::Store& store_;
  std::string pages_;
  approval::Clock clock_;
};

// Sends what other processes left in the store, up to `limit`; how many.
Result<std::size_t> SendOutgoing(store::Store& store, Notifier& notifier, std::size_t limit = 100);

// The JSON body for a notice: "text" (a line for chat tools, with & < >
// escaped as they expect, mentions and links in outside texts made inert,
// and the request named by a prefix of its ID), "event", "at", and
// "request" and/or "device" with their details as they are. A device's
// verification code is never in it: the code must come from the user, not
// from a channel.
// With `pages` (Options::pages) the text ends in a link to the pages: the
// request list for a request (never its full ID), the devices page for a
// device.
std::string Body(const approval::Notice& n, const Time& at, std::string_view pages = {});
// The X-Zel-Signature value for a body sent at Unix time `t`.
std::string SignatureHeader(std::string_view secret, std::int64_t t, std::string_view body);
// "scheme://host[:port]" of an address: what logs and the audit trail show
// of a receiver (its path may hold a token).
std::string Receiver(std::string_view url);

}  // namespace zel::server::notify
