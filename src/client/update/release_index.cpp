/*
 * Turns the text of the release index into a latestIndex and ranks version texts. readLatestIndex
 * parses the first JSON value and hands each member of "components" to readEntry, which takes the
 * version and, for kAll, both text maps. A wrong type in a part that is read ends the whole read
 * with an error, so callers get a complete index or none. newerVersion stands apart and works on
 * texts alone, comparing them part by part as numbers.
 */
#include "client/update/release_index.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"

namespace zel::update {
namespace {

Error typeError(const json::Value& got, std::string field, std::string type) {
  return Error::Of(json::TypeError{std::string(json::KindName(got)), std::move(field), std::move(type)});
}

// An object of texts by package key; the keys match exactly.
Result<void> readTextMap(const json::Value* v, const std::string& field,
                         std::map<std::string, std::string, std::less<>>& out) {
  if (v == nullptr) return {};
  if (!v->IsObject()) return Fail(typeError(*v, field, "map[string]string"));
  for (const auto& [key, value] : v->AsObject()) {
    if (value.IsNull()) {
      // A null text still adds its key, with an empty value; planUpdate then turns down the empty
      // address or digest.
      out[key];
    } else if (!value.IsString()) {
      return Fail(typeError(value, field, "string"));
    } else {
      out[key] = value.AsString();
    }
  }
  return {};
}

Result<ComponentEntry> readEntry(const json::Value& v, IndexFields fields) {
  ComponentEntry e;
  json::FieldReader r(v, "ComponentEntry", "components.");
  r.Text("version", e.version);
  // Comes before the maps because Member gives null for an entry that is not an object, which
  // would make both maps look merely empty.
  ZEL_TRY(r.Done());
  // The version check leaves the maps unread, so a malformed one cannot fail it.
  if (fields == IndexFields::kAll) {
    ZEL_TRY(readTextMap(r.Member("downloads"), "components.downloads", e.downloads));
    ZEL_TRY(readTextMap(r.Member("sha256"), "components.sha256", e.sha256));
  }
  return e;
}

// One version part: a signed decimal number saturated to 64 bits, or 0.
std::int64_t partValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Scanning goes on after saturation because a later non-digit still makes the part 0.
    if (saturated) continue;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude never passes 2^63: after 922337203685477580 a digit
    // 8 gives exactly 2^63, while a 9 saturates.
    if (magnitude > (kMaxMagnitude - digit) / 10) {
      saturated = true;  // beyond 2^63, so beyond both limits
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (saturated || magnitude == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (saturated || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(magnitude);
}

// Gives at least one part: "" yields one empty part, "1..2" yields "1", "" and "2". The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

const ComponentEntry* latestIndex::Find(std::string_view name) const {
  auto it = components.find(name);
  return it == components.end() ? nullptr : &it->second;
}

Result<latestIndex> readLatestIndex(std::string_view body, IndexFields fields) {
  ZEL_TRY_ASSIGN(auto doc, json::ParseFirst(body));
  json::FieldReader top(doc, "latestIndex");
  ZEL_TRY(top.Done());
  latestIndex index;
  const json::Value* comps = top.Member("components");
  if (comps == nullptr) return index;
  if (!comps->IsObject()) return Fail(typeError(*comps, "components", "map[string]ComponentEntry"));
  for (const auto& [name, value] : comps->AsObject()) {
    // A null entry reads as an empty one, like any null record.
    ZEL_TRY_ASSIGN(auto entry, readEntry(value, fields));
    index.components[name] = std::move(entry);
  }
  return index;
}

std::string latestURL() {
  const char* v = std::getenv("ZEL_LATEST_URL");
  if (v != nullptr && *v != '\0') return v;
  return ZEL_LATEST_URL;
}

bool newerVersion(std::string_view latest, std::string_view running) {
  auto a = splitDots(latest);
  auto b = splitDots(running);
  // Runs to the end of the longer text: "1.10" beats "1.9" because 10 > 9, while "1.2" and "1.2.0"
  // tie and give false.
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    std::int64_t x = i < a.size() ? partValue(a[i]) : 0;
    std::int64_t y = i < b.size() ? partValue(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace zel::update
