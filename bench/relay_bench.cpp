// The recorded ssh launch as the user feels it: zel-launch-driver runs
// spawnSSH inside a pseudo-terminal that stands for the user's terminal, and
// this binary, installed as "ssh" first on PATH, plays the remote side.
//
//   Throughput: the child writes 1 GiB of coloured terminal text; the same
//     child writing straight to the terminal is the baseline, and script(1)
//     running it the peer.
//   Keystroke latency: one byte in, echoed back by the child; through the
//     relay, through script(1) and straight, p50 and p99.
//   Peak memory of the launching process during the 1 GiB session.
//   Launch time: spawnSSH entry to the child's main(), and a bare spawn of
//     the same child for comparison.
//
// ZEL_BENCH_BYTES overrides the 1 GiB; ZEL_LAUNCH_DRIVER the driver's path.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

size_t benchBytes() {
  const char* b = std::getenv("ZEL_BENCH_BYTES");
  return b != nullptr ? static_cast<size_t>(std::atoll(b)) : size_t{1} << 30;
}

// ---- the remote side, run as "ssh" ----

void rawStdin() {
  termios t{};
  if (::tcgetattr(0, &t) == 0) {  // as ssh -tt does with its terminal
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int childMain() {
  std::string role = std::getenv("ZEL_BENCH_CHILD") != nullptr ? std::getenv("ZEL_BENCH_CHILD") : "";
  if (role == "stamp") {
    long long now = nowNs();
    const char* t0 = std::getenv("ZEL_LAUNCH_T0");
    const char* out = std::getenv("ZEL_BENCH_OUT");
    if (t0 == nullptr || out == nullptr) return 2;
    std::ofstream(out) << (now - std::atoll(t0)) << "\n";
    return 0;
  }
  rawStdin();
  if (role == "flood") {
    // Coloured lines, like a build log or ls --color.
    std::string block;
    const std::string text = "src/session/launch_relay.cpp: compiled in 0.42s with 0 warnings, 0 errors ok";
    while (block.size() < 64 * 1024 - 128) {
      block += "\x1b[32m" + text + "\x1b[0m\r\n";
    }
    size_t left = benchBytes();
    while (left > 0) {
      size_t n = std::min(left, block.size());
      if (!writeAll(1, block.data(), n)) return 1;
      left -= n;
    }
    return 0;
  }
  if (role == "echo") {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      if (std::memchr(buf, 4, static_cast<size_t>(n)) != nullptr) return 0;
      if (!writeAll(1, buf, static_cast<size_t>(n))) return 1;
    }
  }
  return 2;
}

// ---- the harness: a terminal for the program under test ----

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string driverPath() {
  if (const char* d = std::getenv("ZEL_LAUNCH_DRIVER")) return d;
  auto build = std::filesystem::path(selfPath()).parent_path().parent_path();
  return (build / "tools" / "zel-launch-driver").string();
}

struct Scratch {
  std::string root;
  Scratch() {
    // In TMPDIR when set, so that the cast file's file system can be chosen.
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zel-relay-bench-XXXXXX";
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_symlink(selfPath(), root + "/bin/ssh");
  }
  ~Scratch() { std::filesystem::remove_all(root); }
  std::string Path() const { return root + "/bin:" + std::string(std::getenv("PATH")); }
};

struct OnPty {
  pid_t pid = -1;
  int master = -1;
};

// Starts argv with a new pseudo-terminal as its controlling terminal and
// standard streams (80x24, the terminal's default mode), with extra env.
OnPty startOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  OnPty p;
  p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(p.master);
  ::unlockpt(p.master);
  char name[128];
  ::ptsname_r(p.master, name, sizeof name);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ::ioctl(p.master, TIOCSWINSZ, &ws);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& kv : env) {
    std::string key = kv.substr(0, kv.find('='));
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(key + "="); });
    envs.push_back(kv);
  }
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    ::setsid();
    int s = ::open(name, O_RDWR);
    ::dup2(s, 0);
    ::dup2(s, 1);
    ::dup2(s, 2);
    if (s > 2) ::close(s);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return p;
}

long vmHWMKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct FloodResult {
  double seconds = 0;
  size_t bytes = 0;
  long hwm_kib = -1;       // peak resident set of the launching process
  long maxrss_kib = -1;    // wait4: the launcher and its reaped child, whichever is larger
  double cpu_seconds = 0;  // user + system of the process and its reaped children
  int status = 0;
};

FloodResult drain(const OnPty& p, long long start) {
  FloodResult r;
  std::vector<char> buf(64 * 1024);
  long long next_sample = 0;
  for (;;) {
    ssize_t n = ::read(p.master, buf.data(), buf.size());
    if (n > 0) {
      r.bytes += static_cast<size_t>(n);
      if (r.bytes >= static_cast<size_t>(next_sample)) {
        long h = vmHWMKiB(p.pid);
        if (h > r.hwm_kib) r.hwm_kib = h;
        next_sample = static_cast<long long>(r.bytes) + (16 << 20);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: every holder of the slave has gone
  }
  r.seconds = static_cast<double>(nowNs() - start) / 1e9;
  rusage ru{};
  ::wait4(p.pid, &r.status, 0, &ru);
  r.maxrss_kib = ru.ru_maxrss;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  r.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  ::close(p.master);
  return r;
}

enum class Via { kDirect, kRelay, kScript };

// The child (in `role`) straight on the terminal, through zel's relay, or
// through script(1), which does the same pty relay and also writes every
// byte to a file.
OnPty startVia(const Scratch& s, Via via, const std::string& role) {
  switch (via) {
    case Via::kRelay:
      return startOnPty(
          {driverPath(), "--session-id", role, "alice", "db1"},
          {"PATH=" + s.Path(), "HOME=" + s.root + "/home", "TMPDIR=" + s.root + "/tmp", "ZEL_BENCH_CHILD=" + role});
    case Via::kScript:
      return startOnPty({"/usr/bin/script", "-q", "-c", s.root + "/bin/ssh", s.root + "/typescript"},
                        {"ZEL_BENCH_CHILD=" + role});
    case Via::kDirect:
      break;
  }
  return startOnPty({s.root + "/bin/ssh"}, {"ZEL_BENCH_CHILD=" + role});
}

bool haveScript() { return ::access("/usr/bin/script", X_OK) == 0; }

FloodResult flood(const Scratch& s, Via via) {
  long long start = nowNs();
  FloodResult r = drain(startVia(s, via, "flood"), start);
  std::filesystem::remove_all(s.root + "/home/.zel");
  std::filesystem::remove(s.root + "/typescript");
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of (straight, relayed, through script(1)), so that all meet the
// same load; the ratios are taken per round.
void BM_Throughput(benchmark::State& state) {
  Scratch s;
  std::vector<double> direct, relay, script, ratio, vs_script, direct_cpu, relay_cpu, script_cpu;
  long hwm = 0, maxrss = 0;
  size_t bytes = 0;
  auto mib_s = [](const FloodResult& f) { return static_cast<double>(f.bytes) / f.seconds / (1 << 20); };
  for (auto _ : state) {
    FloodResult d = flood(s, Via::kDirect);
    FloodResult r = flood(s, Via::kRelay);
    // The relayed run also shows the recording notice (one line).
    if (d.status != 0 || r.status != 0 || d.bytes != benchBytes() || r.bytes < benchBytes() ||
        r.bytes > benchBytes() + 512) {
      state.SkipWithError("a session failed or lost output");
      return;
    }
    bytes += r.bytes;
    direct.push_back(mib_s(d));
    relay.push_back(mib_s(r));
    ratio.push_back(mib_s(r) / mib_s(d));
    direct_cpu.push_back(d.cpu_seconds);
    relay_cpu.push_back(r.cpu_seconds);
    hwm = std::max(hwm, r.hwm_kib);
    maxrss = std::max(maxrss, r.maxrss_kib);
    if (haveScript()) {
      FloodResult sc = flood(s, Via::kScript);
      script.push_back(mib_s(sc));
      vs_script.push_back(r.seconds / sc.seconds);
      script_cpu.push_back(sc.cpu_seconds);
    }
    state.SetIterationTime(r.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["direct_MiB_s"] = median(direct);
  state.counters["relay_MiB_s"] = median(relay);
  state.counters["relay_vs_direct"] = median(ratio);
  state.counters["direct_child_cpu_s"] = median(direct_cpu);
  state.counters["relay_launcher_child_cpu_s"] = median(relay_cpu);
  state.counters["launcher_peak_MiB"] = static_cast<double>(hwm) / 1024;
  state.counters["maxrss_MiB"] = static_cast<double>(maxrss) / 1024;
  if (!script.empty()) {
    state.counters["script_MiB_s"] = median(script);
    state.counters["script_child_cpu_s"] = median(script_cpu);
    state.counters["relay_time_vs_script"] = median(vs_script);
  }
}

// One byte to the child and its echo back: the round trip in ns, or -1.
long long roundTrip(int master, int timeout_ms) {
  char c = 'x';
  long long t0 = nowNs();
  if (::write(master, &c, 1) != 1) return -1;
  pollfd pf{master, POLLIN, 0};
  if (::poll(&pf, 1, timeout_ms) != 1) return -1;
  char in[64];
  if (::read(master, in, sizeof in) <= 0) return -1;
  return nowNs() - t0;
}

void endEcho(const OnPty& p) {
  char eot = 4;
  (void)::write(p.master, &eot, 1);
  char junk[4096];
  while (::read(p.master, junk, sizeof junk) > 0) {
  }
  ::waitpid(p.pid, nullptr, 0);
  ::close(p.master);
}

// Round trips straight, through the relay and through script(1), taken in
// turn so that all three meet the same load.
void BM_Latency(benchmark::State& state) {
  Scratch s;
  const bool have_script = haveScript();
  std::vector<std::pair<std::string, OnPty>> ways = {{"direct", startVia(s, Via::kDirect, "echo")},
                                                     {"relay", startVia(s, Via::kRelay, "echo")}};
  if (have_script) ways.emplace_back("script", startVia(s, Via::kScript, "echo"));
  for (auto& [name, p] : ways) {
    // Wait until the child echoes (the relay and raw mode are then in
    // place), and drain the recording notice.
    for (int i = 0; i < 100; ++i) {
      char junk[4096];
      pollfd pf{p.master, POLLIN, 0};
      while (::poll(&pf, 1, 20) == 1 && ::read(p.master, junk, sizeof junk) > 0) {
      }
      roundTrip(p.master, 200);
    }
  }
  std::vector<std::vector<long long>> rtt(ways.size());
  for (auto _ : state) {
    long long total = 0;
    for (int i = 0; i < 5000; ++i) {
      for (size_t w = 0; w < ways.size(); ++w) {
        long long t = roundTrip(ways[w].second.master, 1000);
        if (t < 0) {
          state.SkipWithError(("no echo " + ways[w].first).c_str());
          break;
        }
        rtt[w].push_back(t);
        total += t;
      }
    }
    state.SetIterationTime(static_cast<double>(total) / 1e9);
  }
  for (auto& [name, p] : ways) endEcho(p);
  std::vector<double> p99(ways.size());
  for (size_t w = 0; w < ways.size(); ++w) {
    auto& v = rtt[w];
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    const std::string& name = ways[w].first;
    p99[w] = static_cast<double>(v[v.size() * 99 / 100]) / 1e3;
    state.counters[name + "_p50_us"] = static_cast<double>(v[v.size() / 2]) / 1e3;
    state.counters[name + "_p99_us"] = p99[w];
  }
  if (have_script) state.counters["relay_vs_script_p99"] = p99[1] / p99[2];
}

// One stamp run: the child's main() reports how long after ZEL_LAUNCH_T0 it
// started. Through the launch, T0 is taken right before spawnSSH; bare, right
// before this process starts the same child itself.
double stampMicros(const Scratch& s, bool launch) {
  std::string out = s.root + "/stamp";
  OnPty p;
  if (launch) {
    p = startOnPty({driverPath(), "--session-id", "stamp", "alice", "db1"},
                   {"PATH=" + s.Path(), "HOME=" + s.root + "/home", "TMPDIR=" + s.root + "/tmp",
                    "ZEL_BENCH_CHILD=stamp", "ZEL_BENCH_OUT=" + out});
  } else {
    std::string t0 = "ZEL_LAUNCH_T0=" + std::to_string(nowNs());
    p = startOnPty({s.root + "/bin/ssh"}, {"ZEL_BENCH_CHILD=stamp", "ZEL_BENCH_OUT=" + out, t0});
  }
  char junk[4096];
  while (::read(p.master, junk, sizeof junk) > 0) {
  }
  ::waitpid(p.pid, nullptr, 0);
  ::close(p.master);
  long long ns = 0;
  std::ifstream(out) >> ns;
  return static_cast<double>(ns) / 1e3;
}

// Pairs of runs, bare and through spawnSSH, interleaved so that both meet the
// same load; the median of the pairwise differences is the launch's own cost.
void BM_LaunchToExec(benchmark::State& state) {
  Scratch s;
  std::vector<double> bare, launch, diff;
  for (auto _ : state) {
    double b = stampMicros(s, false);
    double l = stampMicros(s, true);
    bare.push_back(b);
    launch.push_back(l);
    diff.push_back(l - b);
    state.SetIterationTime(l / 1e6);
  }
  state.counters["spawnSSH_to_main_p50_us"] = median(launch);
  state.counters["bare_spawn_to_main_p50_us"] = median(bare);
  state.counters["launch_overhead_p50_us"] = median(diff);
}

BENCHMARK(BM_Throughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToExec)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::path(argv[0]).filename() == "ssh") return childMain();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
