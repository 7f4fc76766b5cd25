/*
 * Turns lists, JSON objects and statuses into cell text and back. Column codecs pick an overload
 * by member type, and ReadRow turns a false from Decode into a StorageError naming the column. The
 * list and object decoders replace what `out` held even when the cell is unreadable; the status
 * ones then leave it as it was.
 */
#include "server/store/columns.h"

#include "json/reader.h"
#include "json/writer.h"

namespace zel::server::store {

Result<Value> Encode(const std::vector<std::string>& names) {
  json::Array out(names.begin(), names.end());
  auto text = json::Write(out);
  // The Value owns its string, since a view of the local `text` would dangle. A failed write is
  // stored as an empty list, not returned as an error.
  return Value(text ? std::move(*text) : std::string("[]"));
}

Result<Value> Encode(const std::vector<std::int64_t>& ports) {
  json::Array out;
  // A double holds integers exactly up to 2^53, far above 65535.
  for (std::int64_t p : ports) out.emplace_back(static_cast<double>(p));
  ZEL_TRY_ASSIGN(auto text, json::Write(out));
  return Value(std::move(text));
}

Result<Value> Encode(const json::Object& details) {
  ZEL_TRY_ASSIGN(auto text, json::Write(details));
  return Value(std::move(text));
}

bool Decode(const Cells& c, int i, std::vector<std::string>& out) {
  out.clear();
  auto v = json::Parse(c.Text(i));
  if (!v || !v->IsArray()) return true;
  for (const json::Value& n : v->AsArray()) {
    // Other elements are skipped: ["a", 1, "b"] reads as a, b.
    if (n.IsString()) out.push_back(n.AsString());
  }
  return true;
}

bool Decode(const Cells& c, int i, std::vector<std::int64_t>& out) {
  out.clear();
  auto v = json::Parse(c.Text(i));
  if (!v || !v->IsArray()) return false;
  for (const json::Value& p : v->AsArray()) {
    // Only a cell that is no array fails: ["x", 443] reads as 443 alone.
    if (p.IsNumber()) out.push_back(static_cast<std::int64_t>(p.AsDouble()));
  }
  return true;
}

bool Decode(const Cells& c, int i, json::Object& out) {
  auto d = json::Parse(c.Text(i));
  out = d && d->IsObject() ? d->AsObject() : json::Object();
  return true;
}

bool Decode(const Cells& c, int i, DeviceStatus& out) {
  auto s = DeviceStatusFromWord(c.Text(i));
  if (s) out = *s;
  return s.has_value();
}

bool Decode(const Cells& c, int i, RequestStatus& out) {
  auto s = RequestStatusFromWord(c.Text(i));
  if (s) out = *s;
  return s.has_value();
}

}  // namespace zel::server::store
