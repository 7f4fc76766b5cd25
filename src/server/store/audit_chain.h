#pragma once
// The audit trail chained after the fact, so that writers of events never
// wait for each other: a sealer links the events in id order,
//
//   link(id) = hex SHA-256(link(id - 1) as its 64 hex characters || canonical JSON of the stored row)
//
// (the first id follows the empty text), and now and then signs the chain's
// head as a checkpoint. An id missing below a committed one is sealed as a
// gap once it has been missing longer than any transaction can run
// (Store::TransactionBound): its insert was rolled back. Verification walks
// the chain from the first id and names the first break.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "server/store/store.h"

namespace zel::server::store {

// What signs checkpoints: the key's ID and a signature over a text.
struct ChainSigner {
  std::string signer_id;
  std::function<Result<Bytes>(std::string_view text)> sign;
};

struct SealOptions {
  std::int64_t checkpoint_every = 1000;           // sealed ids between checkpoints
  std::chrono::seconds checkpoint_interval{900};  // or this long, when anything new was sealed
  const ChainSigner* signer = nullptr;            // none: no checkpoints
  std::function<Time()> now = [] { return Time::Now(); };
  std::size_t batch = 500;  // ids per transaction, far inside the statement timeout
};

struct SealReport {
  std::int64_t sealed_id = 0;  // the chain's head after sealing
  std::int64_t linked = 0, gaps = 0, checkpoints = 0;
};

// Seals what can be sealed now, in transactions of `batch` ids; safe to
// run from several processes at once (they take turns on the sealer's
// row).
Result<SealReport> SealAudit(Store& store, const SealOptions& options);

// The canonical object of a stored event (every column as text), and of
// a gap; what each link hashes, and what an export line holds besides
// "link" and "prev".
json::Object CanonicalAudit(const StoredAudit& e);
json::Object CanonicalGap(std::int64_t id);
std::string NextLink(std::string_view prev, const json::Object& canonical);

// The text a checkpoint's signature covers: names the sealed id, its link
// and the time, under a first line of its own (never a JSON text, so it
// cannot pass for a signed answer).
std::string CheckpointText(std::int64_t sealed_id, std::string_view link, const Time& at);

// True when `signature` by the key `signer` is good over `text`.
using ChainVerifier =
    std::function<bool(std::string_view text, std::span<const std::uint8_t> signature, std::string_view signer)>;

// The first break: the id, and its kind: "edited" (a row's link does not
// follow), "deleted" (a sealed id is gone), "inserted" (an event where the
// chain has none or has a gap), "truncated" (the head or a checkpoint
// names ids beyond the last event), "signature" (a checkpoint's signature
// is not good), "rewritten" (the chain does not reach a checkpoint's link).
struct AuditFinding {
  std::int64_t id = 0;
  std::string kind;
  std::string text;
};

struct AuditVerdict {
  std::int64_t events = 0;  // present
  std::int64_t sealed_id = 0;
  std::int64_t checkpoints = 0;
  std::optional<AuditFinding> finding;  // none: intact
};

// Reads the whole chain, in transactions of a bounded size.
Result<AuditVerdict> VerifyAudit(Store& store, const ChainVerifier& verify);

// One line of an export: an event or a gap (its canonical object with
// "link" and "prev"; an event not sealed yet has them empty), or a
// checkpoint (after the id it seals).
using ExportSink = std::function<Result<void>(const json::Object& line)>;
// The ids from `since` on, oldest first.
Result<void> ExportAudit(Store& store, std::int64_t since, const ExportSink& sink);

}  // namespace zel::server::store
