#include "server/notify/notify.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/http.h"
#include "base/log.h"
#include "json/writer.h"

namespace zel::server::notify {
namespace {

// What chat tools read as markup in a text: & < > (mentions and links).
std::string ChatEscaped(std::string_view s) {
  // Built in one pass over the input: escaping & in a later pass would damage the entities already
  // added.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A text from a device, a requester or an approver, made inert as chat
// markup: a mention ("@channel", "@here", "@everyone", or a person's name)
// pings nobody, and neither a Markdown link ("[text](url)") nor a bare
// address ("https://...") becomes something to click. A zero-width space
// breaks each; stored texts have none of their own (CleanText), so every
// one is ours.
std::string Inert(std::string_view s) {
  static constexpr std::string_view kBreak = "\u200B";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    const std::string_view rest = s.substr(i + 1);
    const bool mention = s[i] == '@' && !rest.empty() && WordChar(rest.front()) && (i == 0 || !WordChar(s[i - 1]));
    const bool link = s[i] == ']' && rest.starts_with('(');
    const bool address = s[i] == ':' && rest.starts_with("//");
    if (mention || link || address) out += kBreak;
  }
  return out;
}

// Whether a receiver takes an event: all events when it lists none.
bool Takes(const Target& t, std::string_view event) {
  return t.events.empty() || std::find(t.events.begin(), t.events.end(), event) != t.events.end();
}

// The request a notice is about, or the device for a device's notice.
const std::string& SubjectOf(const approval::Notice& n) { return n.request.id.empty() ? n.device.id : n.request.id; }

// An unset time becomes an empty string, so the body's time keys are present even when there is no
// time to show.
std::string Rfc3339(const Time& t) { return t.IsZero() ? std::string() : FormatRFC3339(t.ToUTC()); }

// The line for chat tools. Every text that came from outside is inert, and
// the request is named by a prefix of its ID: a channel is read by many.
std::string Text(const approval::Notice& n, std::string_view pages) {
  const store::Request& r = n.request;
  const store::Device& d = n.device;
  const std::string name = Inert(d.name);
  const std::string target =
      Inert(r.target_user) + "@" + Inert(r.target_host) + " (" + approval::RequestIDPrefix(r.id) + ")";
  std::string text;
  if (n.event == approval::kNoticeDevicePending) {
    text = "zel: device " + name + " (" + Inert(d.hostname) + ") is waiting for approval; ID " + d.id.substr(0, 12);
  } else if (n.event == approval::kNoticeRequestCreated) {
    text = "zel: " + name + " asks for " + target + "; " + std::to_string(r.approvals_needed) +
           (r.approvals_needed == 1 ? " approval" : " approvals") + " needed (rule " + r.rule + ")";
    if (!r.reason.empty()) text += ". Reason: " + Inert(r.reason);
  } else if (n.event == approval::kNoticeRequestEscalated) {
    text = "zel: " + target + " from " + name + " is still undecided; escalated to " + r.escalate_to;
  } else if (r.status == store::RequestStatus::kApproved) {
    text = "zel: " + target + " approved by " + r.decided_by;
  } else if (r.status == store::RequestStatus::kWithdrawn) {
    text = "zel: " + target + " withdrawn by " + name + "; nothing to decide";
  } else if (r.status == store::RequestStatus::kDenied) {
    text = "zel: " + target + " denied by " + r.decided_by;
    if (!r.message.empty()) text += ": " + Inert(r.message);
  } else {
    text = "zel: " + target + " expired; nobody decided in time";
  }
  // Our own address, after the outside texts were made inert.
  // The request's page takes the prefix as well as the whole ID.
  if (!pages.empty()) {
    text += " " + std::string(pages) +
            (n.request.id.empty() ? std::string("/ui/devices") : "/ui/requests/" + approval::RequestIDPrefix(r.id));
  }
  return ChatEscaped(text);
}

}  // namespace

std::string Body(const approval::Notice& n, const Time& at, std::string_view pages) {
  json::Object o{{"text", Text(n, pages)}, {"event", std::string(n.event)}, {"at", Rfc3339(at)}};
  if (!n.request.id.empty()) {
    const store::Request& r = n.request;
    json::Array groups(r.groups.begin(), r.groups.end());
    json::Object req{{"id", r.id},
                     {"status", std::string(approval::WireStatus(r))},
                     {"target_user", r.target_user},
                     {"target_host", r.target_host},
                     {"rule", r.rule},
                     {"reason", r.reason},
                     {"approvals", static_cast<double>(r.approvals)},
                     {"approvals_needed", static_cast<double>(r.approvals_needed)},
                     {"groups", std::move(groups)},
                     {"created_at", Rfc3339(r.created_at)},
                     {"expires_at", Rfc3339(r.expires_at)}};
    if (!r.escalate_to.empty()) req["escalate_to"] = r.escalate_to;
    if (r.status != store::RequestStatus::kPending) {
      req["decided_at"] = Rfc3339(r.decided_at);
      req["decided_by"] = r.decided_by;
      if (!r.message.empty()) req["message"] = r.message;
    }
    o["request"] = std::move(req);
  }
  if (!n.device.id.empty()) {
    const store::Device& d = n.device;
    o["device"] =
        json::Object{{"id", d.id},       {"name", d.name},       {"hostname", d.hostname},
                     {"owner", d.owner}, {"address", d.address}, {"status", std::string(store::StatusWord(d.status))}};
  }
  auto text = json::Write(o);
  return text ? *text : "{}";
}

std::string SignatureHeader(std::string_view secret, std::int64_t t, std::string_view body) {
  const std::string stamp = std::to_string(t);
  // With t = 1700000000 and the body "{}" the signed text is "1700000000.{}". It must be the exact
  // bytes posted: writing the JSON again before sending could change them and break the check.
  std::string signed_text = stamp + "." + std::string(body);
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return "t=" + stamp + ",v1=" + HexEncode(crypto::HmacSha256(bytes(secret), bytes(signed_text)));
}

std::string Receiver(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "?";
  // The search starts after the "://", whose own slashes would otherwise end the authority at
  // once. With no path, query or fragment, end is npos and the substr below takes the rest.
  auto end = url.find_first_of("/?#", scheme + 3);
  std::string_view authority = url.substr(0, end);
  // No user or password, should an address carry them.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    return std::string(url.substr(0, scheme + 3)) + std::string(authority.substr(at + 1));
  }
  return std::string(authority);
}

Notifier::Notifier(std::vector<Target> targets, Options options, FailureSink on_failure, approval::Clock clock)
    : targets_(std::move(targets)),
      options_(std::move(options)),
      on_failure_(std::move(on_failure)),
      clock_(std::move(clock)),
      worker_([this] { run(); }) {}

// With no grace, waiting jobs are given up, but a try already under way is waited for. After an
// earlier Stop this does nothing more.
Notifier::~Notifier() { Stop(std::chrono::milliseconds(0)); }

void Notifier::Notify(const approval::Notice& n) {
  if (n.request.status == store::RequestStatus::kWithdrawn) {
    // Nobody is to be asked about it any more: what still waits to be
    // delivered about it (a creation or escalation being retried) goes.
    std::lock_guard lock(mu_);
    std::erase_if(jobs_, [&](const Job& j) { return j.subject == n.request.id; });
  }
  // The body is made only when some receiver takes it.
  if (std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) { return Takes(t, n.event); })) {
    Send(n.event, SubjectOf(n), Body(n, clock_(), options_.pages));
  }
}

void Notifier::Send(std::string_view event, std::string_view subject, const std::string& body) {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (!Takes(targets_[i], event)) continue;
    // The reason is noted under the lock and reported after it is released, because fail takes the
    // same non-recursive mutex.
    std::string refused;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        refused = "the gateway is stopping";
      } else if (jobs_.size() >= options_.queue_limit) {
        refused = "too many deliveries waiting";
      } else {
        jobs_.push_back(Job{i, std::string(event), std::string(subject), body, 0, std::chrono::steady_clock::now()});
      }
    }
    if (refused.empty()) {
      cv_.notify_one();
    } else {
      // The body is left out, as fail reads only the event, subject, target and attempt; the
      // failure shows 0 attempts.
      fail(Job{i, std::string(event), std::string(subject), {}, 0, {}}, std::move(refused));
    }
  }
}

// The first call fixes the deadline, and later calls cannot extend it. A try in progress can
// outlast the grace by up to its own timeout. Never call this from the failure callback on the
// worker thread: it would join itself.
void Notifier::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_by_ = std::chrono::steady_clock::now() + grace;
    }
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::uint64_t Notifier::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void Notifier::fail(const Job& job, std::string why) {
  {
    std::lock_guard lock(mu_);
    ++failures_;
  }
  if (on_failure_)
    on_failure_({job.event, job.subject, Receiver(targets_[job.target].url), job.attempt, std::move(why)});
}

void Notifier::run() {
  // The lock is held at the top of every round; each path that releases it for a try takes it
  // again before looping.
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (stopping_ && (jobs_.empty() || now >= stop_by_)) break;
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // Jobs tried again are appended with later due times, so the queue is not in due order and the
    // earliest has to be searched for.
    auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
    if (next->due > now) {
      if (stopping_ && next->due > stop_by_) break;
      cv_.wait_until(lock, stopping_ ? std::min(next->due, stop_by_) : next->due);
      continue;
    }
    // Moved out before unlocking, since Send may append to the deque meanwhile and make the
    // iterator invalid.
    Job job = std::move(*next);
    jobs_.erase(next);
    lock.unlock();
    ++job.attempt;
    std::string why = deliver(job);
    if (!why.empty()) {
      if (job.attempt >= targets_[job.target].attempts) {
        fail(job, why);
      } else {
        auto pause = options_.first_pause;
        // With the default pauses the waits after tries 1 to 5 are 1, 2, 4, 8 and 16 seconds.
        // Doubling stops once the bound is reached, and the min below cuts an overshoot such as 64
        // seconds to 60.
        for (int i = 1; i < job.attempt && pause < options_.max_pause; ++i) pause *= 2;
        job.due = std::chrono::steady_clock::now() + std::min(pause, options_.max_pause);
        lock.lock();
        jobs_.push_back(std::move(job));
        continue;
      }
    }
    lock.lock();
  }
  // What is left is given up.
  std::deque<Job> left;
  // Swapped out under the lock, then reported without it. No job can follow, because Send refuses
  // once stopping_ is set.
  left.swap(jobs_);
  lock.unlock();
  for (const Job& job : left) fail(job, "the gateway stopped before it was delivered");
}

std::string Notifier::deliver(const Job& job) const {
  const Target& t = targets_[job.target];
  http::Request req;
  req.method = "POST";
  req.url = t.url;
  req.body = job.body;
  req.timeout = t.timeout;
  // A receiver answers for itself: no redirect takes the body elsewhere.
  req.follow_redirects = false;
  req.max_body = 4096;
  // Plain http is allowed only to this machine, and that is judged again on
  // the address the name resolves to when it is sent.
  req.require_loopback_peer = !t.url.starts_with("https://");
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "zel-gateway/" ZEL_VERSION},
                 {"X-Zel-Event", job.event},
                 {"X-Zel-Signature", SignatureHeader(t.secret, clock_().Unix(), job.body)}};
  auto r = http::Do(req);
  if (!r) {
    // Not the error's own text: it names the whole address.
    if (r.error().Is(http::ErrNotLoopbackPeer)) return "refused: plain http to an address not on this machine";
    const auto* te = r.error().As<http::TransportError>();
    if (te == nullptr) return "failed";
    switch (te->kind) {
      case http::TransportError::Kind::kTimeout:
        return "timed out";
      case http::TransportError::Kind::kConnect:
        return "could not connect";
      case http::TransportError::Kind::kDns:
        return "host not found";
      case http::TransportError::Kind::kTls:
        return "TLS failed";
      case http::TransportError::Kind::kOther:
        break;
    }
    return "failed";
  }
  if (r->status >= 200 && r->status < 300) return {};
  return "answered " + std::to_string(r->status);
}

void Outbox::Notify(const approval::Notice& n) {
  const Time at = clock_();
  store::Outgoing o{0, std::string(n.event), SubjectOf(n), Body(n, at, pages_), at};
  auto ok = store_.Write([&](store::Tx& tx) { return tx.AddOutgoing(o); });
  if (!ok)
    log::Printf("webhook: %s for %s not left for the server: %s", o.event.c_str(),
                approval::RequestIDPrefix(o.subject).c_str(), ok.error().Text().c_str());
}

Result<std::size_t> SendOutgoing(store::Store& store, Notifier& notifier, std::size_t limit) {
  std::vector<store::Outgoing> taken;
  ZEL_TRY(store.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(taken, tx.TakeOutgoing(limit));
    return {};
  }));
  for (const store::Outgoing& o : taken) notifier.Send(o.event, o.subject, o.body);
  return taken.size();
}

}  // namespace zel::server::notify
