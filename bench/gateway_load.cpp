// Load on running zel-gateway instances, as many zel clients would make it:
// each simulated client asks for a certificate, polls for the answer on the
// client's own schedule (at once, then after pauses of 2 s growing by half),
// closes its connection when the request is decided (a `zel connect` ends),
// and asks again after a while. The decisions come from a thread of this program acting as the
// approvers, through the state's own store (the instances see them through
// the database, as they see an admin command's). Before the load it measures
// the memory each idle keep-alive connection costs every instance.
//
// One event loop on epoll drives every client over raw non-blocking
// sockets: thousands of connections cost this side little, and each client
// runs its own timeline instead of a closed loop's.
//
// Usage: gateway_load --state DIR --url http://127.0.0.1:PORT [--url ...]
//                     [--pid PID ...] [--clients N] [--devices N] [--duration S]
//                     [--idle N] [--think S] [--decide-min S] [--decide-max S]
//                     [--deny-percent P]
// --pid gives the instances' process IDs in --url order, for the memory
// figure. The last line of the output is the figures as key=value pairs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "json/reader.h"
#include "protocol/messages.h"
#include "server/cmd/state.h"

namespace {

namespace approval = zel::server::approval;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The client's poll schedule (src/client/session/poll.cpp): a poll right
// after the request, then pauses of 2 s growing by half while under 10 s.
constexpr auto kFirstPause = 2s;
constexpr auto kPauseCap = 10s;
constexpr auto kRequestTimeout = 30s;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gateway_load: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string state;
  std::vector<std::string> urls;
  std::vector<int> pids;
  int clients = 2000;
  int devices = 300;
  int idle = 1000;
  double duration = 25;
  double think = 20;  // a client asks again 0..think seconds after a decision
  double decide_min = 1, decide_max = 8;
  int deny_percent = 10;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--state") {
      o.state = v;
    } else if (a == "--url") {
      o.urls.push_back(v);
    } else if (a == "--pid") {
      o.pids.push_back(std::atoi(v.c_str()));
    } else if (a == "--clients") {
      o.clients = std::atoi(v.c_str());
    } else if (a == "--devices") {
      o.devices = std::atoi(v.c_str());
    } else if (a == "--idle") {
      o.idle = std::atoi(v.c_str());
    } else if (a == "--duration") {
      o.duration = std::atof(v.c_str());
    } else if (a == "--think") {
      o.think = std::atof(v.c_str());
    } else if (a == "--decide-min") {
      o.decide_min = std::atof(v.c_str());
    } else if (a == "--decide-max") {
      o.decide_max = std::atof(v.c_str());
    } else if (a == "--deny-percent") {
      o.deny_percent = std::atoi(v.c_str());
    } else {
      Die("unknown option " + a);
    }
  }
  if (o.state.empty() || o.urls.empty()) Die("--state and at least one --url are needed");
  if (o.clients < 1 || o.devices < 1 || o.duration <= 0 || o.decide_max < o.decide_min) Die("bad numbers");
  return o;
}

// "http://127.0.0.1:PORT" (loopback only: this is a load generator).
sockaddr_in AddressOf(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.";
  if (!url.starts_with(kPrefix)) Die("only http://127.x.y.z:PORT addresses: " + url);
  auto colon = url.rfind(':');
  std::string host = url.substr(7, colon - 7);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1)));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("bad address " + url);
  return a;
}

int Connect(const sockaddr_in& a, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 answer read from a byte stream.
struct Answer {
  int status = 0;
  std::string body;
  bool close = false;
};

// Takes one whole answer off the front of `in`; false while incomplete.
bool TakeAnswer(std::string& in, Answer& out) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = in.substr(0, end);
  std::size_t length = 0;
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
    length = std::strtoull(head.c_str() + p + 17, nullptr, 10);
  }
  if (in.size() < end + 4 + length) return false;
  out.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  out.close = head.find("\r\nconnection: close") != std::string::npos;
  out.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  return true;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: gateway\r\nX-ZEL-Client: zel-cli/" ZEL_VERSION "\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: gateway\r\nX-ZEL-Client: zel-cli/" ZEL_VERSION
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// ---- the approvers ----

struct Decision {
  Clock::time_point due;
  std::string id;
  bool deny;
  bool operator>(const Decision& o) const { return due > o.due; }
};

class Approvers {
 public:
  explicit Approvers(approval::Service& svc) : svc_(svc), thread_([this] { run(); }) {}
  ~Approvers() { Stop(); }
  // Ends the thread; what it measured may be read after.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Add(Decision d) {
    {
      std::lock_guard lock(mu_);
      queue_.push(std::move(d));
    }
    cv_.notify_all();
  }
  std::atomic<long> approved{0}, denied{0}, failed{0};
  std::vector<double> latency_ms;  // read after Stop

 private:
  void run() {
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
      auto t0 = Clock::now();
      const std::string approver = actor.Person();
      auto r = d.deny ? svc_.Deny(d.id, "not now", approver, actor) : svc_.Approve(d.id, approver, actor);
      latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r) {
        if (failed++ < 5) std::fprintf(stderr, "gateway_load: decide %s: %s\n", d.id.c_str(), r.error().Text().c_str());
      } else {
        ++(d.deny ? denied : approved);
      }
      lock.lock();
    }
  }
  approval::Service& svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Decision, std::vector<Decision>, std::greater<>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// ---- the clients ----

struct Device {
  zel::crypto::Ed25519KeyPair key;
  std::string id;
};

enum class Phase { kWaiting, kRequesting, kPolling };
enum class Kind { kRequest, kPoll };

struct Client {
  int fd = -1;
  int instance = 0;
  int cycle = 0;
  Phase phase = Phase::kWaiting;
  Kind kind = Kind::kRequest;
  std::string out, in, request_id;
  std::size_t sent = 0;
  bool in_flight = false;
  Clock::time_point started;  // of the HTTP request in flight
  Clock::duration pause = kFirstPause;
};

struct Stats {
  std::vector<double> request_ms, poll_ms;
  long requests = 0, polls = 0, approved = 0, denied = 0, expired = 0, other_status = 0;
  std::map<std::string, long> errors;
  long error_count() const {
    long n = 0;
    for (auto& [k, v] : errors) n += v;
    return n;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

class Load {
 public:
  Load(const Options& o, std::vector<Device>& devices, Approvers& approvers)
      : o_(o), devices_(devices), approvers_(approvers), clients_(static_cast<std::size_t>(o.clients)) {
    for (auto& u : o.urls) addrs_.push_back(AddressOf(u));
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
  }
  ~Load() { ::close(ep_); }

  Stats Run() {
    const auto start = Clock::now();
    end_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration));
    // The clients come in over the first think time, as they would in
    // the middle of a working day, not all in one instant.
    std::uniform_real_distribution<double> spread(0, o_.think);
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].instance = static_cast<int>(i % addrs_.size());
      At(start + Seconds(spread(rng_)), i);
    }
    std::vector<epoll_event> events(1024);
    while (Clock::now() < end_) {
      auto now = Clock::now();
      while (!timers_.empty() && timers_.top().first <= now) {
        auto [when, i] = timers_.top();
        timers_.pop();
        Fire(i);
      }
      while (!deadlines_.empty() && deadlines_.top().first <= now) {
        auto [when, i] = deadlines_.top();
        deadlines_.pop();
        const Client& c = clients_[i];
        if (c.in_flight && c.started + kRequestTimeout <= now) Failed(i, "no answer in time");
      }
      auto next = timers_.empty() ? end_ : std::min(end_, timers_.top().first);
      int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), std::max(wait_ms, 0));
      for (int k = 0; k < n; ++k)
        Ready(events[static_cast<std::size_t>(k)].data.u64, events[static_cast<std::size_t>(k)].events);
    }
    for (auto& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
    return std::move(stats_);
  }

 private:
  static Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  void At(Clock::time_point t, std::size_t i) { timers_.emplace(t, i); }

  // A timer ran out: the client's next request.
  void Fire(std::size_t i) {
    Client& c = clients_[i];
    if (c.phase == Phase::kWaiting) {
      // A new `zel connect`: a new connection, to the next instance in turn.
      c.instance = static_cast<int>((i + static_cast<std::size_t>(c.cycle++)) % addrs_.size());
      c.pause = kFirstPause;
      c.fd = Connect(addrs_[static_cast<std::size_t>(c.instance)], true);
      if (c.fd < 0) return Failed(i, "connect");
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      c.phase = Phase::kRequesting;
      Send(i, Kind::kRequest, Post("/v1/cert/request", RequestBody(i)));
    } else if (c.phase == Phase::kPolling) {
      if (c.fd < 0 && !Reconnect(i)) return;
      Send(i, Kind::kPoll, Get("/v1/cert/poll/" + c.request_id));
    }
  }

  std::string RequestBody(std::size_t i) {
    const Device& d = devices_[i % devices_.size()];
    auto eph = zel::crypto::GenerateEd25519();
    if (!eph) Die("ephemeral key");
    zel::protocol::CertRequestMsg m;
    m.PublicKey = zel::Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = "alice";
    m.DeviceKeyID = d.id;
    auto sig = zel::crypto::Ed25519Sign(d.key.private_key, m.PublicKey);
    if (!sig) Die("sign");
    m.Signature = zel::Bytes(sig->begin(), sig->end());
    m.Timestamp = zel::Time::Now();
    return *zel::protocol::EncodeCertRequest(m);
  }

  void Send(std::size_t i, Kind kind, std::string text) {
    Client& c = clients_[i];
    c.kind = kind;
    c.out = std::move(text);
    c.sent = 0;
    c.in_flight = true;
    c.started = Clock::now();
    deadlines_.emplace(c.started + kRequestTimeout, i);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    Flush(i);
  }

  void Flush(std::size_t i) {
    Client& c = clients_[i];
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINPROGRESS) return;
        return Failed(i, std::string("send: ") + std::strerror(errno));
      }
      c.sent += static_cast<std::size_t>(n);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Ready(std::size_t i, std::uint32_t events) {
    Client& c = clients_[i];
    if (c.fd < 0) return;
    if ((events & EPOLLOUT) != 0 && c.sent < c.out.size()) Flush(i);
    if (c.fd < 0 || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      if (!c.in_flight) {
        // An idle connection the server let go: the next poll opens another.
        ::close(c.fd);
        c.fd = -1;
        return;
      }
      if (!c.in.empty()) break;  // the answer came before the close
      return Failed(i, n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
    }
    Answer a;
    if (!TakeAnswer(c.in, a)) return;
    Answered(i, a);
  }

  void Answered(std::size_t i, const Answer& a) {
    Client& c = clients_[i];
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
    c.out.clear();
    c.sent = 0;
    c.in_flight = false;
    (c.kind == Kind::kRequest ? stats_.request_ms : stats_.poll_ms).push_back(ms);
    ++(c.kind == Kind::kRequest ? stats_.requests : stats_.polls);
    if ((c.kind == Kind::kRequest && a.status != 202) || (c.kind == Kind::kPoll && a.status != 200)) {
      return Failed(i, "HTTP " + std::to_string(a.status) + " " + a.body.substr(0, 80));
    }
    auto v = zel::json::Parse(a.body);
    const zel::json::Value* status = v ? v->Find("status") : nullptr;
    const zel::json::Value* id = v ? v->Find("request_id") : nullptr;
    if (status == nullptr || !status->IsString() || id == nullptr || !id->IsString()) {
      return Failed(i, "unreadable answer");
    }
    const std::string& s = status->AsString();
    if (c.kind == Kind::kRequest) {
      c.request_id = id->AsString();
      std::uniform_real_distribution<double> delay(o_.decide_min, o_.decide_max);
      std::uniform_int_distribution<int> pct(0, 99);
      approvers_.Add({Clock::now() + Seconds(delay(rng_)), c.request_id, pct(rng_) < o_.deny_percent});
    }
    if (s == "pending") {
      c.phase = Phase::kPolling;
      if (a.close) {
        ::close(c.fd);
        c.fd = -1;
      }
      if (c.kind == Kind::kRequest) {
        Fire(i);  // the first poll follows the request at once
        return;
      }
      At(Clock::now() + c.pause, i);
      if (c.pause < kPauseCap) c.pause = c.pause * 3 / 2;
      return;
    }
    if (s == "approved") {
      ++stats_.approved;
      if (v->Find("certificate") == nullptr) return Failed(i, "approved without a certificate");
    } else if (s == "denied") {
      ++stats_.denied;
    } else if (s == "expired") {
      ++stats_.expired;
    } else {
      ++stats_.other_status;
    }
    Done(i);
  }

  // The server closed the kept-alive connection between two polls: the
  // next poll goes on a new one, as curl does.
  bool Reconnect(std::size_t i) {
    Client& c = clients_[i];
    c.in.clear();
    c.fd = Connect(addrs_[static_cast<std::size_t>(c.instance)], true);
    if (c.fd < 0) {
      Failed(i, "connect");
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  }

  // The command ends: its connection closes, and the next one comes later.
  void Done(std::size_t i) {
    Client& c = clients_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
    c.sent = 0;
    c.in_flight = false;
    c.phase = Phase::kWaiting;
    std::uniform_real_distribution<double> think(0, o_.think);
    At(Clock::now() + Seconds(think(rng_)), i);
  }

  void Failed(std::size_t i, const std::string& why) {
    if (stats_.errors[why]++ == 0) std::fprintf(stderr, "gateway_load: first error of its kind: %s\n", why.c_str());
    Done(i);
  }

  const Options& o_;
  std::vector<Device>& devices_;
  Approvers& approvers_;
  std::vector<Client> clients_;
  std::vector<sockaddr_in> addrs_;
  int ep_ = -1;
  Clock::time_point end_;
  using Timer = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> deadlines_;
  std::mt19937_64 rng_{42};
  Stats stats_;
};

// ---- memory per idle connection ----

// RSS growth of the instance while `n` kept-alive connections that each
// made one request stay open, in KiB per connection.
double KiBPerConnection(const std::string& url, int pid, int n) {
  const sockaddr_in a = AddressOf(url);
  const long before = RssKiB(pid);
  std::vector<int> fds;
  const std::string req = Get("/v1/health");
  for (int k = 0; k < n; ++k) {
    int fd = Connect(a, false);
    if (fd < 0) Die("connect for the memory figure");
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
    std::string in;
    Answer ans;
    char buf[4096];
    while (!TakeAnswer(in, ans)) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) Die("idle connection " + std::to_string(k) + " was not answered");
      in.append(buf, static_cast<std::size_t>(got));
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long after = RssKiB(pid);
  for (int fd : fds) ::close(fd);
  if (before < 0 || after < 0) Die("cannot read the instance's memory (pid " + std::to_string(pid) + ")");
  return static_cast<double>(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  auto state = zel::server::cmd::OpenState(o.state);
  if (!state) Die("open state: " + state.error().Text());
  approval::Service& svc = *(*state)->service;

  // The devices, enrolled and approved through the store.
  std::vector<Device> devices(static_cast<std::size_t>(o.devices));
  const approval::Actor actor = approval::Actor::Admin("load");
  // The devices belong to alice, who asks for her own login; "load" decides.
  if (auto r = (*state)->accounts->AddPerson("alice", {}, actor); !r) Die("add person: " + r.error().Text());
  if (auto r = (*state)->accounts->Add("load", "load-benchmark-password", {}, actor); !r) {
    Die("add approver: " + r.error().Text());
  }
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

  std::vector<double> kib;
  for (std::size_t k = 0; k < o.pids.size() && k < o.urls.size(); ++k) {
    kib.push_back(KiBPerConnection(o.urls[k], o.pids[k], o.idle));
  }

  Stats s;
  long decided_ok = 0, decide_failed = 0;
  double decide_p99 = 0;
  {
    Approvers approvers(svc);
    Load load(o, devices, approvers);
    s = load.Run();
    approvers.Stop();
    decided_ok = approvers.approved + approvers.denied;
    decide_failed = approvers.failed;
    decide_p99 = Percentile(approvers.latency_ms, 0.99);
  }

  std::vector<double> all = s.request_ms;
  all.insert(all.end(), s.poll_ms.begin(), s.poll_ms.end());
  const double rate = static_cast<double>(s.requests + s.polls) / o.duration;
  std::printf("answers %ld in %.0f s: %.0f/s (requests %ld, polls %ld)\n", s.requests + s.polls, o.duration, rate,
              s.requests, s.polls);
  std::printf("latency ms: all p50 %.2f p99 %.2f; requests p50 %.2f p99 %.2f; polls p50 %.2f p99 %.2f\n",
              Percentile(all, 0.5), Percentile(all, 0.99), Percentile(s.request_ms, 0.5),
              Percentile(s.request_ms, 0.99), Percentile(s.poll_ms, 0.5), Percentile(s.poll_ms, 0.99));
  std::printf("outcomes seen by clients: approved %ld, denied %ld, expired %ld, other %ld\n", s.approved, s.denied,
              s.expired, s.other_status);
  std::printf("decisions taken %ld (failed %ld), p99 %.2f ms each\n", decided_ok, decide_failed, decide_p99);
  for (auto& [why, n] : s.errors) std::printf("error x%ld: %s\n", n, why.c_str());
  std::string mem;
  for (double k : kib) mem += (mem.empty() ? "" : ",") + zel::Sprintf("%.1f", k);
  std::printf("figures rate=%.0f p50=%.2f p99=%.2f errors=%ld requests=%ld polls=%ld decisions=%ld kib_per_conn=%s\n",
              rate, Percentile(all, 0.5), Percentile(all, 0.99), s.error_count(), s.requests, s.polls, decided_ok,
              mem.empty() ? "-" : mem.c_str());
  return 0;
}
