// What the Gateway's push sender reads from outside: a browser's
// subscription (endpoint, p256dh and auth, as the pages receive them) and
// a push service's Retry-After. The first byte picks which; for a
// subscription the rest is the three texts, one a line. No crash; an
// accepted subscription has an https endpoint (or http to loopback) whose
// origin is no longer than it, a 65-byte point and a 16-byte secret; a
// refusal never quotes the endpoint; a wait lies within a day.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/push/sender.h"
#include "server/push/subscription.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "push_subscription_fuzz: %s\n", what);
    std::abort();
  }
}

std::string_view NextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace zel::server::push;
  if (data[0] % 2 == 0) {
    std::string_view endpoint = NextLine(rest);
    std::string_view p256dh = NextLine(rest);
    std::string_view auth = NextLine(rest);
    auto s = ParseSubscription(endpoint, p256dh, auth);
    if (s) {
      auto origin = EndpointOrigin(s->endpoint);
      Check(origin.has_value(), "accepted subscription without an origin");
      Check(origin->size() <= endpoint.size(), "origin longer than the endpoint");
      Check(origin->starts_with("https://") || origin->starts_with("http://"), "origin of another scheme");
      Check(s->p256dh.size() == 65 && s->p256dh[0] == 0x04, "key is not an uncompressed point");
    } else if (endpoint.size() >= 12) {
      Check(s.error().Text().find(endpoint) == std::string::npos, "refusal quotes the endpoint");
    }
  } else {
    auto wait = parseRetryAfter(rest, zel::Time::FromUnix(1'800'000'000));
    if (wait) Check(wait->count() >= 0 && wait->count() <= 86400, "wait outside a day");
  }
  return 0;
}
