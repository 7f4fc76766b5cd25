/*
 * Runs jobs on a fixed set of threads behind a counted limit. Reserve raises taken_, Run queues
 * the job under that place, and a worker lowers taken_ once the job has run. While stopping,
 * workers leave only when taken_ is zero, so a reservation never followed by Run would keep Stop
 * waiting.
 */
#include "server/http/write_pool.h"

#include <algorithm>

namespace zel::server::http {

// 4 threads and a queue of 10 give 14 places; a thread count below 1 becomes 1.
WritePool::WritePool(int threads, std::size_t queue) : limit_(static_cast<std::size_t>(std::max(threads, 1)) + queue) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
}

WritePool::~WritePool() { Stop(); }

bool WritePool::Reserve() {
  std::lock_guard lock(mu_);
  if (stopping_ || taken_ >= limit_) return false;
  ++taken_;
  return true;
}

void WritePool::Run(std::function<void()> job, std::function<void()> after) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(job), std::move(after)});
  }
  ready_.notify_one();
}

void WritePool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      // Stopping, a place reserved is still run: its connection waits on it.
      ready_.wait(lock, [&] { return !jobs_.empty() || (stopping_ && taken_ == 0); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.work();
    {
      std::lock_guard lock(mu_);
      --taken_;
    }
    // Wakes all, since the last place given back while stopping is what lets every idle worker
    // return.
    ready_.notify_all();
    if (job.after) job.after();
  }
}

void WritePool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zel::server::http
