#pragma once
// The pages' routes: each page file lists its own {method, path, who may,
// handler} entries, and the app adds them to the Gateway's route table
// inside the wrappers their kind needs (App::Register). A handler reads
// its form, leaves the decision to the approval service (or the accounts)
// and renders the outcome.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/accounts/accounts.h"
#include "server/approval/approval.h"
#include "server/http/server.h"
#include "server/web/frame.h"
#include "server/web/login_limit.h"
#include "server/web/providers.h"
#include "server/web/sessions.h"

namespace zel::server::web {

using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// What the handlers work with; the app owns every part and outlives them.
struct Site {
  approval::Service& service;
  accounts::Accounts& accounts;
  Sessions& sessions;
  LoginLimiter& limiter;
  accounts::PasswordCheck check_password;  // on the pages' own pool
  const Frame& frame;
  const approval::Clock& clock;
  RandomSource random;
  std::chrono::seconds session_life;
  std::span<const SignInProvider> providers;  // in the order the log-in page offers them
  bool break_glass = false;                   // password log-in is for a break-glass group only
  std::string push_key;                       // the VAPID applicationServerKey; empty: no notifications
};

// The approver acting at the pages, as signed in.
inline audit::Actor Acting(const Visitor& v, const http::Request& req) {
  return audit::Actor::Approver(v.name, req.peer, v.sign_in);
}

// Whether the visitor's account may decide now (an approver: a person
// from a provider holds a mapped group). Pages that list what to decide
// show a person who may not NothingToDecide(v) instead (a database error
// counts as may: the decision itself checks again).
bool MayDecide(Site& site, const Visitor& v);
std::string NothingToDecide(const Visitor& v);

// Where a log-in returns to: `next` when it is a local page of ours (a
// path under /ui/, no "//", no backslash, no "." or ".." segment or
// percent escape in the path, nothing but printable ASCII), else /ui/.
std::string SafeNext(std::string_view next);

enum class Access { kAnyone, kSignedIn };

// For kAnyone routes the visitor is not looked up (it is empty); for
// kSignedIn ones it is signed in, and a POST has carried its form token.
using Handler = http::Response (*)(Site& site, const http::Request& req, const Visitor& v);

struct Route {
  std::string_view method;  // empty: every method
  std::string_view path;
  Access access;
  Handler handler;
};

std::span<const Route> AssetRoutes();     // assets.cpp
std::span<const Route> LoginRoutes();     // login.cpp
std::span<const Route> ProviderRoutes();  // provider_login.cpp
std::span<const Route> RequestRoutes();   // requests.cpp
std::span<const Route> DeviceRoutes();    // devices.cpp
std::span<const Route> HistoryRoutes();   // history.cpp
std::span<const Route> PasskeyRoutes();   // passkeys.cpp

// passkeys.cpp: the assertion an approval form carries, for the visitor's
// session (nullopt when it carries none); the passkey button of the log-in
// page (empty when the Gateway has no passkeys).
std::optional<approval::PasskeyProof> PasskeyProofOf(std::map<std::string, std::string>& form, const Visitor& v);
std::string PasskeyLoginForm(Site& site, std::string_view token);
std::span<const Route> EnrollRoutes();  // enroll.cpp
// enroll.cpp: a device's key as ssh-keygen -l shows it ("SHA256:..."), "-"
// for a key that is not Ed25519.
std::string Fingerprint(const Bytes& public_key);
std::span<const Route> RequestPageRoutes();  // request_page.cpp
std::span<const Route> PushRoutes();         // push.cpp

}  // namespace zel::server::web
