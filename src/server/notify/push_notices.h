#pragma once
// Push notices to approvers' browsers: for each request created or
// escalated, every browser subscription of every approver who may decide
// it (approval::Service::Deciders) is sent a short encrypted message that
// opens the request's page. Sending runs on a worker thread of its own from
// a bounded queue, like the webhooks, so the request path never waits; a
// subscription its push service calls gone is deleted, and one asked to
// wait (Retry-After) is tried again a few times, then given up.
//
// The message holds the requester, the login and host asked for, the
// reason (or the rule) and the page's address: nothing secret.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/approval/approval.h"
#include "server/push/sender.h"
#include "server/store/store.h"

namespace zel::server::notify {

struct PushOptions {
  // The pages' public address ([web] public_url); empty: the link is a
  // path, which the browser's worker takes relative to the pages.
  std::string pages;
  std::chrono::seconds ttl{600};
  std::size_t queue_limit = 1000;               // messages waiting; beyond it, new ones are dropped (logged)
  int attempts = 4;                             // tries of one message
  std::chrono::milliseconds first_pause{1000};  // without Retry-After; doubled for each further try
  std::chrono::milliseconds max_pause{60000};
};

class PushNotifier final : public approval::Listener {
 public:
  // The service and store outlive the notifier.
  PushNotifier(approval::Service& service, store::Store& store, push::Sender sender, PushOptions options);
  ~PushNotifier() override;
  PushNotifier(const PushNotifier&) = delete;
  PushNotifier& operator=(const PushNotifier&) = delete;

  // Queues a created or escalated request; returns at once.
  void Notify(const approval::Notice& n) override;
  // Sends what is due within `grace`, drops the rest and ends the worker.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct Job {
    std::string request_id;  // a notice to fan out, when `to` is empty
    bool escalated = false;
    std::optional<store::PushSubscription> to;
    std::string payload;
    int attempt = 0;
    std::chrono::steady_clock::time_point due;
  };
  void run();
  void fanOut(const Job& job);
  // One try; the job again when it is to be retried.
  std::optional<Job> deliver(Job job);
  bool queue(Job job);

  approval::Service& service_;
  store::Store& store_;
  push::Sender sender_;
  PushOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_by_;
  std::thread worker_;
};

// The message for request `r` from `requester`: JSON with "title", "body"
// (the reason, else the rule) and "url" (its page under `pages`).
std::string PushPayload(const store::Request& r, std::string_view requester, bool escalated, std::string_view pages);

}  // namespace zel::server::notify
