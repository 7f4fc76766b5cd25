#include "client/update/check.h"

#include <string>

#include "base/http.h"

namespace zel::update {
namespace {

// One GET of the index, keeping at most kMaxIndexBytes of the body. The
// platform's defaults for proxies, certificates and redirects apply, and no
// extra header is sent.
Result<http::Response> getIndex(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = kMaxIndexBytes;
  return http::Do(req);
}

Error statusError(const std::string& url, int status) { return Errorf("%s returned HTTP %d", url.c_str(), status); }

}  // namespace

Result<latestIndex> fetchLatestIndex(const Options& opts) {
  std::string url = latestURL();
  auto resp = getIndex(url, opts.index_timeout);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(statusError(url, resp->status));
  return readLatestIndex(resp->body, IndexFields::kAll);
}

Result<std::string> fetchPublishedVersion(const Options& opts) {
  std::string url = latestURL();
  auto resp = getIndex(url, opts.check_timeout);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(statusError(url, resp->status));
  auto index = readLatestIndex(resp->body, IndexFields::kVersions);
  if (!index) return Fail(index.error());
  const ComponentEntry* entry = index->Find(kComponentName);
  if (entry == nullptr || entry->version.empty()) return Fail(Error::Fixed(ErrNotPublished));
  return entry->version;
}

}  // namespace zel::update
