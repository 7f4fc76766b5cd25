/*
 * Keeps browser sessions in the store under the hash of their token. Create hands the plain token
 * to its caller once; Find and End hash what the browser sends back and look that up. Find reads
 * in one transaction and opens a second, for writing, only to delete an expired session or to
 * record recent use. Begun and Take hold unfinished provider sign-ins in the same store, and Sweep
 * clears out whatever nobody came back for.
 */
#include "server/web/sessions.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace zel::server::web {
namespace {

// A session seen within this long is not written again on each request.
constexpr std::chrono::seconds kTouchEvery{60};

// Create makes tokens of 32 bytes, hence 64 lowercase hex digits. Anything else cannot match, so
// Find and End return without touching the store.
bool IsToken(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string SessionId(std::string_view token) { return crypto::Sha256Hex(AsBytes(token)); }

// The prefix keeps this hash apart from SessionId of the same token. Changing it invalidates the
// forms in pages already open.
std::string Sessions::CsrfToken(std::string_view token) {
  return crypto::Sha256Hex(AsBytes("zel web form\n" + std::string(token)));
}

Sessions::Sessions(store::Store& store, Options options, Clock clock)
    : store_(store), options_(options), clock_(std::move(clock)) {}

// Each limit is exclusive: with 30 minutes idle, a session last seen at 12:00:00 is over at
// 12:30:00 exactly.
bool Sessions::expired(const store::WebSession& s, const Time& now) const {
  return !now.Before(s.last_seen.Add(options_.idle)) || !now.Before(s.created_at.Add(options_.max_age)) ||
         (!s.expires_at.IsZero() && !now.Before(s.expires_at));
}

Result<std::string> Sessions::Create(const std::string& approver, const std::string& address, const How& how) {
  Bytes raw(32);
  ZEL_TRY(crypto::RandomBytes(raw));
  std::string token = HexEncode(raw);
  crypto::Wipe(raw);
  const Time now = clock_().ToUTC();
  store::WebSession s{SessionId(token), approver, address, now, now, how.provider, how.factor, how.expires_at};
  ZEL_TRY(store_.Write([&](store::Tx& tx) { return tx.InsertWebSession(s); }));
  return token;
}

Result<Sessions::Found> Sessions::Find(std::string_view token) {
  Found out;
  if (!IsToken(token)) return out;
  const std::string id = SessionId(token);
  const Time now = clock_().ToUTC();
  ZEL_TRY(store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto s, tx.GetWebSession(id));
    if (s) {
      out.session = *s;
      out.state = expired(out.session, now) ? State::kExpired : State::kActive;
    }
    // Read in the same transaction as the session, so the two agree. If the account no longer has
    // an identity at that provider, identity stays empty.
    if (out.state == State::kActive && !out.session.provider.empty()) {
      ZEL_TRY_ASSIGN(auto ids, tx.IdentitiesOf(out.session.approver));
      for (store::Identity& i : ids) {
        if (i.provider == out.session.provider) out.identity = std::move(i);
      }
    }
    return {};
  }));
  if (out.state == State::kExpired) {
    ZEL_TRY(store_.Write([&](store::Tx& tx) { return tx.DeleteWebSession(id); }));
  } else if (out.state == State::kActive && !now.Before(out.session.last_seen.Add(kTouchEvery))) {
    // The stored last_seen can lag by up to a minute, so idle time is measured from the last write
    // and not from the last request.
    ZEL_TRY(store_.Write([&](store::Tx& tx) { return tx.TouchWebSession(id, now); }));
    out.session.last_seen = now;
  }
  return out;
}

Result<void> Sessions::End(std::string_view token) {
  if (!IsToken(token)) return {};
  const std::string id = SessionId(token);
  return store_.Write([&](store::Tx& tx) { return tx.DeleteWebSession(id); });
}

Result<void> Sessions::Begun(const store::OidcLogin& login) {
  return store_.Write([&](store::Tx& tx) { return tx.InsertOidcLogin(login); });
}

Result<std::optional<store::OidcLogin>> Sessions::Take(std::string_view state_digest) {
  std::optional<store::OidcLogin> out;
  ZEL_TRY(store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.TakeOidcLogin(state_digest));
    return {};
  }));
  return out;
}

Result<std::int64_t> Sessions::Sweep() {
  const Time now = clock_().ToUTC();
  std::int64_t n = 0;
  ZEL_TRY(store_.Write([&](store::Tx& tx) -> Result<void> {
    // The cutoffs are the limits turned round: with 30 minutes idle at 12:30, sessions last seen
    // by 12:00 are stale.
    ZEL_TRY_ASSIGN(n, tx.DeleteStaleWebSessions(now.Add(-options_.idle), now.Add(-options_.max_age)));
    ZEL_TRY_ASSIGN(const std::int64_t ended, tx.DeleteEndedWebSessions(now));
    n += ended;
    // Sign-ins begun at a provider and never finished go with them.
    ZEL_TRY_ASSIGN([[maybe_unused]] const std::int64_t begun, tx.DeleteExpiredOidcLogins(now));
    return {};
  }));
  return n;
}

}  // namespace zel::server::web
