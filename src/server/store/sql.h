#pragma once
// SQL text made from the row descriptions (columns.h), in one portable form
// with `?` for each parameter; Numbered turns it into an engine's form (`?1`
// or `$1`). Binding walks the same columns in the same order, so text and
// parameters cannot drift apart. Engine words that differ live in Dialect.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/columns.h"

namespace zel::server::store {

struct Dialect {
  char placeholder;  // '?' or '$', followed by the parameter's number
  // Type words of the schema, by what the column holds: bytes, integers,
  // text that is ordered or compared as bytes, an ID the store assigns in
  // increasing order (with its PRIMARY KEY), and what follows a table kept
  // in its key's order.
  std::string_view blob, integer, key_text, assigned_id, key_ordered;
  std::string_view position;     // the function giving where text is found in text (1-based, 0: not there)
  std::string_view skip_locked;  // added to a SELECT whose rows a taker removes
  // Added to a write transaction's read of the one row it decides on: other
  // writers of that row wait, then read what this one committed ("" where
  // writers run one at a time anyway).
  std::string_view lock_row;   // the row is changed
  std::string_view share_row;  // the row must not change until commit
  // A statement that waits for every other write transaction to end and
  // holds later ones back until commit, for the rare changes that take back
  // what others may be granting (a lock, a revoked device); "" where writers
  // run one at a time anyway.
  std::string_view fence;
  std::string_view notify_open;   // wraps the update of a request so other instances hear of it
  std::string_view notify_close;  //   ("" when nobody listens)
};

// What an engine gives the shared code: one connection inside one
// transaction.
class Driver {
 public:
  virtual ~Driver() = default;
  using Sink = std::function<Result<void>(const Cells&)>;
  // Runs one statement of the engine's form (Numbered) with its parameters,
  // handing each row it returns to `row` (which may be empty). Returns how
  // many rows it changed, or for a query how many it returned. A uniqueness
  // rule broken fails with ErrConflict, anything else of the engine's with a
  // StorageError.
  virtual Result<std::int64_t> Run(const std::string& sql, std::span<const Value> params, const Sink& row) = 0;
  // Runs text of our own holding several statements, without parameters.
  virtual Result<void> Script(const std::string& sql) = 0;
};

// The engine's form of portable SQL: each `?` outside quotes becomes the
// placeholder and its number; {blob}, {int}, {key}, {id} and {ordered}
// become the dialect's words.
std::string Numbered(const Dialect& d, std::string_view portable);

template <class R>
std::string SelectList(const Table<R>& t, std::string_view qualifier = "") {
  std::string out;
  for (const Column<R>& c : t.columns) {
    if (!c.Read()) continue;
    if (!out.empty()) out += ", ";
    out += qualifier;
    out += c.name;
  }
  return out;
}

template <class R>
std::string Select(const Table<R>& t) {
  return "SELECT " + SelectList(t) + " FROM " + std::string(t.name);
}

template <class R>
std::string WhereKey(const Table<R>& t) {
  std::string out;
  for (const Column<R>& c : t.columns) {
    if ((c.flags & kKey) == 0) continue;
    out += out.empty() ? " WHERE " : " AND ";
    out += std::string(c.name) + " = ?";
  }
  return out;
}

// Written columns in order; a versioned one starts at 1.
template <class R>
std::string Insert(const Table<R>& t) {
  std::string names, values;
  for (const Column<R>& c : t.columns) {
    if (!c.Written() && (c.flags & kVersioned) == 0) continue;
    if (!names.empty()) names += ", ", values += ", ";
    names += c.name;
    values += c.Written() ? "?" : "1";
  }
  return "INSERT INTO " + std::string(t.name) + " (" + names + ") VALUES (" + values + ")";
}

// Inserts, or on a key already there replaces every written column.
template <class R>
std::string Upsert(const Table<R>& t) {
  std::string keys, sets;
  for (const Column<R>& c : t.columns) {
    if ((c.flags & kKey) != 0) {
      keys += (keys.empty() ? "" : ", ") + std::string(c.name);
    } else if (c.Written()) {
      sets += (sets.empty() ? "" : ", ") + std::string(c.name) + " = excluded." + std::string(c.name);
    }
  }
  return Insert(t) + " ON CONFLICT (" + keys + ") DO " + (sets.empty() ? "NOTHING" : "UPDATE SET " + sets);
}

// Inserts unless the key is there already (then nothing changes).
template <class R>
std::string InsertNew(const Table<R>& t) {
  return Insert(t) + " ON CONFLICT DO NOTHING";
}

// Sets every written column but the key, bumps the version; parameters as
// BindUpdate gives them.
template <class R>
std::string Update(const Table<R>& t) {
  std::string sets;
  for (const Column<R>& c : t.columns) {
    std::string set;
    if ((c.flags & kVersioned) != 0) {
      set = std::string(c.name) + " = " + std::string(c.name) + " + 1";
    } else if (c.Written() && (c.flags & kKey) == 0) {
      set = std::string(c.name) + " = ?";
    } else {
      continue;
    }
    sets += (sets.empty() ? "" : ", ") + set;
  }
  return "UPDATE " + std::string(t.name) + " SET " + sets + WhereKey(t);
}

// The parameters of Insert, Upsert and InsertNew.
template <class R>
Result<void> BindWritten(const Table<R>& t, const R& r, std::vector<Value>& out) {
  for (const Column<R>& c : t.columns) {
    if (!c.Written()) continue;
    ZEL_TRY_ASSIGN_WRAP(auto v, c.get(r), std::string(t.name) + "." + std::string(c.name));
    out.push_back(std::move(v));
  }
  return {};
}

// The parameters of Update: the columns it sets, then the key.
template <class R>
Result<void> BindUpdate(const Table<R>& t, const R& r, std::vector<Value>& out) {
  for (unsigned want : {0u, kKey}) {
    for (const Column<R>& c : t.columns) {
      if (!c.Written() || (c.flags & kKey) != want) continue;
      ZEL_TRY_ASSIGN_WRAP(auto v, c.get(r), std::string(t.name) + "." + std::string(c.name));
      out.push_back(std::move(v));
    }
  }
  return {};
}

}  // namespace zel::server::store
