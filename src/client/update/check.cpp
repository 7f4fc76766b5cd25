#include "client/update/check.h"

#include <algorithm>
#include <string>

#include "base/http.h"
#include "base/strings.h"
#include "json/reader.h"

namespace zel::update {
namespace {

// One GET of the index. The platform's defaults for proxies, certificates
// and redirects apply, and no extra header is sent. The status decides
// before any of the body is read: only a 200 answer's body is read, up to
// the end of its first JSON value and at most kMaxIndexBytes, so neither a
// failure answer nor a server that stalls after the index holds the check.
Result<http::Response> getIndex(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.want_body = [](int status, const std::vector<http::Header>&) { return status == 200; };
  std::string body;
  json::FirstValueEnd end;
  req.on_body = [&body, &end](std::string_view chunk) {
    chunk = chunk.substr(0, std::min(chunk.size(), kMaxIndexBytes - body.size()));
    body.append(chunk.substr(0, end.Feed(chunk)));
    return !end.Done() && body.size() < kMaxIndexBytes;
  };
  auto resp = http::Do(req);
  if (resp) resp->body = std::move(body);
  return resp;
}

Error statusError(const std::string& url, int status) { return Errorf("%s returned HTTP %d", url.c_str(), status); }

}  // namespace

Result<latestIndex> fetchLatestIndex(const Options& opts) {
  std::string url = latestURL();
  ZEL_TRY_ASSIGN(auto resp, getIndex(url, opts.index_timeout));
  if (resp.status != 200) return Fail(statusError(url, resp.status));
  return readLatestIndex(resp.body, IndexFields::kAll);
}

Result<std::string> fetchPublishedVersion(const Options& opts) {
  std::string url = latestURL();
  ZEL_TRY_ASSIGN(auto resp, getIndex(url, opts.check_timeout));
  if (resp.status != 200) return Fail(statusError(url, resp.status));
  ZEL_TRY_ASSIGN(auto index, readLatestIndex(resp.body, IndexFields::kVersions));
  const ComponentEntry* entry = index.Find(kComponentName);
  if (entry == nullptr || entry->version.empty()) return Fail(Error::Fixed(ErrNotPublished));
  return entry->version;
}

}  // namespace zel::update
