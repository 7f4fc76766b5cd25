/*
 * Encrypts one message, posts it to a push endpoint and turns the result into an Outcome the
 * caller can act on. Send does its own checks, the encryption and the signing first, so a failed
 * Result means that no request went out. From http::Do on it can no longer fail: classify sorts an
 * answer by its status, and failedExchange sorts an exchange that brought none. A Sender changes
 * nothing in itself while sending; what it needs is fixed in New.
 */
#include "server/push/sender.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/http.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/push/encrypt.h"

namespace zel::server::push {
namespace {

// kRefused leaves the switch for the return below it, and there is no default, so a compiler that
// checks switches can point out a value added to Delivery.
std::string_view deliveryWord(Delivery d) {
  switch (d) {
    case Delivery::kDelivered:
      return "delivered";
    case Delivery::kGone:
      return "gone";
    case Delivery::kRetryLater:
      return "retry later";
    case Delivery::kRefused:
      break;
  }
  return "refused";
}

// What went wrong on the way, in words that never hold the address (the
// transport error's own text names the whole endpoint).
Outcome failedExchange(const Error& e) {
  // Tested before the transport kinds because it ends differently: this is a refusal made on our
  // side, so the message is given up, while all other errors here become kRetryLater.
  if (e.Is(http::ErrNotLoopbackPeer)) {
    return {Delivery::kRefused, 0, std::nullopt, "refused: plain http to an address not on this machine"};
  }
  std::string why = "failed";
  // An error of another type, or of kind kOther, keeps the plain "failed".
  if (const auto* te = e.As<http::TransportError>()) {
    switch (te->kind) {
      case http::TransportError::Kind::kTimeout:
        why = "timed out";
        break;
      case http::TransportError::Kind::kConnect:
        why = "could not connect";
        break;
      case http::TransportError::Kind::kDns:
        why = "host not found";
        break;
      case http::TransportError::Kind::kTls:
        why = "TLS failed";
        break;
      case http::TransportError::Kind::kOther:
        break;
    }
  }
  // Status 0 marks that no answer came, and the empty retry_after leaves the length of the wait to
  // the caller.
  return {Delivery::kRetryLater, 0, std::nullopt, why};
}

// For example, 503 with "Retry-After: 120" gives kRetryLater and 120 seconds, while 413 gives
// kRefused.
Outcome classify(int status, const std::vector<http::Header>& headers, const Time& now) {
  Outcome o;
  o.status = status;
  o.why = "answered " + std::to_string(status);
  // 201 is the answer RFC 8030 gives, 202 one that will confirm later; any
  // other success is taken as the same.
  if (status >= 200 && status <= 299) {
    o.delivery = Delivery::kDelivered;
  } else if (status == 404 || status == 410) {
    o.delivery = Delivery::kGone;
  } else if (status == 429 || (status >= 500 && status <= 599)) {
    o.delivery = Delivery::kRetryLater;
    // Read for these statuses only; a missing or unreadable header leaves retry_after empty.
    if (const std::string* v = http::FindHeader(headers, "Retry-After")) o.retry_after = parseRetryAfter(*v, now);
  } else {
    o.delivery = Delivery::kRefused;
  }
  return o;
}

}  // namespace

std::string_view UrgencyWord(Urgency u) {
  switch (u) {
    case Urgency::kVeryLow:
      return "very-low";
    case Urgency::kLow:
      return "low";
    case Urgency::kNormal:
      break;
    case Urgency::kHigh:
      return "high";
  }
  return "normal";
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, const Time& now) {
  value = Trim(value, " \t");
  // all_of is true for an empty text, so without this return an empty header would reach
  // from_chars, fail there and come out as the longest wait.
  if (value.empty()) return std::nullopt;
  std::int64_t wait = 0;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits past what fits are a wait past the bound.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), wait);
    // On overflow from_chars leaves wait at 0, which would mean "at once"; the largest value is
    // brought down to the cap below instead.
    if (ec != std::errc()) wait = INT64_MAX;
  } else {
    // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 section 5.6.7).
    std::string text(value);
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The whole text has to match, so a date with anything after "GMT" is unreadable, and so is a
    // signed number such as "-5", which fails the digit test above.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC. A date 90 seconds ahead gives 90; one an hour past gives
    // -3600, which the clamp turns into 0.
    wait = static_cast<std::int64_t>(::timegm(&tm)) - now.Unix();
  }
  const std::int64_t cap = std::chrono::seconds(kMaxRetryAfter).count();
  return std::chrono::seconds(std::clamp<std::int64_t>(wait, 0, cap));
}

Result<Sender> Sender::New(VapidKey key, SenderOptions options) {
  ZEL_TRY(CheckSubject(options.subject));
  // Calling an empty std::function throws, so one passed in by the caller is replaced before Send
  // can meet it.
  if (!options.clock) options.clock = Time::Now;
  return Sender(std::move(key), std::move(options));
}

Result<Outcome> Sender::Send(const Subscription& to, const Message& message) const {
  // This is the endpoint's check as well as the source of the JWT's audience and of the name in
  // the log line.
  ZEL_TRY_ASSIGN(std::string origin, EndpointOrigin(to.endpoint));
  if (message.ttl.count() < 0) return Fail(Error::New("push TTL is negative"));
  ZEL_TRY_ASSIGN(Bytes body, Encrypt(AsBytes(message.payload), to.p256dh, to.auth));
  // One reading serves both the JWT's expiry and a dated Retry-After, which is therefore counted
  // from before the request went out.
  const Time now = options_.clock();
  ZEL_TRY_ASSIGN(std::string authorization, key_.Authorization(origin, options_.subject, now));

  http::Request req;
  req.method = "POST";
  req.url = to.endpoint;
  req.body.assign(body.begin(), body.end());
  req.timeout = options_.timeout;
  // The push service answers for itself: nothing sends the message on.
  req.follow_redirects = false;
  req.max_body = 4096;
  // Judged again on the address the name resolves to.
  req.require_loopback_peer = !to.endpoint.starts_with("https://");
  // Content-Encoding has to name the format Encrypt writes; change the two together.
  req.headers = {{"TTL", std::to_string(message.ttl.count())},
                 {"Urgency", std::string(UrgencyWord(message.urgency))},
                 {"Content-Encoding", "aes128gcm"},
                 {"Content-Type", "application/octet-stream"},
                 {"Authorization", std::move(authorization)},
                 {"User-Agent", "zel-gateway/" ZEL_VERSION}};
  auto r = http::Do(req);
  Outcome o = r ? classify(r->status, r->headers, now) : failedExchange(r.error());
  const auto level = o.delivery == Delivery::kDelivered ? log::Level::kDebug : log::Level::kInfo;
  // A string_view need not end in a NUL, so the word is copied into a string for %s; the temporary
  // lives until the call returns.
  log::Logf(level, "push: %s %s: %s", origin.c_str(), o.why.c_str(), std::string(deliveryWord(o.delivery)).c_str());
  return o;
}

}  // namespace zel::server::push
