#pragma once
// The reuse windows this device knows of: each signed "reuse" member of an
// approving answer is kept (one per Gateway, login and host, the newest
// wins) in ~/.zel/grants.json, mode 0600, until its window has ended.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zel::session {

struct Grant {
  std::string gateway;
  std::string login;
  std::string host;
  std::string rule;           // the rule that opened it, when named
  std::string first_request;  // the request whose approval opened it
  Time until;
  std::int64_t remaining = 0;  // further connections it covers
};

// ~/.zel/grants.json.
Result<std::string> grantsPath();

// Keeps `g`, replacing the window for the same Gateway, login and host, and
// drops the ones ended at `now`. A file that cannot be read is started anew.
Result<void> recordGrant(const std::string& path, const Grant& g, const Time& now);

// The windows still open at `now`, soonest end first; none when the file is
// missing.
Result<std::vector<Grant>> liveGrants(const std::string& path, const Time& now);

}  // namespace zel::session
