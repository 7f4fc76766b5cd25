/*
 * Reads one table by having each typed method hand a small check to Field, which does the shared
 * work: it notes the key as known, skips the check once something has failed, and leaves the
 * output alone when the key is absent. Errors are held back rather than returned, so a caller
 * lists its reads one after another and then calls Done once. Done must come after the last read,
 * since a key not yet asked for counts as unknown.
 */
#pragma once
// What the configuration's sections are read with (config.cpp and the
// files of sections of their own): one TOML table's keys into fields,
// unknown keys and wrong types refused, errors naming the file and line.

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace zel::server::config {

// Reads one table's keys into fields, refusing unknown keys and wrong types.
class TableReader {
 public:
  // The table is held by reference and must outlive the reader; the two strings are its own.
  TableReader(const toml::table& t, std::string source, std::string name)
      : t_(t), source_(std::move(source)), name_(std::move(name)) {}

  Error At(const toml::source_region& where, const std::string& what) const {
    return Errorf("%s:%u: %s", source_.c_str(), where.begin.line, what.c_str());
  }

  void Text(std::string_view key, std::string& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_string()) return Fail(At(n.source(), Key(key) + " must be a string"));
      out = n.as_string()->get();
      return {};
    });
  }
  void Bool(std::string_view key, bool& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_boolean()) return Fail(At(n.source(), Key(key) + " must be true or false"));
      out = n.as_boolean()->get();
      return {};
    });
  }
  // Both bounds are inclusive and must themselves fit an int, since the value is narrowed after
  // the range check.
  void Int(std::string_view key, int& out, std::int64_t min, std::int64_t max) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      if (!n.is_integer()) return Fail(At(n.source(), Key(key) + " must be an integer"));
      std::int64_t v = n.as_integer()->get();
      if (v < min || v > max) {
        return Fail(At(n.source(), Sprintf("%s must be between %lld and %lld", Key(key).c_str(),
                                           static_cast<long long>(min), static_cast<long long>(max))));
      }
      out = static_cast<int>(v);
      return {};
    });
  }
  void Seconds(std::string_view key, std::chrono::seconds& out, std::int64_t min, std::int64_t max) {
    // Starts from the present value, so an absent or refused key writes the same number back and
    // the caller's default survives.
    int v = static_cast<int>(out.count());
    Int(key, v, min, max);
    out = std::chrono::seconds(v);
  }
  // An absent key leaves `out` untouched but is still recorded as known. A present but refused one
  // sets it to 0 seconds, so the result counts only if Done succeeds.
  void OptSeconds(std::string_view key, std::optional<std::chrono::seconds>& out, std::int64_t min, std::int64_t max) {
    if (t_.get(key) == nullptr) {
      known_.insert(std::string(key));
      return;
    }
    std::chrono::seconds v{0};
    Seconds(key, v, min, max);
    out = v;
  }
  // Tells an absent key from an empty list: `[]` gives an engaged optional holding no strings.
  void OptTextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (t_.get(key) == nullptr) {
      known_.insert(std::string(key));
      return;
    }
    std::vector<std::string> v;
    TextList(key, v);
    out = std::move(v);
  }
  void TextList(std::string_view key, std::vector<std::string>& out) {
    Field(key, [&](const toml::node& n) -> Result<void> {
      const toml::array* a = n.as_array();
      if (a == nullptr) return Fail(At(n.source(), Key(key) + " must be a list of strings"));
      // Collected aside, so a bad element halfway leaves the caller's list as it was.
      std::vector<std::string> items;
      for (const toml::node& e : *a) {
        if (!e.is_string()) return Fail(At(e.source(), Key(key) + " must be a list of strings"));
        items.push_back(e.as_string()->get());
      }
      out = std::move(items);
      return {};
    });
  }
  // A key whose value `read` checks itself (a table, a mixed type).
  void Node(std::string_view key, const std::function<Result<void>(const toml::node&)>& read) { Field(key, read); }
  // The position of a key's value, for checks made after reading.
  toml::source_region Where(std::string_view key) const {
    const toml::node* n = t_.get(key);
    return n != nullptr ? n->source() : t_.source();
  }

  // Unknown keys, then the first failure.
  Result<void> Done() const {
    // Runs even when a read has failed, so a misspelt key is reported ahead of a wrong type
    // elsewhere.
    for (auto&& [k, v] : t_) {
      if (!known_.contains(k.str())) return Fail(At(k.source(), "unknown setting " + Key(k.str())));
    }
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  std::string Key(std::string_view key) const { return name_ + "." + std::string(key); }
  void Field(std::string_view key, const std::function<Result<void>(const toml::node&)>& read) {
    // Must precede the early return: otherwise keys read after a first failure would be reported
    // by Done as unknown.
    known_.insert(std::string(key));
    if (err_) return;
    if (const toml::node* n = t_.get(key)) {
      if (auto ok = read(*n); !ok) err_ = ok.error();
    }
  }

  const toml::table& t_;
  std::string source_, name_;
  // The transparent comparator lets Done look up a string_view without building a string.
  std::set<std::string, std::less<>> known_;
  std::optional<Error> err_;
};

}  // namespace zel::server::config
