/*
 * Turns record fields that hold lists or objects into JSON text for a single column and back, and
 * merges separately read group rows into their approvers.
 */
#include "server/store/rows.h"

#include "json/reader.h"
#include "json/writer.h"

namespace zel::server::store {

Result<std::string> EncodePorts(const std::vector<std::int64_t>& ports) {
  json::Array out;
  for (std::int64_t p : ports) out.emplace_back(static_cast<double>(p));
  return json::Write(out);
}

Result<Server> DecodeServer(std::string name, std::string_view ports) {
  Server s{std::move(name), {}};
  auto v = json::Parse(ports);
  if (!v || !v->IsArray()) return Fail(Error::Of(StorageError{"server " + s.name + ": unreadable ports"}));
  for (const json::Value& p : v->AsArray()) {
    // Elements that are not numbers are skipped; only text that is not a JSON array fails the
    // server.
    if (p.IsNumber()) s.ports.push_back(static_cast<std::int64_t>(p.AsDouble()));
  }
  return s;
}

std::string EncodeNames(const std::vector<std::string>& names) {
  json::Array out(names.begin(), names.end());
  auto text = json::Write(out);
  return text ? *text : "[]";
}

std::vector<std::string> DecodeNames(std::string_view text) {
  std::vector<std::string> out;
  auto v = json::Parse(text);
  if (!v || !v->IsArray()) return out;
  for (const json::Value& n : v->AsArray()) {
    if (n.IsString()) out.push_back(n.AsString());
  }
  return out;
}

Result<std::string> EncodeDetails(const json::Object& details) { return json::Write(details); }

json::Object DecodeDetails(std::string_view text) {
  auto d = json::Parse(text);
  if (d && d->IsObject()) return d->AsObject();
  return {};
}

// One pass over both sorted lists: pairs whose name sorts before the current approver's belong to
// nobody listed and are skipped. Approvers a and c with pairs (a, x), (b, y), (c, z) get x and z.
// Unsorted input would lose groups.
void AttachGroups(std::vector<Approver>& approvers, const std::vector<std::pair<std::string, std::string>>& groups) {
  auto g = groups.begin();
  for (Approver& a : approvers) {
    while (g != groups.end() && g->first < a.name) ++g;
    for (; g != groups.end() && g->first == a.name; ++g) a.groups.push_back(g->second);
  }
}

}  // namespace zel::server::store
