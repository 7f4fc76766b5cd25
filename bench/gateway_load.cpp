// An open-loop ramp on running zel-gateway instances: certificate requests
// arrive at a rate that grows step by step, whatever the answers, each
// followed by its polls; half name a host a rule approves at once, the rest
// are decided by this program's approvers through the state's store (the
// instances learn it from the database). The ramp stops at the first step
// that saw an error or at the second of two steps in a row whose p99 passed
// the bound (or where this program itself fell behind its schedule); the
// last step that passed is the knee. For each step it prints latencies per
// endpoint from the planned send time, the cores the instances and the database used, the log
// bytes per 1,000 answers, and this program's own CPU and scheduling lag
// (planned to actual send), which show whether the generator kept up.
//
// Usage: gateway_load --state DIR --url http://127.0.0.1:PORT [--url ...]
//   [--pid PID ...] [--log FILE ...] [--db-pid PID] [--devices N]
//   [--threads N] [--approvers N] [--start RATE] [--factor F] [--steps N]
//   [--step S] [--grace S] [--bound MS] [--verify-every N] [--timeout S]
//   [--decide-min S] [--decide-max S] [--deny-percent P] [--name NAME]
// --pid: the instances' processes, --db-pid: PostgreSQL's postmaster (its
// children count too), --log: the files the instances log to. The last line
// is the knee as key=value pairs.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "load_worker.h"
#include "proc_cpu.h"
#include "server/cmd/state.h"

namespace {

namespace approval = zel::server::approval;
using zel::bench::Clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gateway_load: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string state, name = "run";
  std::vector<std::string> urls, logs;
  std::vector<int> pids;
  int db_pid = 0, devices = 200, threads = 4, approvers = 2, steps = 8, verify_every = 10, deny_percent = 10;
  double start = 200, factor = 1.5, step = 3, grace = 3, bound_ms = 100, timeout = 10;
  double decide_min = 0.1, decide_max = 1.0;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    std::string v = argv[++i];
    const int n = std::atoi(v.c_str());
    const double d = std::atof(v.c_str());
    if (a == "--state")
      o.state = v;
    else if (a == "--name")
      o.name = v;
    else if (a == "--url")
      o.urls.push_back(v);
    else if (a == "--log")
      o.logs.push_back(v);
    else if (a == "--pid")
      o.pids.push_back(n);
    else if (a == "--db-pid")
      o.db_pid = n;
    else if (a == "--devices")
      o.devices = n;
    else if (a == "--threads")
      o.threads = n;
    else if (a == "--approvers")
      o.approvers = n;
    else if (a == "--steps")
      o.steps = n;
    else if (a == "--verify-every")
      o.verify_every = n;
    else if (a == "--deny-percent")
      o.deny_percent = n;
    else if (a == "--start")
      o.start = d;
    else if (a == "--factor")
      o.factor = d;
    else if (a == "--step")
      o.step = d;
    else if (a == "--grace")
      o.grace = d;
    else if (a == "--bound")
      o.bound_ms = d;
    else if (a == "--timeout")
      o.timeout = d;
    else if (a == "--decide-min")
      o.decide_min = d;
    else if (a == "--decide-max")
      o.decide_max = d;
    else
      Die("unknown option " + a);
  }
  if (o.state.empty() || o.urls.empty()) Die("--state and at least one --url are needed");
  if (o.devices < 1 || o.threads < 1 || o.approvers < 1 || o.steps < 1 || o.start <= 0 || o.factor < 1 || o.step <= 0 ||
      o.grace < 0 || o.decide_max < o.decide_min) {
    Die("bad numbers");
  }
  return o;
}

// "http://127.x.y.z:PORT" only: this is a load generator.
sockaddr_in AddressOf(const std::string& url) {
  if (!url.starts_with("http://127.")) Die("only http://127.x.y.z:PORT addresses: " + url);
  auto colon = url.rfind(':');
  std::string host = url.substr(7, colon - 7);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1)));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("bad address " + url);
  return a;
}

struct Sample {
  Clock::time_point at;
  double gateway = 0, db = 0, self = 0;
  long log_bytes = 0, answers = 0;
};

// ---- the approvers: people deciding the requests that wait for them ----

class Approvers {
 public:
  Approvers(approval::Service& svc, const Options& o) : svc_(svc), o_(o) {
    for (int k = 0; k < o.approvers; ++k) threads_.emplace_back([this] { Run(); });
  }
  ~Approvers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Add(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      std::uniform_real_distribution<double> delay(o_.decide_min, o_.decide_max);
      std::uniform_int_distribution<int> pct(0, 99);
      auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay(rng_)));
      queue_.push({due, id, pct(rng_) < o_.deny_percent});
    }
    cv_.notify_one();
  }
  std::atomic<long> decided{0}, failed{0};

 private:
  struct Decision {
    Clock::time_point due;
    std::string id;
    bool deny;
    bool operator>(const Decision& o) const { return due > o.due; }
  };
  void Run() {
    const approval::Actor actor = approval::Actor::Admin("load");
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (queue_.top().due > Clock::now()) {
        cv_.wait_until(lock, queue_.top().due);
        continue;
      }
      Decision d = queue_.top();
      queue_.pop();
      lock.unlock();
      auto r = d.deny ? svc_.Deny(d.id, "not now", actor.Person(), actor) : svc_.Approve(d.id, actor.Person(), actor);
      if (!r) {
        if (failed++ < 3) std::fprintf(stderr, "gateway_load: decide %s: %s\n", d.id.c_str(), r.error().Text().c_str());
      } else {
        ++decided;
      }
      lock.lock();
    }
  }
  approval::Service& svc_;
  const Options& o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Decision, std::vector<Decision>, std::greater<>> queue_;
  std::mt19937_64 rng_{7};
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Takes the nearest rank without interpolating, and a copy because it sorts. For ten values and p
// = 0.99, 0.99 * 9 + 0.5 = 9.41 gives index 9, the largest. An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<zel::bench::LoadDevice> EnrollDevices(zel::server::cmd::State& state, int n) {
  approval::Service& svc = *state.service;
  const approval::Actor actor = approval::Actor::Admin("load");
  // The devices belong to alice, who asks for her own login; "load" decides.
  if (auto r = state.accounts->AddPerson("alice", {}, actor); !r) Die("add person: " + r.error().Text());
  if (auto r = state.accounts->Add("load", "load-benchmark-password", {}, actor); !r) {
    Die("add approver: " + r.error().Text());
  }
  std::vector<zel::bench::LoadDevice> devices(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto k = zel::crypto::GenerateEd25519();
    if (!k) Die("device key");
    devices[i].key = *k;
    devices[i].id = zel::crypto::Sha256Hex(k->public_key);
    approval::Enrollment e{devices[i].id,
                           zel::Bytes(k->public_key.begin(), k->public_key.end()),
                           "ed25519",
                           "software",
                           "",
                           "load-" + std::to_string(i),
                           "load",
                           "linux",
                           "Linux",
                           {}};
    if (auto r = svc.Enroll(e, "127.0.0.1"); !r) Die("enroll: " + r.error().Text());
    // Someone other than the approver of its requests approves the device.
    if (auto r = svc.ApproveDevice(devices[i].id, approval::Actor::Admin("ops"), "alice"); !r) {
      Die("approve device: " + r.error().Text());
    }
  }
  return devices;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto state = zel::server::cmd::OpenState(o.state);
  if (!state) Die("open state: " + state.error().Text());
  auto signer = zel::server::cmd::LoadSigningKey((*state)->paths);
  if (!signer) Die("signing key: " + signer.error().Text());
  auto verifier = zel::protocol::NewVerifier(signer->KeyType(), signer->PublicKey());
  if (!verifier) Die("verifier: " + verifier.error().Text());
  const auto devices = EnrollDevices(**state, o.devices);

  zel::bench::WorkerOptions wo;
  for (auto& u : o.urls) wo.instances.push_back(AddressOf(u));
  wo.hosts = {"db1", "db2"};  // db2's rule approves at once
  wo.threads = o.threads;
  wo.verify_every = o.verify_every;
  wo.timeout = std::chrono::milliseconds(static_cast<long>(o.timeout * 1000));

  zel::bench::Ramp ramp;
  ramp.step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.step));
  for (int k = 0; k < o.steps; ++k) ramp.rates.push_back(o.start * std::pow(o.factor, k));
  ramp.start = Clock::now() + 300ms;

  Approvers approvers(*(*state)->service, o);
  std::vector<std::unique_ptr<zel::bench::Worker>> workers;
  for (int k = 0; k < o.threads; ++k) {
    workers.push_back(std::make_unique<zel::bench::Worker>(
        wo, ramp, devices, *verifier, [&approvers](const std::string& id) { approvers.Add(id); },
        static_cast<unsigned>(k + 1)));
  }
  auto sample = [&] {
    Sample s;
    s.at = Clock::now();
    for (int p : o.pids) s.gateway += zel::bench::CpuSeconds(p, false);
    s.db = zel::bench::CpuSeconds(o.db_pid, true);
    s.self = zel::bench::SelfCpuSeconds();
    for (auto& f : o.logs) {
      struct stat st {};
      if (::stat(f.c_str(), &st) == 0) s.log_bytes += st.st_size;
    }
    for (auto& w : workers) s.answers += w->Answers();
    return s;
  };

  // The threads wait for their first arrival: started after it, they
  // would show their own start as lag.
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  std::this_thread::sleep_until(ramp.start);
  std::vector<Sample> samples{sample()};
  // The figures of each step's window, taken at its end.
  std::mutex samples_mu;
  std::atomic<bool> stopped{false};
  std::thread sampler([&] {
    for (std::size_t j = 1; j <= ramp.rates.size() && !stopped; ++j) {
      std::this_thread::sleep_until(ramp.start + ramp.step * static_cast<long>(j));
      auto s = sample();
      std::lock_guard lock(samples_mu);
      samples.push_back(s);
    }
  });

  // Step k is judged `grace` after its end, while the next ones run: by
  // then its polls are in, and what is still in flight counts as slow.
  const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.grace));
  std::vector<zel::bench::StepStats> judged;
  std::vector<std::string> verdicts;
  int knee = -1;
  for (std::size_t k = 0; k < ramp.rates.size(); ++k) {
    std::this_thread::sleep_until(ramp.start + ramp.step * static_cast<long>(k + 1) + grace);
    zel::bench::StepStats st;
    for (auto& w : workers) st.Merge(w->Snapshot(k));
    const double p99 = std::max(Percentile(st.request_ms, 0.99), Percentile(st.poll_ms, 0.99));
    std::string verdict = "ok";
    // Latency counts from the planned send: a generator late by a quarter
    // of the bound would charge its own delay to the Gateway.
    if (st.ErrorCount() > 0) {
      verdict = "errors";
    } else if (Percentile(st.lag_ms, 0.99) > o.bound_ms / 4) {
      verdict = "generator lagged";
    } else if (p99 > o.bound_ms) {
      verdict = "p99 over bound";
    }
    judged.push_back(std::move(st));
    verdicts.push_back(verdict);
    // Errors end the ramp at once. A slow step ends it only when the next
    // is slow too: at low rates p99 rests on a few answers, and one pause
    // of a shared machine would pass for the knee.
    if (verdict == "errors") break;
    if (verdict != "ok") {
      if (k > 0 && verdicts[k - 1] != "ok") break;
      continue;
    }
    knee = static_cast<int>(k);
  }
  stopped = true;
  for (auto& w : workers) w->Finish(Clock::now() + 3s);
  for (auto& t : threads) t.join();
  sampler.join();
  while (samples.size() < judged.size() + 1) samples.push_back(sample());

  std::printf("%-5s %8s %9s %8s %8s %8s %8s %7s %6s %6s %6s %7s %7s %9s  %s\n", "step", "offered", "answers/s",
              "req p50", "req p99", "poll p50", "poll p99", "errors", "gw", "db", "gen", "lag p99", "lag max",
              "log B/1k", "verdict");
  for (std::size_t k = 0; k < judged.size(); ++k) {
    const auto& st = judged[k];
    const Sample& a = samples[k];
    const Sample& b = samples[std::min(k + 1, samples.size() - 1)];
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const double answers = static_cast<double>(b.answers - a.answers);
    auto cores = [&](double x, double y) { return wall > 0 ? (y - x) / wall : 0; };
    std::printf(
        "%-5zu %7.0f/s %9.0f %8.2f %8.2f %8.2f %8.2f %7ld %6.2f %6s %6.2f %7.2f %7.2f %9.0f  %s\n", k, ramp.rates[k],
        wall > 0 ? answers / wall : 0, Percentile(st.request_ms, 0.5), Percentile(st.request_ms, 0.99),
        Percentile(st.poll_ms, 0.5), Percentile(st.poll_ms, 0.99), st.ErrorCount(), cores(a.gateway, b.gateway),
        o.db_pid > 0 ? zel::Sprintf("%.2f", cores(a.db, b.db)).c_str() : "in gw", cores(a.self, b.self),
        Percentile(st.lag_ms, 0.99), st.lag_ms.empty() ? 0 : *std::max_element(st.lag_ms.begin(), st.lag_ms.end()),
        answers > 0 ? static_cast<double>(b.log_bytes - a.log_bytes) / answers * 1000 : 0, verdicts[k].c_str());
    for (auto& [why, n] : st.errors) std::printf("      error x%ld: %s\n", n, why.c_str());
  }
  // Involuntary switches: how often the machine took the generator's CPU
  // from it, the usual cause of its lag on a shared machine.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  std::printf(
      "decisions by the approvers: %ld (failed %ld); %d generator threads, %d approvers; generator preempted "
      "%ld times\n",
      approvers.decided.load(), approvers.failed.load(), o.threads, o.approvers, self.ru_nivcsw);
  if (knee < 0) {
    std::printf(
        "knee name=%s rate=- answers=- req_p50=- req_p99=- poll_p50=- poll_p99=- gw=- db=- gen=- lag_p99=- "
        "log=- first_step=%s\n",
        o.name.c_str(), verdicts.empty() ? "-" : verdicts[0].c_str());
    return 0;
  }
  const auto k = static_cast<std::size_t>(knee);
  const auto& st = judged[k];
  const Sample& a = samples[k];
  const Sample& b = samples[k + 1];
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  const double answers = static_cast<double>(b.answers - a.answers);
  std::printf(
      "knee name=%s rate=%.0f answers=%.0f req_p50=%.2f req_p99=%.2f poll_p50=%.2f poll_p99=%.2f gw=%.2f "
      "db=%s gen=%.2f lag_p99=%.2f log=%.0f\n",
      o.name.c_str(), ramp.rates[k], answers / wall, Percentile(st.request_ms, 0.5), Percentile(st.request_ms, 0.99),
      Percentile(st.poll_ms, 0.5), Percentile(st.poll_ms, 0.99), (b.gateway - a.gateway) / wall,
      o.db_pid > 0 ? zel::Sprintf("%.2f", (b.db - a.db) / wall).c_str() : "in-gw", (b.self - a.self) / wall,
      Percentile(st.lag_ms, 0.99), answers > 0 ? static_cast<double>(b.log_bytes - a.log_bytes) / answers * 1000 : 0);
  return 0;
}
