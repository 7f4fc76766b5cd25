#include "load_worker.h"

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <queue>
#include <random>

#include "base/time.h"
#include "json/reader.h"
#include "protocol/messages.h"

namespace zel::bench {
namespace {

using namespace std::chrono_literals;

// The client's poll schedule: at once after the request, then pauses of
// 2 s growing by half up to 10 s.
constexpr auto kFirstPause = 2s;
constexpr auto kPauseCap = 10s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: gateway\r\nX-ZEL-Client: zel-cli/" ZEL_VERSION "\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: gateway\r\nX-ZEL-Client: zel-cli/" ZEL_VERSION
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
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

}  // namespace

long StepStats::ErrorCount() const {
  long n = 0;
  for (auto& [k, v] : errors) n += v;
  return n;
}

void StepStats::Merge(const StepStats& o) {
  request_ms.insert(request_ms.end(), o.request_ms.begin(), o.request_ms.end());
  poll_ms.insert(poll_ms.end(), o.poll_ms.begin(), o.poll_ms.end());
  lag_ms.insert(lag_ms.end(), o.lag_ms.begin(), o.lag_ms.end());
  sessions += o.sessions;
  finished += o.finished;
  approved += o.approved;
  denied += o.denied;
  other += o.other;
  verified += o.verified;
  for (auto& [k, v] : o.errors) errors[k] += v;
}

struct Worker::Session {
  std::size_t step = 0;
  std::size_t instance = 0;
  std::size_t n = 0;  // this worker's count, picks device and host
  std::string request_id;
  Clock::duration pause = kFirstPause;
  bool polling = false;
  int conn = -1;  // the connection its exchange is on
  Clock::time_point planned;
};

struct Worker::Conn {
  int fd = -1;
  std::size_t instance = 0;
  std::string out, in;
  std::size_t sent = 0;
  long session = -1;  // in flight; -1 when idle
  bool connecting = true;
};

struct Worker::Impl {
  const WorkerOptions& o;
  const Ramp& ramp;
  const std::vector<LoadDevice>& devices;
  const protocol::VerifierPubKey& verifier;
  DecideFn decide;
  Worker& self;
  std::mt19937_64 rng;
  int ep = -1;
  std::mutex mu;  // held while the loop works, so Snapshot sees a whole state
  std::vector<StepStats> steps;
  std::vector<Session> sessions;  // by id; never shrinks (a run is short)
  std::vector<Conn> conns;
  std::vector<std::vector<int>> idle;  // per instance
  using Timer = std::pair<Clock::time_point, long>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  Clock::time_point next_arrival;
  std::size_t arrival_step = 0;
  std::atomic<bool> finishing{false};
  std::atomic<Clock::rep> drain_until{Clock::time_point::max().time_since_epoch().count()};
  long in_flight = 0, waiting = 0;
  long signed_seen = 0;

  Impl(const WorkerOptions& o_, const Ramp& r, const std::vector<LoadDevice>& d, const protocol::VerifierPubKey& v,
       DecideFn f, Worker& w, unsigned seed)
      : o(o_),
        ramp(r),
        devices(d),
        verifier(v),
        decide(std::move(f)),
        self(w),
        rng(seed),
        steps(r.rates.size()),
        idle(o_.instances.size()) {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    next_arrival = ramp.start;
    arrival_step = 0;
    NextArrival();
  }
  ~Impl() {
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
  }

  // Moves next_arrival on by an exponential gap at the rate of its step.
  void NextArrival() {
    while (arrival_step < ramp.rates.size()) {
      const double rate = ramp.rates[arrival_step] / o.threads;
      std::exponential_distribution<double> gap(rate);
      next_arrival += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng)));
      auto step_end = ramp.start + ramp.step * static_cast<long>(arrival_step + 1);
      if (next_arrival < step_end) return;
      next_arrival = step_end;
      ++arrival_step;
    }
  }

  void Error(long s, const std::string& why) {
    ++steps[sessions[static_cast<std::size_t>(s)].step].errors[why];
    End(s);
  }
  void End(long s) {
    Session& x = sessions[static_cast<std::size_t>(s)];
    ++steps[x.step].finished;
    --waiting;
  }

  std::string RequestBody(const Session& x) {
    const LoadDevice& d = devices[x.n % devices.size()];
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = o.hosts[x.n % o.hosts.size()];
    m.TargetUser = "alice";
    m.DeviceKeyID = d.id;
    auto sig = crypto::Ed25519Sign(d.key.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = Time::Now();
    return *protocol::EncodeCertRequest(m);
  }

  // An idle kept-alive connection to the instance, or a new one.
  int ConnFor(std::size_t instance) {
    auto& list = idle[instance];
    if (!list.empty()) {
      int c = list.back();
      list.pop_back();
      return c;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in& a = o.instances[instance];
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    int id = static_cast<int>(conns.size());
    for (std::size_t k = 0; k < conns.size(); ++k) {
      if (conns[k].fd < 0) {
        id = static_cast<int>(k);
        break;
      }
    }
    if (id == static_cast<int>(conns.size())) conns.emplace_back();
    conns[static_cast<std::size_t>(id)] = Conn{fd, instance, {}, {}, 0, -1, true};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(id);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }

  void Drop(int c) {
    Conn& k = conns[static_cast<std::size_t>(c)];
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    auto& list = idle[k.instance];
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
  }

  // The session's next exchange, due at x.planned.
  void Fire(long s) {
    Session& x = sessions[static_cast<std::size_t>(s)];
    std::string text = x.polling ? Get("/v1/cert/poll/" + x.request_id) : Post("/v1/cert/request", RequestBody(x));
    steps[x.step].lag_ms.push_back(Ms(Clock::now() - x.planned));
    int c = ConnFor(x.instance);
    if (c < 0) return Error(s, "connect");
    Conn& k = conns[static_cast<std::size_t>(c)];
    k.out = std::move(text);
    k.sent = 0;
    k.session = s;
    x.conn = c;
    ++in_flight;
    if (!k.connecting) Flush(c);
  }

  void Flush(int c) {
    Conn& k = conns[static_cast<std::size_t>(c)];
    while (k.sent < k.out.size()) {
      ssize_t n = ::send(k.fd, k.out.data() + k.sent, k.out.size() - k.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;
        return Lost(c, std::string("send: ") + std::strerror(errno));
      }
      k.sent += static_cast<std::size_t>(n);
    }
  }

  // The connection failed under an exchange in flight.
  void Lost(int c, const std::string& why) {
    long s = conns[static_cast<std::size_t>(c)].session;
    Drop(c);
    if (s < 0) return;
    --in_flight;
    sessions[static_cast<std::size_t>(s)].conn = -1;
    Error(s, why);
  }

  void Ready(int c, std::uint32_t events) {
    Conn& k = conns[static_cast<std::size_t>(c)];
    if (k.fd < 0) return;
    if (k.connecting && (events & EPOLLOUT) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Lost(c, std::string("connect: ") + std::strerror(err));
      k.connecting = false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<std::uint64_t>(c);
      ::epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &ev);
    }
    if (!k.connecting && k.session >= 0 && k.sent < k.out.size()) Flush(c);
    if (k.fd < 0) return;
    char buf[16384];
    bool eof = false;
    for (;;) {
      ssize_t n = ::recv(k.fd, buf, sizeof buf, 0);
      if (n > 0) {
        k.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      eof = true;
      break;
    }
    Answer a;
    if (k.session >= 0 && TakeAnswer(k.in, a)) {
      long s = k.session;
      k.session = -1;
      k.out.clear();
      --in_flight;
      sessions[static_cast<std::size_t>(s)].conn = -1;
      if (a.close || eof) {
        Drop(c);
      } else {
        idle[k.instance].push_back(c);
      }
      return Answered(s, a);
    }
    if (eof) {
      if (k.session >= 0) return Lost(c, "closed by the server");
      Drop(c);  // an idle connection the server let go
    }
  }

  void Answered(long s, const Answer& a) {
    Session& x = sessions[static_cast<std::size_t>(s)];
    const auto now = Clock::now();
    StepStats& st = steps[x.step];
    (x.polling ? st.poll_ms : st.request_ms).push_back(Ms(now - x.planned));
    self.answers_.fetch_add(1, std::memory_order_relaxed);
    const int want = x.polling ? 200 : 202;
    if (a.status != want) return Error(s, "HTTP " + std::to_string(a.status));
    auto v = json::Parse(a.body);
    const json::Value* status = v ? v->Find("status") : nullptr;
    const json::Value* id = v ? v->Find("request_id") : nullptr;
    if (status == nullptr || !status->IsString() || id == nullptr || !id->IsString()) {
      return Error(s, "unreadable answer");
    }
    if (o.verify_every > 0 && signed_seen++ % o.verify_every == 0) {
      if (!protocol::VerifyRaw(&verifier, a.body)) return Error(s, "bad answer signature");
      ++st.verified;
    }
    const std::string& word = status->AsString();
    if (!x.polling) {
      x.request_id = id->AsString();
      x.polling = true;
      if (word == "pending") {
        decide(x.request_id);
        x.planned = now;  // the first poll follows at once
        return Fire(s);
      }
    }
    if (word == "pending") {
      x.planned = now + x.pause;
      if (x.pause < kPauseCap) x.pause = std::min<Clock::duration>(x.pause * 3 / 2, kPauseCap);
      timers.emplace(x.planned, s);
      return;
    }
    if (word == "approved") {
      if (v->Find("certificate") == nullptr) return Error(s, "approved without a certificate");
      ++st.approved;
    } else if (word == "denied") {
      ++st.denied;
    } else {
      ++st.other;
    }
    End(s);
  }

  // Exchanges past their time-out end as errors.
  void Expire(Clock::time_point now) {
    for (std::size_t c = 0; c < conns.size(); ++c) {
      Conn& k = conns[c];
      if (k.fd >= 0 && k.session >= 0 && now - sessions[static_cast<std::size_t>(k.session)].planned > o.timeout) {
        Lost(static_cast<int>(c), "no answer in time");
      }
    }
  }

  void Run() {
    std::vector<epoll_event> events(512);
    auto last_expire = Clock::now();
    for (;;) {
      {
        std::lock_guard lock(mu);
        auto now = Clock::now();
        const bool finish = finishing.load();
        while (!finish && arrival_step < ramp.rates.size() && next_arrival <= now) {
          Session x;
          x.step = arrival_step;
          x.n = sessions.size();
          x.instance = x.n % o.instances.size();
          x.planned = next_arrival;
          sessions.push_back(std::move(x));
          ++steps[arrival_step].sessions;
          ++waiting;
          timers.emplace(next_arrival, static_cast<long>(sessions.size() - 1));
          NextArrival();
        }
        while (!timers.empty() && timers.top().first <= now) {
          long s = timers.top().second;
          timers.pop();
          if (finish) {
            End(s);  // a poll still to come is not waited for
          } else {
            Fire(s);
          }
        }
        if (now - last_expire > 100ms) {
          Expire(now);
          last_expire = now;
        }
        const bool ramp_over = finish || arrival_step >= ramp.rates.size();
        if (finish && (in_flight == 0 || now.time_since_epoch().count() > drain_until.load())) return;
        if (ramp_over && waiting == 0) return;
      }
      auto next = Clock::now() + 10ms;
      if (!timers.empty()) next = std::min(next, timers.top().first);
      if (arrival_step < ramp.rates.size()) next = std::min(next, next_arrival);
      // Microsecond wake-ups: a millisecond timeout would show as lag.
      const auto ns =
          std::max<long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count());
      timespec wait{ns / 1000000000, ns % 1000000000};
      int n = ::epoll_pwait2(ep, events.data(), static_cast<int>(events.size()), &wait, nullptr);
      std::lock_guard lock(mu);
      for (int k = 0; k < n; ++k) {
        const auto& e = events[static_cast<std::size_t>(k)];
        Ready(static_cast<int>(e.data.u64), e.events);
      }
    }
  }
};

Worker::Worker(const WorkerOptions& o, const Ramp& ramp, const std::vector<LoadDevice>& devices,
               const protocol::VerifierPubKey& verifier, DecideFn decide, unsigned seed)
    : impl_(new Impl(o, ramp, devices, verifier, std::move(decide), *this, seed)) {}

Worker::~Worker() { delete impl_; }

void Worker::Run() { impl_->Run(); }

void Worker::Finish(Clock::time_point deadline) {
  impl_->drain_until = deadline.time_since_epoch().count();
  impl_->finishing = true;
}

StepStats Worker::Snapshot(std::size_t k) {
  std::lock_guard lock(impl_->mu);
  StepStats st = impl_->steps[k];
  const auto now = Clock::now();
  for (auto& c : impl_->conns) {
    if (c.fd < 0 || c.session < 0) continue;
    const Session& x = impl_->sessions[static_cast<std::size_t>(c.session)];
    if (x.step == k) (x.polling ? st.poll_ms : st.request_ms).push_back(Ms(now - x.planned));
  }
  return st;
}

}  // namespace zel::bench
