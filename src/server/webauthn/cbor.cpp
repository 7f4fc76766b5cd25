/*
 * Reads CBOR in two passes: a walk over the raw bytes measures the first item and refuses what is
 * out of bounds, then libcbor decodes just the bytes the walk measured. Lookups and typed reads
 * work on the decoded tree and return pointers and views into it, so the owning Loaded must
 * outlive them. The typed reads answer nullopt for a null item, so the nullptr of an absent key
 * can be passed straight to them.
 */
#include "server/webauthn/cbor.h"

#include <cstring>
#include <limits>

namespace zel::server::webauthn {
namespace {

struct Walker {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  // Cannot wrap: each step forward is checked against Left() first, so pos stays at or below
  // data.size().
  std::size_t Left() const { return data.size() - pos; }

  // One item and everything nested in it; recursion is bounded by kMaxCborDepth.
  Result<void> Item(int depth) {
    // The outermost item has depth 0, so an item at depth 16 is still read and one at depth 17 is
    // refused.
    if (depth > kMaxCborDepth) return Fail(Errorf("CBOR nested deeper than %d", kMaxCborDepth));
    if (Left() == 0) return Fail(Error::New("CBOR item cut short"));
    const std::uint8_t initial = data[pos++];
    const int major = initial >> 5;
    const int info = initial & 0x1f;
    std::uint64_t arg = 0;
    if (info < 24) {
      arg = static_cast<std::uint64_t>(info);
    } else if (info <= 27) {
      // Info 24 to 27 announces 1, 2, 4 or 8 argument bytes, big-endian: info 25 gives n = 2, and
      // bytes 01 00 make arg 256.
      const std::size_t n = std::size_t{1} << (info - 24);
      if (Left() < n) return Fail(Error::New("CBOR item cut short"));
      for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | data[pos++];
    } else if (info == 31) {
      // Authenticators write definite lengths only (CTAP2's canonical form),
      // and browsers re-encode what they pass on the same way.
      return Fail(Error::New("CBOR indefinite length"));
    } else {
      return Fail(Error::New("CBOR reserved additional information"));
    }
    switch (major) {
      case 0:
      case 1:
        return {};
      case 2:
      case 3:
        // Compared in 64 bits before the cast, so a huge declared length can neither be truncated
        // nor push pos past the end.
        if (arg > Left()) return Fail(Error::New("CBOR string longer than its input"));
        pos += static_cast<std::size_t>(arg);
        return {};
      case 4:
      case 5: {
        // Each element takes at least one byte: a count beyond what is left
        // is refused before anything is walked.
        const std::uint64_t limit = major == 4 ? Left() : Left() / 2;
        // Halving what is left, rather than doubling arg, keeps arg * 2 below from overflowing.
        // With 5 bytes left, a map of 2 pairs goes on and one of 3 is refused.
        if (arg > limit) return Fail(Error::New("CBOR container longer than its input"));
        const std::uint64_t items = major == 4 ? arg : arg * 2;
        for (std::uint64_t i = 0; i < items; ++i) ZEL_TRY(Item(depth + 1));
        return {};
      }
      // A tag's argument is its number, not a length. The tagged item counts as one level deeper,
      // so a long chain of tags meets the depth limit too.
      case 6:
        return Item(depth + 1);
      default:  // 7: simple values and floats
        // Floats need nothing more, as their bytes were consumed as arg. The two-byte form is only
        // well-formed from 32 up: f8 10 is refused, f8 20 passes.
        if (info == 24 && arg < 32) return Fail(Error::New("CBOR simple value in two bytes"));
        return {};
    }
  }
};

// Goes through the whole map instead of stopping at the first match, since only then is a second
// one seen. Duplicates of keys other than the one sought go unnoticed. An absent key is a success
// holding nullptr, distinct from a failure.
Result<const cbor_item_t*> Find(const cbor_item_t* map, auto&& matches) {
  if (map == nullptr || !cbor_isa_map(map) || !cbor_map_is_definite(map)) return Fail(Error::New("not a CBOR map"));
  const cbor_pair* pairs = cbor_map_handle(map);
  const cbor_item_t* found = nullptr;
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    if (!matches(pairs[i].key)) continue;
    if (found != nullptr) return Fail(Error::New("CBOR map key given twice"));
    found = pairs[i].value;
  }
  return found;
}

}  // namespace

Result<std::size_t> CborItemLength(std::span<const std::uint8_t> data) {
  Walker w{data};
  ZEL_TRY(w.Item(0));
  return w.pos;
}

Result<Loaded> LoadCbor(std::span<const std::uint8_t> data) {
  ZEL_TRY_ASSIGN(std::size_t length, CborItemLength(data));
  cbor_load_result result{};
  // Bytes after the item are not an error here; a caller that forbids them compares the returned
  // length with its input's size.
  CborPtr item(cbor_load(data.data(), length, &result));
  if (!item || result.error.code != CBOR_ERR_NONE) return Fail(Error::New("CBOR not decoded"));
  // The walk and libcbor must agree on where the item ends.
  if (result.read != length) return Fail(Error::New("CBOR item length disagrees"));
  return Loaded{std::move(item), length};
}

Result<const cbor_item_t*> MapFind(const cbor_item_t* map, std::string_view text_key) {
  // A key that is not text gives nullopt, which equals no text_key, so maps with mixed key types
  // can be searched.
  return Find(map, [&](const cbor_item_t* key) { return CborText(key) == text_key; });
}

Result<const cbor_item_t*> MapFind(const cbor_item_t* map, std::int64_t int_key) {
  return Find(map, [&](const cbor_item_t* key) { return CborInt(key) == int_key; });
}

std::optional<std::int64_t> CborInt(const cbor_item_t* item) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (item == nullptr) return std::nullopt;
  if (cbor_isa_uint(item)) {
    std::uint64_t v = cbor_get_int(item);
    if (v > kMax) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    std::uint64_t v = cbor_get_int(item);  // the value is -1 - v
    // With v at most kMax the result fits: v = 6 gives -7, and v = kMax gives exactly the lowest
    // int64.
    if (v > kMax) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> CborBytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::span<const std::uint8_t>(cbor_bytestring_handle(item), cbor_bytestring_length(item));
}

std::optional<std::string_view> CborText(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

}  // namespace zel::server::webauthn
