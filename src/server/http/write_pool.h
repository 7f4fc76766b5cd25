#pragma once
// The threads that run the requests which write, apart from the HTTP
// workers, so that a slow write never holds a worker that reads are queued
// on. At most `queue` jobs wait; a caller first reserves a place (refused
// when none is left, so that it can answer "busy" at once), then hands its
// job over. Stop runs what is queued and joins the threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zel::server::http {

class WritePool {
 public:
  WritePool(int threads, std::size_t queue);
  ~WritePool();
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;

  // A place for one job: false when every thread is busy and `queue` jobs
  // already wait, or once stopped.
  bool Reserve();
  // Runs `job` on a pool thread, gives its place back, then runs `after`
  // (which hands the answer on: the place is free by the time it is seen).
  // Only after a successful Reserve.
  void Run(std::function<void()> job, std::function<void()> after = {});
  void Stop();

 private:
  void Work();

  const std::size_t limit_;  // jobs running or waiting
  std::mutex mu_;
  std::condition_variable ready_;
  struct Job {
    std::function<void()> work, after;
  };
  std::deque<Job> jobs_;
  std::size_t taken_ = 0;  // places reserved and not yet done
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zel::server::http
