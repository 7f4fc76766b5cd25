/*
 * Tells the people who can decide a request about it by web push. Notify queues one job without a
 * subscription; the worker thread turns it into one job per subscription of the deciders (fanOut),
 * and deliver sends each of those and hands back the ones to try again. Both kinds of job share
 * one queue under mu_ and are picked by due time, so store reads and sending happen on the worker
 * and not in Notify. Stop sets a deadline and joins the worker.
 */
#include "server/notify/push_notices.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "json/writer.h"
#include "server/push/subscription.h"

namespace zel::server::notify {
namespace {

// A notification shows a line or two; longer reasons are cut (at a
// character's start).
std::string Short(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // max counts bytes. The text is longer than max here, so s[end] exists; with max 200 and a
  // three-byte character at 199 to 201, end steps back from 200 to 199 and the whole character is
  // left out.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

std::string Origin(std::string_view endpoint) {
  auto o = push::EndpointOrigin(endpoint);
  return o ? *o : std::string("?");
}

}  // namespace

std::string PushPayload(const store::Request& r, std::string_view requester, bool escalated, std::string_view pages) {
  std::string title =
      "zel: " + Short(requester, 64) + " wants " + Short(r.target_user, 64) + "@" + Short(r.target_host, 128);
  if (escalated) title += " (escalated)";
  std::string body = r.reason.empty() ? "rule " + r.rule : Short(r.reason, 200);
  json::Object o{{"title", std::move(title)},
                 {"body", std::move(body)},
                 {"url", std::string(pages) + "/ui/requests/" + r.id},
                 {"tag", r.id}};
  auto text = json::Write(o);
  return text ? *text : "{}";
}

PushNotifier::PushNotifier(approval::Service& service, store::Store& store, push::Sender sender, PushOptions options)
    : service_(service), store_(store), sender_(std::move(sender)), options_(std::move(options)), worker_([this] {
        run();
      }) {}

PushNotifier::~PushNotifier() { Stop(std::chrono::milliseconds(0)); }

void PushNotifier::Notify(const approval::Notice& n) {
  const bool escalated = n.event == approval::kNoticeRequestEscalated;
  if (n.event != approval::kNoticeRequestCreated && !escalated) return;
  // No subscription is set, which marks the job for fanOut.
  Job job;
  job.request_id = n.request.id;
  job.escalated = escalated;
  job.due = std::chrono::steady_clock::now();
  if (!queue(std::move(job)))
    log::Printf("push: notices for %s dropped: too many waiting", approval::RequestIDPrefix(n.request.id).c_str());
}

// Takes mu_ itself, so callers must not hold it; on false the job is gone and the caller logs
// that.
bool PushNotifier::queue(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || jobs_.size() >= options_.queue_limit) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void PushNotifier::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    // The first call sets the deadline; a later one, such as the destructor's, cannot move it.
    if (!stopping_) {
      stopping_ = true;
      stop_by_ = std::chrono::steady_clock::now() + grace;
    }
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PushNotifier::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && (jobs_.empty() || now >= stop_by_)) break;
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A retry is appended with a later due time, so the deque is not in due order and has to be
    // searched.
    auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
    if (next->due > now) {
      // The earliest job comes due only after the deadline, so waiting for it would just delay the
      // exit.
      if (stopping_ && next->due > stop_by_) break;
      cv_.wait_until(lock, stopping_ ? std::min(next->due, stop_by_) : next->due);
      continue;
    }
    // The job is taken out before unlocking, as a push from another thread would invalidate the
    // iterator. The lock is then dropped because fanOut and the retry below call queue, which
    // takes it, and sending may be slow.
    Job job = std::move(*next);
    jobs_.erase(next);
    lock.unlock();
    if (!job.to) {
      fanOut(job);
    } else if (auto again = deliver(std::move(job))) {
      if (!queue(std::move(*again))) log::Printf("push: a retry was dropped: too many waiting");
    }
    lock.lock();
  }
  jobs_.clear();
}

void PushNotifier::fanOut(const Job& job) {
  const std::string shown = approval::RequestIDPrefix(job.request_id);
  // As the request stands now: one decided or withdrawn meanwhile is
  // nobody's to decide.
  auto r = service_.GetRequest(job.request_id);
  if (!r) {
    log::Printf("push: read request %s: %s", shown.c_str(), r.error().Text().c_str());
    return;
  }
  auto deciders = service_.Deciders(*r);
  if (!deciders) {
    log::Printf("push: who decides %s: %s", shown.c_str(), deciders.error().Text().c_str());
    return;
  }
  if (deciders->empty()) return;
  std::string requester;
  std::vector<store::PushSubscription> to;
  auto read = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto dev, tx.GetDevice(r->device_id));
    // The owner is named if the device has one, else the device; a device no longer found leaves
    // it empty.
    if (dev) requester = dev->owner.empty() ? dev->name : dev->owner;
    for (const std::string& name : *deciders) {
      ZEL_TRY_ASSIGN(auto subs, tx.ListPushSubscriptions(name));
      to.insert(to.end(), std::make_move_iterator(subs.begin()), std::make_move_iterator(subs.end()));
    }
    return {};
  });
  if (!read) {
    log::Printf("push: subscriptions for %s: %s", shown.c_str(), read.error().Text().c_str());
    return;
  }
  const std::string payload = PushPayload(*r, requester, job.escalated, options_.pages);
  // A job for each subscription, so a retry repeats only the send that failed.
  for (store::PushSubscription& s : to) {
    Job one;
    one.request_id = job.request_id;
    one.to = std::move(s);
    one.payload = payload;
    one.due = std::chrono::steady_clock::now();
    if (!queue(std::move(one))) log::Printf("push: a notice for %s was dropped: too many waiting", shown.c_str());
  }
}

std::optional<PushNotifier::Job> PushNotifier::deliver(Job job) {
  const store::PushSubscription& s = *job.to;
  const std::string origin = Origin(s.endpoint);
  push::Subscription to{s.endpoint, s.p256dh, {}};
  // The copy below fills a fixed-size array, so a stored secret of another length must stop here.
  if (s.auth.size() != to.auth.size()) {
    log::Printf("push: subscription at %s of %s has a bad auth secret", origin.c_str(), s.approver.c_str());
    return std::nullopt;
  }
  std::copy(s.auth.begin(), s.auth.end(), to.auth.begin());
  ++job.attempt;
  auto outcome = sender_.Send(to, {job.payload, options_.ttl, push::Urgency::kHigh});
  // An error here ends the job; only kRetryLater leads to another try.
  if (!outcome) {
    log::Printf("push: to %s for %s: %s", origin.c_str(), s.approver.c_str(), outcome.error().Text().c_str());
    return std::nullopt;
  }
  switch (outcome->delivery) {
    case push::Delivery::kDelivered:
      if (auto ok = store_.Write([&](store::Tx& tx) { return tx.TouchPushSubscription(s.id, Time::Now()); }); !ok)
        log::Printf("push: note delivery: %s", ok.error().Text().c_str());
      return std::nullopt;
    case push::Delivery::kGone: {
      auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
        ZEL_TRY_ASSIGN([[maybe_unused]] bool removed, tx.DeletePushSubscription(s.id));
        return {};
      });
      log::Printf("push: %s says a subscription of %s is gone (%d): %s", origin.c_str(), s.approver.c_str(),
                  outcome->status, ok ? "removed" : ok.error().Text().c_str());
      return std::nullopt;
    }
    case push::Delivery::kRetryLater: {
      if (job.attempt >= options_.attempts) {
        log::Printf("push: to %s for %s given up after %d tries: %s", origin.c_str(), s.approver.c_str(), job.attempt,
                    outcome->why.c_str());
        return std::nullopt;
      }
      // Doubled for each try after the first and capped: with a first pause of 1 s and a cap of 60
      // s, tries 1, 2 and 3 are followed by 1, 2 and 4 s, and try 7 by 60 rather than 64.
      auto pause = options_.first_pause;
      for (int i = 1; i < job.attempt && pause < options_.max_pause; ++i) pause *= 2;
      pause = std::min(pause, options_.max_pause);
      // A pause named by the push service replaces the computed one.
      if (outcome->retry_after) pause = std::chrono::duration_cast<std::chrono::milliseconds>(*outcome->retry_after);
      job.due = std::chrono::steady_clock::now() + pause;
      return job;
    }
    case push::Delivery::kRefused:
      log::Printf("push: %s refused a notice for %s: %s", origin.c_str(), s.approver.c_str(), outcome->why.c_str());
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zel::server::notify
