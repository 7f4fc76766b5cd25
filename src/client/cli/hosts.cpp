/*
 * Supplies host names for shell completion, from a small cache in the home directory while that is
 * recent and from the Gateway otherwise. Names pass the same filter whether they come from the
 * file or from the network. A refresh, successful or not, ends in an attempt to write the cache,
 * whose modification time therefore also spaces out the requests.
 */
#include "client/cli/hosts.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "base/fs.h"
#include "client/cli/ls.h"
#include "client/gateway/client.h"

namespace zel::cli {
namespace {

// The cache is small by nature; a larger file is not ours.
constexpr std::size_t kMaxCacheBytes = 256 * 1024;

// Lines that are not plain host names are dropped, among them those ending in a carriage return. A
// last line without a newline still counts.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (completableHost(line)) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `*ok` tells a failed fetch from an empty list: a Gateway that lists no servers empties the
// cache, while a failure leaves the old names in use.
std::vector<std::string> fetchHosts(const Settings& settings, bool* ok) {
  *ok = false;
  auto key_id = deviceKeyID();
  if (!key_id) return {};
  auto client = gateway::NewClient(settings.gatewayURL);
  client.SetTimeout(kHostsRefreshTimeout);
  auto servers = client.ListServers(*key_id);
  if (!servers) return {};
  *ok = true;
  std::vector<std::string> names;
  for (const auto& s : *servers) {
    if (!completableHost(s.Hostname)) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == s.Hostname;
    if (!seen) names.push_back(s.Hostname);
  }
  return names;
}

}  // namespace

std::string hostsCachePath() {
  auto home = HomeDir();
  if (!home || home->empty()) return {};
  std::string dir = *home;
  // "/home/a" and "/home/a/" thus give the same path.
  if (dir.back() != '/') dir += '/';
  return dir + ".zel/hosts.cache";
}

bool completableHost(std::string_view name) {
  // A leading "-" would make the completed word look like an option.
  if (name.empty() || name[0] == '-') return false;
  for (char c : name) {
    bool okc =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!okc) return false;
  }
  return true;
}

std::vector<std::string> completionHosts(const Settings& settings) {
  const std::string path = hostsCachePath();
  if (path.empty()) return {};
  std::vector<std::string> cached;
  struct stat st {};
  bool fresh = false;
  // Only a regular file of ours, never through a link.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
      static_cast<std::size_t>(st.st_size) <= kMaxCacheBytes) {
    if (auto text = ReadFile(path)) cached = splitLines(*text);
    // A modification time in the future does not count as fresh; otherwise a clock that was set
    // back would keep old names in use until it caught up.
    fresh = std::time(nullptr) - st.st_mtime < std::chrono::seconds(kHostsCacheAge).count() &&
            st.st_mtime <= std::time(nullptr);
  }
  if (fresh) return cached;
  bool ok = false;
  auto names = fetchHosts(settings, &ok);
  // A failed refresh keeps the old names, and is not tried again before the
  // cache is old once more.
  if (!ok) names = cached;
  std::string text;
  for (const auto& n : names) text += n + "\n";
  // The path from hostsCachePath contains a slash, so rfind finds one. The directory may not exist
  // yet on a first run and has to be made before the file.
  std::string dir = path.substr(0, path.rfind('/'));
  if (MakeDirs(dir, 0700))
    IgnoreError(WriteFileAtomic(path, text, 0600), "the cache only saves a fetch; it is made again");
  return names;
}

std::unique_ptr<Command> newCompleteHostsCmd() {
  auto cmd = std::make_unique<Command>("__complete-hosts", "Host names for shell completion");
  cmd->Hidden();
  // Failures end in fewer names or none, not in an error, so no message disturbs the command line
  // being completed.
  cmd->WithArgs(Args::kAny).Run([](Command&, const Settings& settings) -> Result<void> {
    std::string text;
    for (const auto& n : completionHosts(settings)) text += n + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  });
  return cmd;
}

}  // namespace zel::cli
