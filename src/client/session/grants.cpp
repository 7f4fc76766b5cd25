/*
 * Keeps the known windows as one JSON array on disk, read and rewritten whole. recordGrant reads,
 * changes and writes it under a lock on a file beside it, so that processes recording together do
 * not overwrite each other's entries. liveGrants takes no lock and filters only its copy in
 * memory; ended entries leave the disk at the next successful recordGrant.
 */
#include "client/session/grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "client/session/file_lock.h"
#include "json/reader.h"
#include "json/writer.h"

namespace zel::session {
namespace {

// A few hundred bytes a window; far more than any device has open.
constexpr off_t kGrantsFileLimit = 1 << 20;

std::string stringMember(const json::Object& o, std::string_view name) {
  const auto it = o.find(name);
  return it != o.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

// A missing file is an empty list; one too large, not JSON or not an array is an error. Unusable
// entries are skipped, so one of them does not cost the rest.
Result<std::vector<Grant>> readGrants(const std::string& path) {
  std::vector<Grant> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return Fail(SysError("stat", path, errno));
  }
  if (st.st_size > kGrantsFileLimit)
    return Fail(Errorf("%s: larger than %lld bytes", path.c_str(), static_cast<long long>(kGrantsFileLimit)));
  ZEL_TRY_ASSIGN(auto text, ReadFile(path));
  ZEL_TRY_ASSIGN_WRAP(auto v, json::Parse(text), path);
  if (!v.IsArray()) return Fail(Errorf("%s: not a list", path.c_str()));
  for (const json::Value& e : v.AsArray()) {
    if (!e.IsObject()) continue;
    const json::Object& o = e.AsObject();
    Grant g;
    g.gateway = stringMember(o, "gateway");
    g.login = stringMember(o, "login");
    g.host = stringMember(o, "host");
    g.rule = stringMember(o, "rule");
    g.first_request = stringMember(o, "first_request");
    auto until = ParseRFC3339(stringMember(o, "until"));
    // Without an end that parses, nothing could tell when to drop the entry.
    if (!until) continue;
    g.until = *until;
    if (const json::Value* r = e.Find("remaining"); r != nullptr && r->IsNumber()) {
      g.remaining = static_cast<std::int64_t>(r->AsDouble());
    }
    out.push_back(std::move(g));
  }
  return out;
}

void dropEnded(std::vector<Grant>& grants, const Time& now) {
  // A window ending exactly at `now` has ended: one until 12:00:00 is kept at 11:59:59 and dropped
  // at 12:00:00.
  std::erase_if(grants, [&](const Grant& g) { return !g.until.After(now); });
  std::ranges::sort(grants, [](const Grant& a, const Grant& b) { return a.until.Before(b.until); });
}

}  // namespace

Result<std::string> grantsPath() {
  ZEL_TRY_ASSIGN(auto home, HomeDir());
  if (!home.ends_with('/')) home += '/';
  return home + ".zel/grants.json";
}

// The directory of `path` must exist already: opening the lock file creates the file, not its
// parents.
Result<void> recordGrant(const std::string& path, const Grant& g, const Time& now) {
  // The connections of a burst record theirs at once; one at a time, none
  // is lost.
  ZEL_TRY_ASSIGN(auto lock, takeFileLock(path + ".lock", std::chrono::seconds(5)));
  std::vector<Grant> grants = readGrants(path).value_or(std::vector<Grant>{});
  std::erase_if(grants,
                [&](const Grant& o) { return o.gateway == g.gateway && o.login == g.login && o.host == g.host; });
  grants.push_back(g);
  // Runs after the push, so `g` itself is not written when its window has already ended.
  dropEnded(grants, now);
  json::Array list;
  for (const Grant& e : grants) {
    json::Object o;
    o["gateway"] = e.gateway;
    o["login"] = e.login;
    o["host"] = e.host;
    // readGrants gives an empty string for a missing member, so leaving empty ones out loses
    // nothing.
    if (!e.rule.empty()) o["rule"] = e.rule;
    if (!e.first_request.empty()) o["first_request"] = e.first_request;
    o["until"] = FormatRFC3339(e.until.ToUTC());
    o["remaining"] = static_cast<double>(e.remaining);
    list.push_back(std::move(o));
  }
  ZEL_TRY_ASSIGN(auto text, json::Write(json::Value(std::move(list))));
  return WriteFileAtomic(path, text + "\n", 0600);
}

Result<std::vector<Grant>> liveGrants(const std::string& path, const Time& now) {
  ZEL_TRY_ASSIGN(auto grants, readGrants(path));
  dropEnded(grants, now);
  return grants;
}

}  // namespace zel::session
