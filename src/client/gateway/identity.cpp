/*
 * Holds the name and version the client presents, and words the notice and the refusal that a
 * version-checking Gateway causes. Text taken from a header, an answer body or the environment
 * passes through safeToken before it is stored or shown. The identity is shared without a lock, so
 * it must be set before other threads read it; the notice has its own once-guard and an atomic
 * output pointer.
 */
#include "client/gateway/identity.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/trim.h"
#include "protocol/records.h"

namespace zel::gateway {
namespace {

struct Identity {
  std::string name = "zel-cli";
  std::string version = "dev";
};

// Built on first call, so it is ready even for code that runs during static initialisation.
Identity& TheIdentity() {
  static Identity id;
  return id;
}

std::atomic<std::FILE*> g_notice_out{nullptr};  // null: standard error

// A once_flag can be neither copied nor reset, so it sits behind a pointer and a reset swaps in a
// new one.
std::unique_ptr<std::once_flag>& NoticeGuard() {
  static std::unique_ptr<std::once_flag> guard = std::make_unique<std::once_flag>();
  return guard;
}

// Explicit ASCII ranges do not depend on the locale. Spaces, line breaks and control characters
// are left out, and so is '/', which keeps the slash in "name/version" the single one.
bool Kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '+' || c == ':';
}

}  // namespace

const std::string& ClientName() { return TheIdentity().name; }
const std::string& ClientVersion() { return TheIdentity().version; }
std::string ClientIdentity() { return ClientName() + "/" + ClientVersion(); }

void InitClientIdentity(std::string_view version) {
  // Set first, so that a rejected ZEL_CLIENT_ID leaves this version in place; an accepted one
  // replaces it along with the name.
  TheIdentity().version = std::string(version);
  const char* env = std::getenv("ZEL_CLIENT_ID");
  if (env != nullptr && *env != '\0')
    IgnoreError(SetClientIdentity(env), "a rejected value keeps the built-in identity");
}

bool SetClientIdentity(std::string_view value) {
  value = TrimSpace(value);
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  // Both halves are checked before either is stored, so a refusal changes nothing. "my/tool/1.2"
  // gives the name "my" and the version "tool1.2", since safeToken drops the second slash; "/1.2"
  // is refused for its empty name.
  std::string name = safeToken(value.substr(0, slash));
  std::string version = safeToken(value.substr(slash + 1));
  if (name.empty() || version.empty()) return false;
  TheIdentity().name = std::move(name);
  TheIdentity().version = std::move(version);
  return true;
}

std::string safeToken(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence (and every invalid byte) is
  // outside ASCII, so dropping bytes one at a time drops exactly the
  // characters that are not kept.
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, so dropped ones do not use it up.
    if (out.size() == 64) break;
    if (Kept(c)) out += c;
  }
  return out;
}

UpdateAnnouncement parseUpdateHeader(std::string_view value) {
  UpdateAnnouncement a;
  while (true) {
    std::size_t semi = value.find(';');
    // Without a further ';' semi is npos and substr takes the rest, so the last piece is handled
    // before the loop ends. "min=0.6.0; min=0.7.0" gives 0.7.0, and a piece without '=' is
    // skipped.
    std::string_view piece = TrimSpace(value.substr(0, semi));
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = TrimSpace(piece.substr(0, eq));
      std::string_view val = piece.substr(eq + 1);
      if (key == "min") {
        a.min_version = safeToken(val);
      } else if (key == "deadline") {
        a.deadline = safeToken(val);
      }
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return a;
}

void noteUpdateHeader(const std::vector<http::Header>& headers) {
  const std::string* value = http::FindHeader(headers, "X-ZEL-Update");
  UpdateAnnouncement a = parseUpdateHeader(value != nullptr ? *value : std::string_view());
  // An absent header parses as an empty one and returns here, before call_once, so answers without
  // an announcement do not use up the single notice.
  if (a.min_version.empty()) return;
  std::call_once(*NoticeGuard(), [&a] {
    std::string due = a.deadline.empty() ? std::string("soon") : "after " + a.deadline;
    std::string notice = Sprintf(
        "warning: this %s (%s) is older than version %s, which your gateway will require %s.\n"
        "         Update: %s\n",
        ClientName().c_str(), ClientVersion().c_str(), a.min_version.c_str(), due.c_str(),
        std::string(DownloadsURL()).c_str());
    std::FILE* out = g_notice_out.load();
    if (out == nullptr) out = stderr;
    std::fputs(notice.c_str(), out);
    // Flushed at once, so the notice does not wait in the buffer of a redirected stream.
    std::fflush(out);
  });
}

std::string updateRequiredMessage(std::string_view body) {
  std::string received;
  if (auto r = protocol::DecodeMinVersionBody(body)) received = std::move(r->MinVersion);
  std::string min = safeToken(received);
  // The version is named only when safeToken changed nothing. "0.6 0" would become "0.60", a
  // version the Gateway never asked for, so the message then says "a newer version", as it does
  // for a body that does not decode.
  std::string requirement = !min.empty() && min == received ? "version " + min + " or newer" : "a newer version";
  return Sprintf("this %s (%s) is too old: your gateway requires %s. Update: %s", ClientName().c_str(),
                 ClientVersion().c_str(), requirement.c_str(), std::string(DownloadsURL()).c_str());
}

Error updateRequiredError(std::string msg) { return Error::New(std::move(msg)).Matching(ErrUpdateRequired); }

std::string_view DownloadsURL() { return ZEL_DOWNLOADS_URL; }

void SetUpdateNoticeOutput(std::FILE* out) { g_notice_out.store(out); }

void ResetUpdateNoticeForTesting() { NoticeGuard() = std::make_unique<std::once_flag>(); }

}  // namespace zel::gateway
