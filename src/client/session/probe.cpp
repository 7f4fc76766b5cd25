/*
 * Tests whether a TCP connection to a host and port can be opened within one time limit, and words
 * the outcome for the user. probeWithin sets a single deadline, gets the endpoints from a numeric
 * address or through a resolver thread, and tries them in order until one connects. The remaining
 * time is shared out anew before each attempt, so a silent address does not use up the time of
 * those after it. The resolver thread may outlive the call, so it holds copies of its inputs and
 * shares ownership of the slot for its answer.
 */
#include "client/session/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"

namespace zel::session {
namespace {

using Clock = std::chrono::steady_clock;

// What the resolver thread hands back. Shared between the probe and the
// thread, so whichever of the two finishes last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the resolver has returned. A failed lookup fills it too, so the waiter wakes on
  // either outcome.
  std::optional<Result<std::vector<Endpoint>>> answer;
};

// getaddrinfo takes no time limit, so the resolver blocks a detached thread while the caller waits
// only until the deadline.
Result<std::vector<Endpoint>> resolveBefore(const ResolveFunc& resolve, const std::string& host,
                                            const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // Captured by value: after a time-out the caller's strings and function may be gone while the
    // thread still uses them.
    std::thread([lookup, resolve, host, port] {
      auto r = resolve(host, port);
      std::lock_guard lock(lookup->mu);
      lookup->answer.emplace(std::move(r));
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf("lookup %s: %s", host.c_str(), e.what()));
  }
  std::unique_lock lock(lookup->mu);
  // The predicate catches an answer stored before the wait began, ignores spurious wake-ups, and
  // is tested once more at the deadline.
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->answer.has_value(); })) {
    return Fail(Errorf("lookup %s: i/o timeout", host.c_str()));
  }
  return std::move(*lookup->answer);
}

// Remaining time split over the addresses still to try, as long as each
// gets a sane minimum.
Clock::time_point partialDeadline(Clock::time_point now, Clock::time_point deadline, std::size_t left) {
  // left must be at least 1. With 10 s for 4 addresses each gets 2.5 s; with 5 s for 4 the share
  // of 1.25 s is raised to 2 s; with 1 s left the result is that whole second, so it never passes
  // the deadline.
  auto remaining = deadline - now;
  auto share = remaining / static_cast<long>(left);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = std::min<Clock::duration>(remaining, kSaneMinimum);
  return now + share;
}

// addr serves only as text for the errors; the connection goes to ep.
Result<void> connectOnce(const Endpoint& ep, const std::string& addr, Clock::time_point deadline) {
  UniqueFd fd(::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.Valid()) return Fail(Errorf("dial tcp %s: socket: %s", addr.c_str(), std::strerror(errno)));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    // EINPROGRESS is the usual start on a non-blocking socket. A connect that succeeds at once
    // skips the wait below.
    if (errno != EINPROGRESS) {
      return Fail(Errorf("dial tcp %s: connect: %s", addr.c_str(), std::strerror(errno)));
    }
    for (;;) {
      // Worked out anew each round, so interrupted polls cannot stretch the attempt past its
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(Errorf("dial tcp %s: i/o timeout", addr.c_str()));
      pollfd p{.fd = fd.Get(), .events = POLLOUT, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Errorf("dial tcp %s: poll: %s", addr.c_str(), std::strerror(errno)));
      if (n == 0) continue;  // the loop head reports the time-out
      break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Being writable only means the attempt is over. SO_ERROR tells how it ended: 0 for connected,
    // or a code such as ECONNREFUSED.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return Fail(Errorf("dial tcp %s: connect: %s", addr.c_str(), std::strerror(soerr)));
  }
  // Closed at once, nothing sent; the close is the probe's last word.
  if (::close(fd.Release()) != 0) return Fail(Errorf("close %s: %s", addr.c_str(), std::strerror(errno)));
  return {};
}

// Gives the numeric address actually tried, so the error for a name with several addresses shows
// which one failed. Whatever is not AF_INET6 is read as AF_INET, which is why systemResolve drops
// other families.
std::string endpointText(const Endpoint& ep) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ep.addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ep.addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return joinHostPort(buf, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ep.addr);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return joinHostPort(buf, ntohs(a->sin_port));
}

// Numeric addresses need no resolver thread.
std::optional<Endpoint> numericEndpoint(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo looks up no names and cannot wait on the network. A host name
  // simply fails here, and nullopt sends the caller to the resolver.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  Endpoint ep;
  std::memcpy(&ep.addr, res->ai_addr, res->ai_addrlen);
  ep.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return ep;
}

}  // namespace

// Expects a bare host: "::1" and 22 give "[::1]:22", while a host already in brackets would get a
// second pair.
std::string joinHostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out + ":" + std::to_string(port);
}

Result<std::vector<Endpoint>> systemResolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Without a fixed socket type getaddrinfo would list the same address once per type, and the
  // probe would try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM says only that the cause is in errno, so that text is used instead.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Fail(Errorf("lookup %s: %s", host.c_str(), why));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  // A successful result therefore holds at least one endpoint.
  if (out.empty()) return Fail(Errorf("lookup %s: no suitable address", host.c_str()));
  return out;
}

Result<void> probeWithin(const std::string& host, std::int64_t port, std::chrono::nanoseconds limit,
                         const ResolveFunc& resolve) {
  // Replaced before the address text is built, so errors name the port really tried.
  if (port <= 0) port = 22;
  const std::string addr = joinHostPort(host, port);
  if (port > 65535) return Fail(Errorf("dial tcp: address %s: invalid port", addr.c_str()));
  // Taken before the lookup, so a slow resolver leaves less time for connecting.
  const auto deadline = Clock::now() + limit;
  const std::string service = std::to_string(port);

  std::vector<Endpoint> endpoints;
  if (auto ep = numericEndpoint(host, service)) {
    endpoints.push_back(*ep);
  } else {
    ZEL_TRY_ASSIGN_WRAP(auto r, resolveBefore(resolve, host, service, deadline), "dial tcp");
    endpoints = std::move(r);
  }

  std::optional<Error> first;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto r =
        connectOnce(endpoints[i], endpointText(endpoints[i]), partialDeadline(now, deadline, endpoints.size() - i));
    if (r) return r;
    // Later failures do not replace the first one, which is what the caller gets.
    if (!first) first = r.error();
  }
  // No attempt was made, for instance because the lookup left no time.
  if (!first) first = Errorf("dial tcp %s: i/o timeout", addr.c_str());
  return Fail(*first);
}

Result<void> probeReachable(const std::string& host, std::int64_t port) {
  return probeWithin(host, port, kProbeTimeout);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negated as unsigned, because the lowest signed value has no positive counterpart.
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  // A whole part and up to `digits` fraction digits, trailing zeros dropped.
  auto fixed = [](unsigned long long v, int digits) {
    unsigned long long scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    std::string s = std::to_string(v / scale);
    std::string frac = std::to_string(v % scale);
    // Restores leading zeros: 1050 with 3 digits leaves "50", padded to "050", giving "1.05" and
    // not "1.5".
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    return s;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixed(u, 3) + "µs";
  if (u < 1000000000ULL) return sign + fixed(u, 6) + "ms";
  unsigned long long secs = u / 1000000000ULL, rest = u % 1000000000ULL;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tests the whole amount, not the minutes left over, so one hour reads "1h0m0s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  // For 90.5 s this passes 30500000000 with 9 digits, and the result is "1m30.5s".
  out += fixed((secs % 60) * 1000000000ULL + rest, 9) + "s";
  return out;
}

// The port is printed as given; 0 is not turned into 22 here as it is in probeWithin.
std::string unreachableAdvice(std::string_view host, std::int64_t port, std::chrono::nanoseconds limit) {
  std::string out = "cannot reach ";
  out.append(host);
  out += " on port " + std::to_string(port) + " — nothing answered in " + formatDuration(limit) + ".\n";
  out +=
      "  The certificate is fine; what failed is the network in between.\n"
      "  Usually this means the firewall in front of that server has not been\n"
      "  told about the address you are connecting from — a new office, home\n"
      "  wifi, or a phone hotspot all look like a new address to it.\n"
      "  Ask an admin to open it: ZEL app > Admin > Infrastructure > Network Access.";
  return out;
}

}  // namespace zel::session
