#pragma once
// CBOR (RFC 8949) read with libcbor under bounds. Every input is first
// walked without building anything, refusing indefinite lengths, lengths
// beyond the input and nesting deeper than kMaxCborDepth: libcbor allocates
// by the sizes an item declares and frees nested items recursively, so it
// only ever sees items that are well-formed, shallow and no larger than
// their bytes.

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zel::server::webauthn {

inline constexpr int kMaxCborDepth = 16;

// The length in bytes of the well-formed item at the start of data; fails
// with the reason when there is none within the bounds above.
Result<std::size_t> CborItemLength(std::span<const std::uint8_t> data);

struct CborFree {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborFree>;

struct Loaded {
  CborPtr item;
  std::size_t length = 0;  // bytes of data it took
};
// The first item of data, decoded.
Result<Loaded> LoadCbor(std::span<const std::uint8_t> data);

// The value under a key of a definite map: nullptr when the key is absent;
// fails when it is there twice (two readers could take different ones).
Result<const cbor_item_t*> MapFind(const cbor_item_t* map, std::string_view text_key);
Result<const cbor_item_t*> MapFind(const cbor_item_t* map, std::int64_t int_key);

// The value of an integer item within int64; nullopt for anything else.
std::optional<std::int64_t> CborInt(const cbor_item_t* item);
// The bytes of a definite byte string / text string; nullopt for anything else.
std::optional<std::span<const std::uint8_t>> CborBytes(const cbor_item_t* item);
std::optional<std::string_view> CborText(const cbor_item_t* item);

}  // namespace zel::server::webauthn
