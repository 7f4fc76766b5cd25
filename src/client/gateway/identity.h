#pragma once
// The client identity sent in "X-ZEL-Client" and the version gate: the
// Gateway's advance notice ("X-ZEL-Update" answer header, shown once per run
// on standard error) and its refusal of a client that is too old (status 426).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace zel::gateway {

// The one error value every update-required error matches.
inline constexpr Code ErrUpdateRequired{"update required"};

// Process-wide identity: "zel-cli" and "dev" until start-up sets them. Written
// only before the first request, read-only afterwards.
const std::string& ClientName();
const std::string& ClientVersion();
// ClientName() + "/" + ClientVersion(), the value of "X-ZEL-Client".
std::string ClientIdentity();

// Start-up: the version becomes `version`, then a non-empty ZEL_CLIENT_ID
// goes through SetClientIdentity (a rejected value is ignored silently).
void InitClientIdentity(std::string_view version);

// "name/version": trims, splits at the first slash, sanitises both halves with
// safeToken; true and both replaced when both are non-empty, else false and
// nothing changes.
bool SetClientIdentity(std::string_view value);

// Keeps ASCII letters, digits and . - _ + : (an invalid UTF-8 byte counts as
// one dropped character) and stops after 64 kept characters.
std::string safeToken(std::string_view text);

struct UpdateAnnouncement {
  std::string min_version;  // empty when not announced
  std::string deadline;     // empty when not given
};
// "min=0.6.0; deadline=2026-11-01": keys are case-sensitive, later pieces win,
// values pass through safeToken.
UpdateAnnouncement parseUpdateHeader(std::string_view value);

// Looks at "X-ZEL-Update" of one answer's headers; the first announcement of a
// minimum version writes the two-line notice, once per process. Thread-safe.
void noteUpdateHeader(const std::vector<http::Header>& headers);

// "this zel-cli (0.5.0) is too old: your gateway requires version 0.6.0 or
// newer. Update: <downloads page>" from the body of a 426 answer.
std::string updateRequiredMessage(std::string_view body);

// An error with text `msg` that matches ErrUpdateRequired.
Error updateRequiredError(std::string msg);

// The downloads page of the build (ZEL_DOWNLOADS_URL).
std::string_view DownloadsURL();

// Where the notice goes (standard error by default). For tests.
void SetUpdateNoticeOutput(std::FILE* out);
// Clears the once-per-process notice guard. For tests only; not thread-safe.
void ResetUpdateNoticeForTesting();

}  // namespace zel::gateway
