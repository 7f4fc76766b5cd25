#include "server/accounts/password_pool.h"

#include <algorithm>

namespace zel::server::accounts {

struct PasswordPool::Job {
  std::function<bool()> check;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  bool answer = false;
};

PasswordPool::PasswordPool(Options options) : options_(options) {
  const int n = std::max(1, options_.workers);
  threads_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
}

PasswordPool::~PasswordPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Result<bool> PasswordPool::Run(std::function<bool()> check) {
  auto job = std::make_shared<Job>();
  job->check = std::move(check);
  {
    std::lock_guard lock(mu_);
    // Idle workers take a job at once; beyond them only `queue` may wait.
    const int idle = static_cast<int>(threads_.size()) - running_;
    const int places = std::max(0, options_.queue) + std::max(0, idle);
    if (stopping_ || static_cast<int>(jobs_.size()) >= places) {
      return Fail(Error::New("every password check is taken").Matching(ErrHashingBusy));
    }
    jobs_.push_back(job);
  }
  wake_.notify_one();
  std::unique_lock lock(job->mu);
  if (!job->done_cv.wait_for(lock, options_.deadline, [&] { return job->done; })) {
    return Fail(Error::New("the password check took too long").Matching(ErrHashingBusy));
  }
  return job->answer;
}

void PasswordPool::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left that was taken
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    const bool answer = job->check();
    // The check's captures (a copy of the password) go before anyone can
    // see it is done.
    job->check = nullptr;
    {
      // Free before the answer is out: its caller may ask again at once.
      std::lock_guard lock(mu_);
      --running_;
    }
    {
      std::lock_guard lock(job->mu);
      job->done = true;
      job->answer = answer;
    }
    job->done_cv.notify_all();
  }
}

}  // namespace zel::server::accounts
