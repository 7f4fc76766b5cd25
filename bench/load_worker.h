#pragma once
// One thread of the open-loop load: certificate requests that arrive on
// their own Poisson schedule (a ramp of rates fixed in advance), each
// followed by polls on the client's schedule until it is decided. Every
// exchange's latency runs from its planned send time, so a slow answer
// never delays the next arrival; the lag between planned and actual send is
// the generator's own and is reported apart.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "protocol/signature.h"

namespace zel::bench {

using Clock = std::chrono::steady_clock;

struct LoadDevice {
  crypto::Ed25519KeyPair key;
  std::string id;
};

// Step k offers rates[k] new requests per second (all threads together)
// during [start + k * step, start + (k + 1) * step).
struct Ramp {
  Clock::time_point start;
  Clock::duration step;
  std::vector<double> rates;
};

// What one step's requests met, merged over the threads.
struct StepStats {
  std::vector<double> request_ms, poll_ms;  // from planned send to answer
  std::vector<double> lag_ms;               // planned send to actual send
  long sessions = 0, finished = 0, approved = 0, denied = 0, other = 0;
  long verified = 0;
  std::map<std::string, long> errors;
  long ErrorCount() const;
  void Merge(const StepStats& o);
};

struct WorkerOptions {
  std::vector<sockaddr_in> instances;
  // The hosts requests name in turn (one needs people, one a rule approves).
  std::vector<std::string> hosts;
  int threads = 1;        // how many workers share the ramp's rates
  int verify_every = 10;  // every Nth signed answer is checked
  std::chrono::milliseconds timeout{10000};
};

// Called, from the worker's thread, with a request that waits for people.
using DecideFn = std::function<void(const std::string& request_id)>;

class Worker {
 public:
  Worker(const WorkerOptions& o, const Ramp& ramp, const std::vector<LoadDevice>& devices,
         const protocol::VerifierPubKey& verifier, DecideFn decide, unsigned seed);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The loop; returns once Finish was called and no exchange is in flight,
  // or the drain deadline passed.
  void Run();
  // No new arrivals or polls from now on; the exchanges in flight may end
  // until `deadline`.
  void Finish(Clock::time_point deadline);
  // A copy of step k's figures; exchanges still in flight count with the
  // time they have waited so far.
  StepStats Snapshot(std::size_t k);
  // Answers received so far (any step), for per-window rates.
  long Answers() const { return answers_.load(std::memory_order_relaxed); }

 private:
  struct Conn;
  struct Session;
  struct Impl;
  Impl* impl_;
  std::atomic<long> answers_{0};
};

}  // namespace zel::bench
