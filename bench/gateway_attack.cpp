// A normal client's latency while zel-gateway is under attack, beside the
// same client's on the idle Gateway, in one run. The normal client asks
// GET /v1/health from 127.0.0.1 on a new connection each time, as zel does;
// the attackers come from other loopback addresses:
//
//   slow   N connections from 127.0.0.2, each sending one header byte every
//          few seconds and opening again as soon as it is closed;
//   login  N threads posting log-ins with random names (each one hashed),
//          each from the next address of 127.1.0.0/16, so that no limit
//          per address or per name ever holds them back.
//
// Usage: gateway_attack --api http://127.0.0.1:PORT [--pages http://127.0.0.1:PORT]
//                       [--slow N] [--login N] [--seconds S] [--label TEXT]
// --pages defaults to --api (the pages on the same listener). Prints one
// line per phase: its p50, p99 and failures of the normal client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// A blocking socket to 127.0.0.1:port from the loopback address `from`.
int Connect(int port, in_addr_t from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = from;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

in_addr_t Addr(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Sends `request` and reads the answer until the server closes; the status,
// 0 when there was none within `limit`, -1 when no connection was made.
int Exchange(int port, in_addr_t from, const std::string& request, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int fd = Connect(port, from);
  if (fd < 0) return -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  std::string got;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("\r\n\r\n") != std::string::npos && got.size() > 12) break;  // the head is enough
  }
  ::close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.")) return 0;
  return std::atoi(got.c_str() + 9);
}

struct Figures {
  double p50 = 0, p99 = 0;
  int failed = 0, total = 0;
  int unconnected = 0;  // of the failed: no connection made at all
};

// The normal client for `length`: one request after another, a short pause
// between them. A request without an answer in 5 s counts as failed, at 5 s.
Figures Probe(int port, std::chrono::seconds length) {
  const std::string req =
      "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZEL-Client: zel-cli/99.0.0"
      "\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  Figures f;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    int status = Exchange(port, Addr("127.0.0.1"), req, 5s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (status != 200) ++f.failed;
    if (status < 0) ++f.unconnected;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(ms.begin(), ms.end());
  f.total = static_cast<int>(ms.size());
  if (!ms.empty()) {
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return f;
}

// N slow heads from 127.0.0.2, kept up until `stop`; `held` is how many
// were open at the last look.
void SlowAttack(int port, int n, const std::atomic<bool>& stop, std::atomic<int>& held) {
  struct Slot {
    int fd = -1;
    Clock::time_point next{};
  };
  std::vector<Slot> slots(static_cast<std::size_t>(n));
  const in_addr_t from = Addr("127.0.0.2");
  std::mt19937 rng(1);
  while (!stop) {
    const auto now = Clock::now();
    int open = 0;
    for (Slot& s : slots) {
      if (s.fd < 0) {
        s.fd = Connect(port, from);
        if (s.fd < 0) continue;
        const char line[] = "GET /v1/health HTTP/1.1\r\n";
        (void)::send(s.fd, line, sizeof line - 1, MSG_NOSIGNAL);
        s.next = now + std::chrono::milliseconds(1000 + rng() % 2000);
      } else if (now >= s.next) {
        (void)::send(s.fd, "X", 1, MSG_NOSIGNAL);
        s.next = now + std::chrono::milliseconds(2000 + rng() % 2000);
      }
      // Closed by the server: open again at once.
      pollfd p{s.fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(s.fd, &c, 1, MSG_DONTWAIT) <= 0) {
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      ++open;
    }
    held = open;
    std::this_thread::sleep_for(50ms);
  }
  for (Slot& s : slots) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

// One log-in poster: a random name each time, from the next address.
void LoginAttack(int port, const std::atomic<bool>& stop, std::atomic<unsigned>& next_addr, std::mutex& mu,
                 std::map<int, int>& answers) {
  std::mt19937_64 rng(std::random_device{}());
  const std::string token(64, 'a');
  while (!stop) {
    unsigned i = next_addr++ % 65534 + 1;
    in_addr_t from = htonl((127u << 24) | (1u << 16) | i);
    std::string body = "csrf=" + token + "&name=u" + std::to_string(rng() % 1000000000) + "&password=guess&code=";
    std::string req =
        "POST /ui/login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zel-login=" + token +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    int status = Exchange(port, from, req, 10s);
    std::lock_guard lock(mu);
    ++answers[status];
  }
}

void Print(const char* phase, const Figures& f, std::string note) {
  if (f.unconnected > 0) note += " (" + std::to_string(f.unconnected) + " not connected)";
  std::printf("%-34s %9.1f ms %9.1f ms %5d/%-5d %s\n", phase, f.p50, f.p99, f.failed, f.total, note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string api, pages, label;
  int slow = 1000, login = 16;
  int seconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--api") {
      api = v;
    } else if (k == "--pages") {
      pages = v;
    } else if (k == "--slow") {
      slow = std::atoi(v.c_str());
    } else if (k == "--login") {
      login = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      seconds = std::atoi(v.c_str());
    } else if (k == "--label") {
      label = v;
    } else {
      std::fprintf(stderr, "gateway_attack: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (api.empty()) {
    std::fprintf(stderr, "usage: gateway_attack --api URL [--pages URL] [--slow N] [--login N] [--seconds S]\n");
    return 2;
  }
  if (pages.empty()) pages = api;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const int api_port = PortOf(api), pages_port = PortOf(pages);
  const auto length = std::chrono::seconds(seconds);
  const std::string prefix = label.empty() ? "" : label + ": ";
  std::printf("%-34s %12s %12s %11s\n", (prefix + "GET /v1/health").c_str(), "p50", "p99", "failed");

  Print((prefix + "idle").c_str(), Probe(api_port, length), "");
  if (slow > 0) {
    std::atomic<bool> stop = false;
    std::atomic<int> held = 0;
    std::thread t([&] { SlowAttack(api_port, slow, stop, held); });
    std::this_thread::sleep_for(2s);  // every slow connection tried
    Figures f = Probe(api_port, length);
    const int at_end = held;
    stop = true;
    t.join();
    Print((prefix + std::to_string(slow) + " slow connections").c_str(), f,
          "(" + std::to_string(at_end) + " attacker sockets open at the end)");
    Print((prefix + "idle again").c_str(), Probe(api_port, 3s), "");
  }
  if (login > 0) {
    std::atomic<bool> stop = false;
    std::atomic<unsigned> next_addr = 0;
    std::mutex mu;
    std::map<int, int> answers;
    std::vector<std::thread> ts;
    for (int i = 0; i < login; ++i) ts.emplace_back([&] { LoginAttack(pages_port, stop, next_addr, mu, answers); });
    std::this_thread::sleep_for(1s);
    Figures f = Probe(api_port, length);
    stop = true;
    for (auto& t : ts) t.join();
    std::string note = "(log-ins answered:";
    for (const auto& [status, n] : answers) {
      note += " " + std::to_string(n) +
              (status < 0    ? " not connected"
               : status == 0 ? " without answer"
                             : " x " + std::to_string(status));
    }
    Print((prefix + std::to_string(login) + " log-in posters").c_str(), f, note + ")");
  }
  return 0;
}
