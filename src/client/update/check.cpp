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

void reportUpdate(std::FILE* out, std::string_view running, const Options& opts) {
  std::string url = latestURL();
  auto resp = getIndex(url, opts.check_timeout);
  if (!resp) {
    std::fprintf(out, "could not check for updates: %s\n", resp.error().Text().c_str());
    return;
  }
  if (resp->status != 200) {
    std::fprintf(out, "could not check for updates: %s\n", statusError(url, resp->status).Text().c_str());
    return;
  }
  auto index = readLatestIndex(resp->body, IndexFields::kVersions);
  if (!index) {
    std::fprintf(out, "could not check for updates: %s\n", index.error().Text().c_str());
    return;
  }
  const componentEntry* entry = index->Find(kComponentName);
  if (entry == nullptr || entry->version.empty()) {
    std::fprintf(out, "could not check for updates: no zel-cli entry published\n");
    return;
  }
  const std::string& published = entry->version;
  if (running == "dev") {
    std::fprintf(out, "latest published: %s (this is a dev build)\n", published.c_str());
  } else if (newerVersion(published, running)) {
    std::fprintf(out, "newer version published: %s \u2014 %s\n", published.c_str(), opts.downloads_url.c_str());
  } else {
    std::fprintf(out, "up to date\n");
  }
}

}  // namespace zel::update
