/*
 * Keeps signed answers in a map beside a recency list; each entry holds its position in that list,
 * so both change together under mu_. A caller takes Mark, reads its request, then calls Get, which
 * reuses the kept answer or signs a new one; Peek serves a kept one without that read. Forget and
 * ForgetOpen raise counters besides dropping entries, and Get compares these with the ticket to
 * tell whether the read came before a change.
 */
#include "server/keys/answer_cache.h"

#include <algorithm>

namespace zel::server::keys {

AnswerCache::AnswerCache(std::size_t capacity, std::chrono::milliseconds open_for, Clock clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), open_for_(open_for), clock_(std::move(clock)) {}

std::size_t AnswerCache::slotOf(std::string_view request_id) {
  return std::hash<std::string_view>{}(request_id) % kSlots;
}

AnswerCache::Ticket AnswerCache::Mark(std::string_view request_id) const {
  std::lock_guard lock(mu_);
  return {open_forgets_, slot_forgets_[slotOf(request_id)]};
}

bool AnswerCache::forgotten(std::string_view request_id, const Ticket* t) const {
  if (t == nullptr) return false;
  // A ticket of {2, 5} against counters now at 2 and 6 means the slot saw a Forget after the
  // ticket was taken.
  return t->open != open_forgets_ || t->forgot != slot_forgets_[slotOf(request_id)];
}

Result<SignedAnswer> AnswerCache::Get(std::string_view request_id, std::uint64_t version,
                                      const std::function<Result<std::string>()>& sign, bool final,
                                      const Ticket* read) {
  const std::string id(request_id);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end() && it->second.version == version) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      // Read again just now: an open answer is fresh again, unless a change
      // was told after the read.
      it->second.stored = clock_();
      it->second.servable = !forgotten(id, read);
      ++hits_;
      return it->second.body;
    }
    ++misses_;
  }

  // Signed without the lock, so two callers that miss on one ID may both sign; the later one finds
  // the entry below and the versions decide.
  ZEL_TRY_ASSIGN(auto made, sign());
  auto body = std::make_shared<const std::string>(std::move(made));
  const auto now = clock_();

  std::lock_guard lock(mu_);
  // Checked after signing and under the lock, so a forget told during the signing counts too.
  const bool servable = !forgotten(id, read);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    // Another caller may have stored a newer answer while this one was signed.
    if (it->second.version <= version) {
      // The list position is carried over. With version 7 stored and 6 just signed, 7 stays kept
      // while this caller still gets its own 6.
      it->second = Entry{version, body, final, now, it->second.lru, servable};
    }
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return body;
  }
  if (entries_.size() >= capacity_) {
    // The map entry goes first, because its key is read from the list node that pop_back destroys.
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(id);
  entries_.emplace(id, Entry{version, body, final, now, lru_.begin(), servable});
  return body;
}

SignedAnswer AnswerCache::Peek(std::string_view request_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(request_id));
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  // With open_for at 500 ms, an open answer 499 ms old is served and one 500 ms old is not; zero
  // serves no open answer.
  if (!e.final && (!e.servable || open_for_.count() <= 0 || clock_() - e.stored >= open_for_)) return nullptr;
  lru_.splice(lru_.begin(), lru_, e.lru);
  ++hits_;
  return e.body;
}

void AnswerCache::Forget(std::string_view request_id) {
  std::lock_guard lock(mu_);
  // Counted even when no entry is kept, because a caller may be signing an answer from an earlier
  // read right now.
  ++slot_forgets_[slotOf(request_id)];
  if (auto it = entries_.find(std::string(request_id)); it != entries_.end()) {
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
}

void AnswerCache::ForgetOpen() {
  std::lock_guard lock(mu_);
  ++open_forgets_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.final) {
      ++it;
      continue;
    }
    lru_.erase(it->second.lru);
    it = entries_.erase(it);
  }
}

std::size_t AnswerCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t AnswerCache::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::uint64_t AnswerCache::Misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

}  // namespace zel::server::keys
