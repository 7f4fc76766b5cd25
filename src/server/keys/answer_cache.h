#pragma once
// Signed poll answers kept until their request changes, so that a client
// polling an unchanged request costs a lookup, not a signature. Entries are
// keyed by request ID and hold the answer of one version of the request (the
// caller's counter, raised on every change of anything the answer shows);
// the least recently used entry goes when the cache is full. Thread-safe;
// no lock is held while an answer is signed.
//
// An answer marked final (its request decided: nothing it shows can change
// again) may be served by Peek without asking the database; an open one only
// while it is younger than `open_for`, which bounds how stale an answer about
// a request decided elsewhere (another instance, the pages) can be, and
// only until the request is forgotten (told of a change).
//
// A change told while a caller was reading its request must not be undone
// by the answer it then keeps: the caller takes a Ticket before it reads,
// and an open answer made on a read older than a Forget of its request (or
// a ForgetOpen) is kept, but not served by Peek until a later read confirms
// its version.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace zel::server::keys {

using SignedAnswer = std::shared_ptr<const std::string>;

class AnswerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Which forgets a read came before; see above.
  struct Ticket {
    std::uint64_t open = 0;    // ForgetOpen calls
    std::uint64_t forgot = 0;  // Forget calls of the request's slot
  };

  explicit AnswerCache(std::size_t capacity = 4096, std::chrono::milliseconds open_for = std::chrono::milliseconds(0),
                       Clock clock = std::chrono::steady_clock::now);

  // Taken before reading the request.
  Ticket Mark(std::string_view request_id) const;

  // The answer for `request_id` at `version`: the kept one when it is of
  // this version, else the one `sign` makes, which is kept in place of any
  // other version (unless a newer version was stored meanwhile). A failure
  // of `sign` is returned and nothing is kept. `final`: see above. `read`:
  // the ticket taken before the version was read (none: nothing forgotten
  // meanwhile).
  Result<SignedAnswer> Get(std::string_view request_id, std::uint64_t version,
                           const std::function<Result<std::string>()>& sign, bool final = false,
                           const Ticket* read = nullptr);

  // The kept answer that may be served without reading the request: a
  // final one, or an open one stored less than `open_for` ago; else null.
  SignedAnswer Peek(std::string_view request_id);

  // Drops the entry of a request (for instance once it is deleted).
  void Forget(std::string_view request_id);
  // Drops every open answer, keeping the final ones, which nothing can
  // have changed.
  void ForgetOpen();

  std::size_t Size() const;
  std::uint64_t Hits() const;
  std::uint64_t Misses() const;

 private:
  struct Entry {
    std::uint64_t version;
    SignedAnswer body;
    bool final;
    std::chrono::steady_clock::time_point stored;
    std::list<std::string>::iterator lru;  // position in lru_
    bool servable = true;                  // an open answer Peek may serve (within open_for)
  };
  // Forgets are counted by slots of request IDs: a request sharing a slot
  // with one forgotten costs a read, never a stale answer.
  static constexpr std::size_t kSlots = 1024;
  static std::size_t slotOf(std::string_view request_id);
  // Whether something was forgotten since `t` was taken; mu_ held.
  bool forgotten(std::string_view request_id, const Ticket* t) const;

  const std::size_t capacity_;
  const std::chrono::milliseconds open_for_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently used first
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t open_forgets_ = 0;
  std::array<std::uint64_t, kSlots> slot_forgets_{};
};

}  // namespace zel::server::keys
