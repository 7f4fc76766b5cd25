#pragma once
// A stored row described once: a list of columns, each with its name and the
// codec between a record's member and a cell. SQL text, binding and reading
// for every engine are made from these lists (see sql.h), so a column is
// added in one line.
//
// Cells are of four kinds: NULL, 64-bit integer, text, bytes. The zero time
// is NULL, other times are nanoseconds since the epoch; lists and details
// are JSON text.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "server/store/store.h"

namespace zel::server::store {

// A value bound to a statement. Views point into the record being written,
// which outlives the statement.
using Value = std::variant<std::monostate, std::int64_t, std::string_view, std::span<const std::uint8_t>, std::string>;

// One row of a result, as an engine reads it.
class Cells {
 public:
  virtual ~Cells() = default;
  virtual bool Null(int i) const = 0;
  virtual std::int64_t Int(int i) const = 0;
  virtual std::string Text(int i) const = 0;
  virtual Bytes Blob(int i) const = 0;
};

// The codecs, one pair per member type. Decode returns false for a cell it
// cannot read.
inline Result<Value> Encode(std::string_view s) { return Value(s); }
inline Result<Value> Encode(const std::string& s) { return Value(std::string_view(s)); }
inline Result<Value> Encode(std::span<const std::uint8_t> b) { return Value(b); }
inline Result<Value> Encode(const Bytes& b) { return Value(std::span<const std::uint8_t>(b)); }
inline Result<Value> Encode(std::int64_t v) { return Value(v); }
inline Result<Value> Encode(const Time& t) { return t.IsZero() ? Value() : Value(t.UnixNano()); }
// A flag, as 0 or 1. Only a bool itself: a pointer or a literal never
// converts to one here.
template <std::same_as<bool> B>
Result<Value> Encode(B b) {
  return Value(std::int64_t{b ? 1 : 0});
}
// A list of names (a request's approver groups), as a JSON array.
Result<Value> Encode(const std::vector<std::string>& names);
// A server's ports, as a JSON array.
Result<Value> Encode(const std::vector<std::int64_t>& ports);
// An audit event's details, as a JSON object.
Result<Value> Encode(const json::Object& details);
// A status, as its stored word (StatusWord).
inline Result<Value> Encode(DeviceStatus s) { return Value(StatusWord(s)); }
inline Result<Value> Encode(RequestStatus s) { return Value(StatusWord(s)); }

inline bool Decode(const Cells& c, int i, std::string& out) {
  out = c.Text(i);
  return true;
}
inline bool Decode(const Cells& c, int i, Bytes& out) {
  out = c.Blob(i);
  return true;
}
inline bool Decode(const Cells& c, int i, std::int64_t& out) {
  out = c.Int(i);
  return true;
}
inline bool Decode(const Cells& c, int i, bool& out) {
  out = c.Int(i) != 0;
  return true;
}
inline bool Decode(const Cells& c, int i, Time& out) {
  if (c.Null(i)) {
    out = Time();
  } else {
    std::int64_t ns = c.Int(i);
    out = Time::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
  }
  return true;
}
// Unreadable names and details read as none; unreadable ports fail.
bool Decode(const Cells& c, int i, std::vector<std::string>& out);
bool Decode(const Cells& c, int i, std::vector<std::int64_t>& out);
bool Decode(const Cells& c, int i, json::Object& out);
// A word that is no status fails: a row nobody here wrote is not guessed at.
bool Decode(const Cells& c, int i, DeviceStatus& out);
bool Decode(const Cells& c, int i, RequestStatus& out);

// Column flags.
inline constexpr unsigned kKey = 1;        // part of the primary key (the upsert's conflict target, the update's WHERE)
inline constexpr unsigned kAssigned = 2;   // set by the store on insert (an increasing ID): read, never written
inline constexpr unsigned kVersioned = 4;  // 1 on insert, bumped by every update: read, never written

template <class R>
struct Column {
  std::string_view name;
  Result<Value> (*get)(const R&);        // null: never written
  bool (*set)(R&, const Cells&, int i);  // null: never read
  unsigned flags = 0;

  bool Read() const { return set != nullptr; }
  bool Written() const { return get != nullptr && (flags & (kAssigned | kVersioned)) == 0; }
};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// A column kept in the member M, e.g. Col<&Device::id>("id", kKey).
template <auto M>
constexpr Column<typename MemberOf<decltype(M)>::Class> Col(std::string_view name, unsigned flags = 0) {
  using R = typename MemberOf<decltype(M)>::Class;
  return {name, [](const R& r) { return Encode(r.*M); }, [](R& r, const Cells& c, int i) { return Decode(c, i, r.*M); },
          flags};
}

// A text column written from what Get makes of the record and never read
// back (a copy of a detail, kept where an index can reach it).
template <class R, auto Get>
constexpr Column<R> Derived(std::string_view name) {
  return {name, [](const R& r) -> Result<Value> { return Value(std::string(Get(r))); }, nullptr, 0};
}

template <class R>
struct Table {
  std::string_view name;
  std::span<const Column<R>> columns;
};

// Reads the record's columns from cells `offset`, `offset + 1`, ... in the
// order of the table's read columns.
template <class R>
Result<void> ReadRow(const Table<R>& t, const Cells& c, R& out, int offset = 0) {
  int i = offset;
  for (const Column<R>& col : t.columns) {
    if (!col.Read()) continue;
    if (!col.set(out, c, i++)) {
      return Fail(Error::Of(StorageError{std::string(t.name) + "." + std::string(col.name) + ": unreadable value"}));
    }
  }
  return {};
}

}  // namespace zel::server::store
