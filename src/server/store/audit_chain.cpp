/*
 * Links stored audit rows into a hash chain, checks that chain and exports it. SealAudit repeats
 * sealBatch, one write transaction at a time; each takes up the saved head, adds links and
 * checkpoints and stores the head with them, so the head and its links commit together.
 * VerifyAudit and ExportAudit first fix the range of ids with readBounds and then walk it in
 * windows, each read in a transaction of its own. Sealing and verification both hash through
 * NextLink over the canonical objects, so a change to what those objects hold breaks chains
 * already stored.
 */
#include "server/store/audit_chain.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "base/crypto.h"
#include "json/writer.h"

namespace zel::server::store {
namespace {

// Ids read per transaction by verification and export.
constexpr std::int64_t kWindow = 1000;

// Text keeps all digits of a 64-bit value; a double is exact only up to 2^53, and a time in
// nanoseconds is far beyond that.
std::string decimal(std::int64_t v) { return std::to_string(v); }

Result<void> linkGap(Tx& tx, AuditSeal& head, std::int64_t id) {
  const std::string link = NextLink(head.link, CanonicalGap(id));
  ZEL_TRY(tx.AddAuditLink(AuditLink{id, link, true}));
  // The head moves only once the link is stored, and it moves for a gap just as for an event, so
  // the next link follows from the gap's.
  head.sealed_id = id;
  head.link = link;
  return {};
}

Result<void> checkpoint(Tx& tx, AuditSeal& head, const ChainSigner& signer, const Time& now) {
  // VerifyAudit builds this text again from the stored checkpoint, so id, link and time must come
  // back from the store unchanged, the time to the nanosecond.
  ZEL_TRY_ASSIGN(auto sig, signer.sign(CheckpointText(head.sealed_id, head.link, now)));
  ZEL_TRY(tx.AddAuditCheckpoint(AuditCheckpoint{0, head.sealed_id, head.link, now, signer.signer_id, std::move(sig)}));
  head.checkpoint_id = head.sealed_id;
  head.checkpoint_at = now;
  return {};
}

// One transaction's worth of sealing; `more` when another may find more.
Result<void> sealBatch(Tx& tx, const SealOptions& o, std::chrono::nanoseconds bound, SealReport& r, bool& more) {
  ZEL_TRY_ASSIGN(AuditSeal head, tx.GetAuditSeal());
  const Time now = o.now();
  ZEL_TRY_ASSIGN(auto rows, tx.ListStoredAudit(head.sealed_id + 1, INT64_MAX, o.batch));
  // A full read suggests that more rows wait. The batch must be at least 1, or an empty read would
  // count as full.
  more = rows.size() == o.batch;
  // Gaps do not show up in rows, so they have their own limit: one transaction writes at most
  // batch gap links besides the batch event links.
  std::size_t budget = o.batch;
  // Counts ids, gaps included, since the last checkpoint. It is asked after an event only, so a
  // run of gaps can take the distance past checkpoint_every.
  auto due = [&] { return o.signer != nullptr && head.sealed_id - head.checkpoint_id >= o.checkpoint_every; };
  for (const StoredAudit& e : rows) {
    std::int64_t next = head.sealed_id + 1;
    if (e.id > next) {
      // Every id below waiting_below was handed out before waiting_since:
      // once the bound has passed since, those still missing were rolled
      // back. SQLite commits in id order, so a gap there is final at once.
      const bool waited = bound.count() == 0 || (head.waiting_below > next && !head.waiting_since.IsZero() &&
                                                 now.Sub(head.waiting_since) >= bound);
      // Ids from waiting_below on have not been waited for yet. Say the head is at 10,
      // waiting_below is 15, the bound has passed and row 12 has turned up meanwhile: 11 becomes a
      // gap and 12 is linked, then row 15 makes 13 and 14 gaps.
      const std::int64_t upto = bound.count() == 0 ? e.id : std::min(e.id, head.waiting_below);
      if (waited) {
        for (; next < upto && budget > 0; ++next, --budget, ++r.gaps) ZEL_TRY(linkGap(tx, head, next));
        // The gap is longer than the budget, so another transaction has to go on with it even if
        // rows was not full. With a bound of 0, a batch of 500 and 1201 as the first row, ids 1 to
        // 500 are sealed, then 501 to 1000, then 1001 to 1200 and the row itself.
        if (budget == 0 && next < e.id) {
          more = true;
          break;
        }
      }
      if (next < e.id) {
        // The wait starts anew only when the earlier one covers none of the ids still missing.
        // Setting the time on each run would keep pushing it forward, and the gap would never grow
        // old enough.
        if (head.waiting_below <= next) {
          head.waiting_below = e.id;
          head.waiting_since = now;
        }
        // Later rows have to wait too, since each link hashes the one before it. With more left
        // true, SealAudit would spin on this gap until the bound had passed.
        more = false;
        break;
      }
    }
    // Here e.id is always head.sealed_id + 1: any ids between have been sealed as gaps, or the
    // loop has ended.
    head.link = NextLink(head.link, CanonicalAudit(e));
    ZEL_TRY(tx.AddAuditLink(AuditLink{e.id, head.link, false}));
    head.sealed_id = e.id;
    ++r.linked;
    if (due()) {
      ZEL_TRY(checkpoint(tx, head, *o.signer, now));
      ++r.checkpoints;
    }
  }
  // Also reached after a break above, so a quiet or waiting trail still gets its head signed, but
  // only if something was sealed since the last checkpoint. A zero checkpoint_at means there has
  // been none, and no interval is waited for.
  if (o.signer != nullptr && head.sealed_id > head.checkpoint_id &&
      (head.checkpoint_at.IsZero() || now.Sub(head.checkpoint_at) >= o.checkpoint_interval)) {
    ZEL_TRY(checkpoint(tx, head, *o.signer, now));
    ++r.checkpoints;
  }
  r.sealed_id = head.sealed_id;
  // Stored even when nothing was linked, because the head also carries waiting_below and
  // waiting_since to the next run.
  return tx.PutAuditSeal(head);
}

// One window of ids: the events and links in [lo, hi).
struct Window {
  std::map<std::int64_t, StoredAudit> events;
  std::map<std::int64_t, AuditLink> links;
};
Result<Window> readWindow(Store& store, std::int64_t lo, std::int64_t hi) {
  Window w;
  ZEL_TRY(store.Read([&](Tx& tx) -> Result<void> {
    // Ids are unique, so a limit as large as the window cannot cut the list short.
    ZEL_TRY_ASSIGN(auto events, tx.ListStoredAudit(lo, hi, static_cast<std::size_t>(hi - lo)));
    ZEL_TRY_ASSIGN(auto links, tx.ListAuditLinks(lo, hi));
    for (StoredAudit& e : events) w.events.emplace(e.id, std::move(e));
    for (AuditLink& l : links) w.links.emplace(l.id, std::move(l));
    return {};
  }));
  return w;
}

// An id may have an event, a link or both, and the walks need each once and in order: events 1, 2,
// 4 and links 1, 2, 3 give 1, 2, 3, 4. unique drops only neighbours, hence the sort before it.
std::vector<std::int64_t> idsOf(const Window& w) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, e] : w.events) ids.push_back(id);
  for (const auto& [id, l] : w.links) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

struct Bounds {
  AuditSeal head;
  std::int64_t last_event = 0, last_link = 0;
  bool below_first = false;  // an event with an id below 1
  std::vector<AuditCheckpoint> checkpoints;
};
Result<Bounds> readBounds(Store& store) {
  Bounds b;
  ZEL_TRY(store.Read([&](Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(b.head, tx.GetAuditSeal());
    ZEL_TRY_ASSIGN(b.last_event, tx.LastAuditID());
    ZEL_TRY_ASSIGN(b.last_link, tx.LastAuditLinkID());
    // The walks start at id 1 and would pass over such rows; one is enough to know.
    ZEL_TRY_ASSIGN(auto low, tx.ListStoredAudit(INT64_MIN, 1, 1));
    b.below_first = !low.empty();
    // Both walks go through this list once with a single index, so it has to be in the order of
    // sealed_id.
    ZEL_TRY_ASSIGN(b.checkpoints, tx.ListAuditCheckpoints());
    return {};
  }));
  return b;
}

}  // namespace

// The id is part of what is hashed, so a row moved to another id no longer gives its link. Adding,
// dropping or renaming a field here makes rows sealed before fail as "edited".
json::Object CanonicalAudit(const StoredAudit& e) {
  return {{"id", decimal(e.id)},     {"at", decimal(e.at)},          {"action", e.action},
          {"actor", e.actor},        {"address", e.address},         {"subject", e.subject},
          {"details", e.details},    {"target_user", e.target_user}, {"target_host", e.target_host},
          {"device_id", e.device_id}};
}

json::Object CanonicalGap(std::int64_t id) { return {{"id", decimal(id)}, {"gap", "rolled back"}}; }

std::string NextLink(std::string_view prev, const json::Object& canonical) {
  // Only strings inside: the writer cannot fail.
  std::string text(prev);
  text += json::Write(json::Value(canonical)).value_or("");
  return crypto::Sha256Hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The labels, the line breaks and the last newline are all signed; any change to them fails the
// checkpoints already stored.
std::string CheckpointText(std::int64_t sealed_id, std::string_view link, const Time& at) {
  return "zel-gateway audit checkpoint v1\nsealed_id " + decimal(sealed_id) + "\nlink " + std::string(link) + "\nat " +
         decimal(at.UnixNano()) + "\n";
}

Result<SealReport> SealAudit(Store& store, const SealOptions& o) {
  SealReport total;
  const auto bound = store.TransactionBound();
  for (;;) {
    SealReport r;
    bool more = false;
    ZEL_TRY_WRAP(store.Write([&](Tx& tx) -> Result<void> {
      // Set afresh inside the callback, so if it were run again, counts from an undone attempt
      // would not be added in.
      r = SealReport{};
      return sealBatch(tx, o, bound, r, more);
    }),
                 "seal the audit trail");
    // A position, not a count, so the last batch's value stands. If a later batch fails, no report
    // is returned, but earlier ones stay committed and the next call goes on from their head.
    total.sealed_id = r.sealed_id;
    total.linked += r.linked;
    total.gaps += r.gaps;
    total.checkpoints += r.checkpoints;
    if (!more) return total;
  }
}

Result<AuditVerdict> VerifyAudit(Store& store, const ChainVerifier& verify) {
  ZEL_TRY_ASSIGN(Bounds b, readBounds(store));
  AuditVerdict v;
  v.sealed_id = b.head.sealed_id;
  v.checkpoints = static_cast<std::int64_t>(b.checkpoints.size());
  auto found = [&](std::int64_t id, const char* kind, std::string text) {
    v.finding = AuditFinding{id, kind, std::move(text)};
  };
  if (b.below_first) {
    found(0, "inserted", "an event with an id below the first");
    return v;
  }
  auto signedWell = [&](const AuditCheckpoint& c) {
    return verify(CheckpointText(c.sealed_id, c.link, c.at), c.signature, c.signer);
  };

  std::string prev;
  std::int64_t expected = 1;
  // Kept back instead of reported at once, because what follows decides its kind. With links 1 to
  // 5, events 1, 2, 3 and 5 give "deleted" at 4 as soon as 5 is met; events 1 to 3 alone give
  // "truncated" at 4 after the loop.
  std::optional<std::int64_t> missing_from;  // first sealed event found gone
  std::size_t cp = 0;
  // One past the highest id named by an event, a link or the head, as windows leave out their
  // upper end. An end of 2501 gives windows from 1, 1001 and 2001.
  const std::int64_t end = std::max({b.last_event, b.last_link, b.head.sealed_id}) + 1;
  for (std::int64_t lo = 1; lo < end && !v.finding; lo += kWindow) {
    ZEL_TRY_ASSIGN(Window w, readWindow(store, lo, std::min(end, lo + kWindow)));
    for (std::int64_t id : idsOf(w)) {
      auto e = w.events.find(id);
      auto l = w.links.find(id);
      const bool has_event = e != w.events.end();
      if (has_event) ++v.events;
      if (l == w.links.end()) {
        // Sealing leaves no id out, so below the last link an event without one came in later.
        // Above it, the event is merely waiting for the sealer.
        if (id <= b.last_link) {
          found(id, "inserted", "an event the chain does not hold");
          break;
        }
        // Not sealed yet; sealed events gone before it were deleted.
        if (missing_from) {
          found(*missing_from, "deleted", "a sealed event is gone");
          break;
        }
        continue;
      }
      const AuditLink& link = l->second;
      // Neither event nor link is left for the ids between, or they would have been walked.
      if (id != expected) {
        found(expected, "deleted",
              Sprintf("ids %lld to %lld are gone from the chain", static_cast<long long>(expected),
                      static_cast<long long>(id - 1)));
        break;
      }
      if (has_event && link.gap) {
        found(id, "inserted", "an event at the id of a rolled-back insert");
        break;
      }
      // Without the row its link cannot be computed again. The stored link is taken as it is, so
      // that the rows after it can still be checked.
      if (!has_event && !link.gap) {
        if (!missing_from) missing_from = id;
      } else {
        if (missing_from) {
          found(*missing_from, "deleted", "a sealed event is gone");
          break;
        }
        if (NextLink(prev, has_event ? CanonicalAudit(e->second) : CanonicalGap(id)) != link.link) {
          found(id, "edited", "the stored row does not give its link");
          break;
        }
      }
      prev = link.link;
      expected = id + 1;
      // Takes the checkpoints up to this id. One with a smaller sealed_id was never met at its own
      // id, which the second test reports.
      for (; cp < b.checkpoints.size() && b.checkpoints[cp].sealed_id <= id && !v.finding; ++cp) {
        const AuditCheckpoint& c = b.checkpoints[cp];
        // The signature comes first: a link that is not properly signed proves nothing about the
        // chain.
        if (!signedWell(c)) {
          found(c.sealed_id, "signature", "the checkpoint's signature is not good");
        } else if (c.sealed_id != id || c.link != link.link) {
          found(c.sealed_id, "rewritten", "the chain does not reach the link the checkpoint signed");
        }
      }
      // Leaves this window only; the outer loop's condition then ends the walk.
      if (v.finding) break;
    }
  }
  if (v.finding) return v;
  // The first id that has no link, where the lost part would begin.
  const std::int64_t beyond = b.last_link + 1;
  if (missing_from) {
    found(*missing_from, "truncated", "the sealed events from here on are gone");
  } else if (b.head.sealed_id > b.last_link) {
    found(beyond, "truncated", Sprintf("the chain's head names id %lld", static_cast<long long>(b.head.sealed_id)));
  } else if (cp < b.checkpoints.size()) {
    // The walk ended before reaching this checkpoint. Its signature is tested first, so that only
    // a good one counts as a sign of a lost tail.
    const AuditCheckpoint& c = b.checkpoints[cp];
    if (!signedWell(c)) {
      found(c.sealed_id, "signature", "the checkpoint's signature is not good");
    } else {
      found(beyond, "truncated", Sprintf("a checkpoint names id %lld", static_cast<long long>(c.sealed_id)));
    }
  }
  return v;
}

Result<void> ExportAudit(Store& store, std::int64_t since, const ExportSink& sink) {
  ZEL_TRY_ASSIGN(Bounds b, readBounds(store));
  const std::int64_t first = std::max<std::int64_t>(since, 1);
  std::string prev;
  // The first line's "prev" is the link of the id before it, which lies outside the range. If that
  // id has no link, "prev" stays empty.
  if (first > 1) {
    ZEL_TRY_ASSIGN(Window before, readWindow(store, first - 1, first));
    if (auto l = before.links.find(first - 1); l != before.links.end()) prev = l->second.link;
  }
  std::size_t cp = 0;
  while (cp < b.checkpoints.size() && b.checkpoints[cp].sealed_id < first) ++cp;
  // The head is left out, unlike in VerifyAudit: an id with neither event nor link has no line to
  // write.
  const std::int64_t end = std::max({b.last_event, b.last_link}) + 1;
  for (std::int64_t lo = first; lo < end; lo += kWindow) {
    ZEL_TRY_ASSIGN(Window w, readWindow(store, lo, std::min(end, lo + kWindow)));
    for (std::int64_t id : idsOf(w)) {
      auto e = w.events.find(id);
      auto l = w.links.find(id);
      json::Object line;
      // Each id from idsOf is in at least one map, so when there is no event, l points at a link.
      if (e != w.events.end()) {
        line = CanonicalAudit(e->second);
      } else if (l->second.gap) {
        line = CanonicalGap(id);
      } else {
        // A sealed event whose row is gone still gets a line with its link, so a reader can follow
        // the chain across it.
        line = {{"id", decimal(id)}, {"missing", "event"}};
      }
      const bool sealed = l != w.links.end();
      line["link"] = sealed ? l->second.link : "";
      // Written before prev moves on to this id's own link. An unsealed event leaves prev as it
      // was.
      line["prev"] = sealed ? prev : "";
      if (sealed) prev = l->second.link;
      ZEL_TRY(sink(line));
      // A checkpoint follows the first exported id at or past the one it seals.
      for (; cp < b.checkpoints.size() && b.checkpoints[cp].sealed_id <= id; ++cp) {
        const AuditCheckpoint& c = b.checkpoints[cp];
        ZEL_TRY(sink(json::Object{{"checkpoint", json::Object{{"sealed_id", decimal(c.sealed_id)},
                                                              {"link", c.link},
                                                              {"at", decimal(c.at.UnixNano())},
                                                              {"signer", c.signer},
                                                              {"signature", Base64Encode(c.signature)}}}}));
      }
    }
  }
  return {};
}

}  // namespace zel::server::store
