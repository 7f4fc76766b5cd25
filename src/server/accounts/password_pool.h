#pragma once
// Password checks on a few threads of their own. One check costs about a
// tenth of a second of a core and 64 MiB; run on the HTTP workers, a flood
// of log-ins held them all and every other answer waited. Here at most
// `workers` checks run at once and `queue` more wait for one; a check past
// that is refused at once (ErrHashingBusy), and a caller waits for its own
// answer at most `deadline`.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zel::server::accounts {

// The check was not made: every worker and queue place was taken, or the
// answer did not come in time. Nothing was learnt about the password.
inline constexpr Code ErrHashingBusy{"too many log-ins are being checked"};

class PasswordPool {
 public:
  struct Options {
    // From the configuration, which holds the defaults.
    int workers = 0;
    int queue = 0;
    std::chrono::milliseconds deadline{};
  };
  explicit PasswordPool(Options options);
  // Makes the checks already taken, then joins the workers.
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs `check` on a worker and returns its answer, or ErrHashingBusy. A
  // check whose caller stopped waiting still runs (it owns what it reads)
  // and its answer is dropped.
  Result<bool> Run(std::function<bool()> check);

 private:
  struct Job;
  void work();

  Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;  // taken, not started
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zel::server::accounts
