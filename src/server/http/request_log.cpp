#include "server/http/request_log.h"

#include <algorithm>

#include "base/log.h"

namespace zel::server::http {
namespace {

// Control characters in a logged path would forge log lines.
std::string LogSafe(std::string_view s, std::size_t max = 200) {
  std::string out;
  for (char c : s.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > max) out += "...";
  return out;
}

// A logfmt value: what would end it or open a quote is replaced.
std::string LogValue(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == ' ' || c == '"' || c == '='; }, '?');
  return s;
}

}  // namespace

// Whoever holds a whole request ID can poll the request and read its
// certificate: the log keeps a prefix, enough to tell requests apart.
std::string LogPath(std::string_view path) {
  std::string out;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    out += segment.size() > 16 ? std::string(segment.substr(0, 12)) + "..." : std::string(segment);
    if (end < path.size()) out += '/';
    at = end + 1;
  }
  return LogSafe(out);
}

void RequestLog::Write(const Request& req, const Response& resp, std::chrono::steady_clock::time_point start) {
  if (resp.status < 400) {
    if (every_ <= 0) return;
    if (every_ > 1 && successes_.fetch_add(1, std::memory_order_relaxed) % every_ != 0) return;
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log::Printf("http peer=%s method=%s path=%s status=%d ms=%.1f%s%s", LogValue(req.peer).c_str(),
              LogValue(LogSafe(req.method, 16)).c_str(), LogValue(LogPath(req.path)).c_str(), resp.status, ms,
              resp.log_note.empty() ? "" : " note=", LogValue(LogSafe(resp.log_note, 40)).c_str());
}

}  // namespace zel::server::http
