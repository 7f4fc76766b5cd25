#pragma once
// Sending one push message (RFC 8030 section 5): the encrypted body POSTed
// to the subscription's endpoint with TTL, Urgency and the VAPID
// Authorization, under a deadline, and the answer sorted into what the
// caller does next:
//
//   2xx (201, 202)            delivered    done
//   404, 410                  gone         remove the subscription
//   429, 5xx, no answer       retry later  after retry_after, when the
//                                          service gave one (Retry-After)
//   anything else (4xx, 3xx)  refused      give this message up
//
// One line is logged per message, naming the push service's origin only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "server/push/subscription.h"
#include "server/push/vapid.h"

namespace zel::server::push {

enum class Urgency { kVeryLow, kLow, kNormal, kHigh };

struct Message {
  std::string payload;  // at most kMaxPayload bytes; nothing secret
  // How long the push service keeps it for a browser that is offline.
  std::chrono::seconds ttl{3600};
  Urgency urgency = Urgency::kNormal;
};

enum class Delivery { kDelivered, kGone, kRetryLater, kRefused };

struct Outcome {
  Delivery delivery = Delivery::kRefused;
  int status = 0;  // the push service's answer; 0 when none came
  // When to try again, as the service said (kRetryLater only; at most a day).
  std::optional<std::chrono::seconds> retry_after;
  std::string why;  // for the log: the status, or what went wrong on the way
};

struct SenderOptions {
  std::string subject;  // the VAPID contact, checked by CheckSubject
  std::chrono::milliseconds timeout{10000};
  std::function<Time()> clock = Time::Now;
};

// Longest Retry-After taken; a later one is held to this.
inline constexpr std::chrono::hours kMaxRetryAfter{24};

class Sender {
 public:
  // Fails when the subject is not a contact CheckSubject accepts.
  static Result<Sender> New(VapidKey key, SenderOptions options);

  // Sends one message. Fails, without sending, for an endpoint EndpointOrigin
  // refuses, a payload past kMaxPayload (ErrPayloadTooLarge), a negative TTL
  // or bad keys; every answer and every failed exchange is an Outcome. Safe
  // to call from several threads.
  Result<Outcome> Send(const Subscription& to, const Message& message) const;

 private:
  Sender(VapidKey key, SenderOptions options) : key_(std::move(key)), options_(std::move(options)) {}
  VapidKey key_;
  SenderOptions options_;
};

// The Urgency header's word ("very-low", "low", "normal", "high").
std::string_view UrgencyWord(Urgency u);

// Retry-After (delay-seconds or an IMF-fixdate) as a wait from `now`, held
// to [0, kMaxRetryAfter]; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, const Time& now);

}  // namespace zel::server::push
