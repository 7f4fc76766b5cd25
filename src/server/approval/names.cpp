// Names, texts and codes: the checks at the edge, and the codes devices are
// approved with.

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {

// Builds refusal errors and checks or cleans the text that comes in from devices and people. The
// validators only answer yes or no, and their callers turn a no into an error with refuse.
// CleanText prepares text that will be stored, shown or quoted in an error.
Error refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

bool looksLikeCode(std::string_view s) {
  if (s.size() != 9 || s[4] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// An empty string passes, so callers check the length themselves, as CreateRequest does with 64.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string rfc3339(const Time& t) { return FormatRFC3339(t.ToUTC()); }

// Keeps "req_" and the next eight characters of a request ID; a shorter ID comes back whole.
std::string RequestIDPrefix(std::string_view id) { return std::string(id.substr(0, 12)); }

// The result points into the caller's span and lives no longer than it does.
const store::Approval* ApprovalBy(std::span<const store::Approval> approvals, std::string_view approver) {
  // Slots name the account as stored: its one spelling.
  const std::string name = audit::PersonName(approver);
  for (const store::Approval& a : approvals) {
    if (audit::PersonName(a.approver) == name) return &a;
  }
  return nullptr;
}

bool sameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ValidUserName(std::string_view u) {
  if (u.empty() || u.size() > 32) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    // Digits, dots and hyphens may not lead: "web-1" passes, "1web" and "-web" do not.
    bool first = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool rest = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!(first || (i > 0 && rest))) return false;
  }
  return true;
}

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253 || h.front() == '-') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':';
  });
}

std::string CleanText(std::string_view s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || IsFormatRune(r)) continue;
    std::string one;
    AppendRune(one, r);
    // max counts bytes, and a character that does not fit is left out whole: "abcé" with max 4
    // gives "abc".
    if (out.size() + one.size() > max) break;
    out += one;
  }
  return out;
}

}  // namespace zel::server::approval
