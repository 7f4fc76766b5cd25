#include "server/oidc/oidc.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "json/reader.h"
#include "server/oidc/base64url.h"
#include "server/oidc/claims.h"
#include "server/oidc/discovery.h"
#include "server/oidc/jwk.h"
#include "server/oidc/jws.h"
#include "server/oidc/refusal.h"

namespace zel::server::oidc {
namespace {

using KeySet = std::shared_ptr<const std::vector<Jwk>>;

// A code or verifier longer than this is nobody's.
constexpr std::size_t kMaxCodeBytes = 4096;

// RFC 3986 unreserved characters stay, every other byte is %XX: right for
// a query and for application/x-www-form-urlencoded alike.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  std::string out;
  for (auto [name, value] : params) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

Result<std::string> RandomToken() {
  std::array<std::uint8_t, 32> bytes{};
  ZEL_TRY_WRAP(crypto::RandomBytes(bytes), "sign-in secrets");
  return Base64UrlEncode(bytes);
}

// The keys a token's header may mean: those with its kid, or all of them
// when it names none.
std::vector<const Jwk*> Candidates(const KeySet& keys, std::string_view kid) {
  std::vector<const Jwk*> out;
  if (!keys) return out;
  for (const Jwk& k : *keys) {
    if (kid.empty() || k.kid == kid) out.push_back(&k);
  }
  return out;
}

http::Request Get(std::string url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"Accept", "application/json"}};
  req.timeout = timeout;
  return req;
}

bool AnyFits(const std::vector<const Jwk*>& keys, Alg alg) {
  return std::ranges::any_of(keys, [alg](const Jwk* k) { return Fits(*k, alg); });
}

}  // namespace

struct Provider::Impl {
  ProviderSettings s;
  Clock clock;

  std::mutex mu;  // guards what follows; never held across the network
  // One fetch from the provider at a time, so callers that all find the
  // cache stale share one. The turn lasts at most s.timeout (discovery and
  // keys together); the others wait on fetch_done.
  bool fetching = false;
  std::condition_variable fetch_done;
  std::optional<Discovery> discovery;
  Time discovery_at;
  KeySet keys;
  Time keys_at;
  std::optional<Time> keys_tried_at;  // the last fetch of the keys, whatever came of it
  std::uint64_t fetches = 0;          // fetches finished
  std::optional<Error> last_error;    // of the last fetch, when it failed

  bool Fresh(const Time& at, const Time& now) const { return now.Sub(at) < s.discovery_ttl; }

  // The one caller's turn to fetch, given back when it goes.
  class FetchLock {
   public:
    FetchLock(Impl* impl, std::chrono::steady_clock::time_point deadline) : impl_(impl), deadline_(deadline) {}
    FetchLock(FetchLock&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)), deadline_(o.deadline_) {}
    FetchLock& operator=(FetchLock&&) = delete;
    ~FetchLock() {
      if (impl_ == nullptr) return;
      {
        std::lock_guard g(impl_->mu);
        impl_->fetching = false;
      }
      impl_->fetch_done.notify_all();
    }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

   private:
    Impl* impl_;
    std::chrono::steady_clock::time_point deadline_;
  };
  Result<FetchLock> LockFetch() {
    std::unique_lock lock(mu);
    if (!fetch_done.wait_for(lock, s.timeout + std::chrono::seconds(1), [this] { return !fetching; })) {
      return Fail(ProviderFault("another call to the provider is taking too long"));
    }
    fetching = true;
    return FetchLock(this, std::chrono::steady_clock::now() + s.timeout);
  }

  // What is left of the holder's time, for the next call.
  Result<std::chrono::milliseconds> Left(const FetchLock& held, std::string_view what) const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(held.deadline() - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(ProviderFault(std::string(what) + ": timed out"));
    return left;
  }

  void Finished(const Result<void>& r) {
    std::lock_guard g(mu);
    ++fetches;
    last_error = r ? std::nullopt : std::optional<Error>(r.error());
  }

  // In the caller's turn to fetch, `held`.
  Result<Discovery> DiscoveryLocked(const FetchLock& held) {
    Time now = clock();
    {
      std::lock_guard g(mu);
      if (discovery && Fresh(discovery_at, now)) return *discovery;
    }
    if (!AllowedEndpoint(s.issuer)) {
      return Fail(ProviderFault("issuer must be https (http only to a loopback address)"));
    }
    ZEL_TRY_ASSIGN(auto left, Left(held, "discovery"));
    auto text = Call(Get(DiscoveryUrl(s.issuer), left), s.max_answer_bytes, "discovery");
    Result<Discovery> d = text ? ParseDiscovery(*text, s.issuer) : Fail(text.error());
    Finished(d ? Result<void>{} : Fail(d.error()));
    if (!d) return d;
    std::lock_guard g(mu);
    discovery = *d;
    discovery_at = now;
    return d;
  }

  Result<Discovery> GetDiscovery() {
    std::uint64_t seen;
    {
      std::lock_guard g(mu);
      if (discovery && Fresh(discovery_at, clock())) return *discovery;
      seen = fetches;
    }
    ZEL_TRY_ASSIGN(auto held, LockFetch());
    {
      // A call that finished while we waited failed for us too.
      std::lock_guard g(mu);
      if (fetches != seen && last_error) return Fail(*last_error);
    }
    return DiscoveryLocked(held);
  }

  // The provider's keys, from the cache while it is fresh. With
  // `unknown_kid`, a token named a key not in `held`: the keys are fetched
  // again, unless they were at most min_key_refetch ago (a stream of
  // made-up kids must not turn into a stream of fetches).
  Result<KeySet> GetKeys(bool unknown_kid, const KeySet& held) {
    std::uint64_t seen;
    auto cached = [&](const Time& now) -> std::optional<KeySet> {
      if (unknown_kid && keys && keys != held) return keys;  // fetched while we looked
      if (!unknown_kid && keys && Fresh(keys_at, now)) return keys;
      if (unknown_kid && keys_tried_at && now.Sub(*keys_tried_at) < s.min_key_refetch) return keys;
      return std::nullopt;
    };
    {
      std::lock_guard g(mu);
      if (auto k = cached(clock())) return *k;
      seen = fetches;
    }
    ZEL_TRY_ASSIGN(auto turn, LockFetch());
    Time now = clock();
    {
      std::lock_guard g(mu);
      if (auto k = cached(now)) return *k;
      if (fetches != seen && last_error) return Fail(*last_error);
    }
    ZEL_TRY_ASSIGN(Discovery d, DiscoveryLocked(turn));
    ZEL_TRY_ASSIGN(auto left, Left(turn, "keys"));
    auto text = Call(Get(d.jwks_uri, left), s.max_answer_bytes, "keys");
    Result<std::vector<Jwk>> set = text ? ParseJwkSet(*text) : Fail(text.error());
    if (!set && !set.error().Is(ErrProvider)) set = Fail(ProviderFault(set.error().Text()));
    Finished(set ? Result<void>{} : Fail(set.error()));
    std::lock_guard g(mu);
    keys_tried_at = now;
    if (!set) return Fail(set.error());
    keys = std::make_shared<const std::vector<Jwk>>(std::move(*set));
    keys_at = now;
    return keys;
  }
};

Provider::Provider(ProviderSettings settings, Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->s = std::move(settings);
  impl_->clock = std::move(clock);
}

Provider::~Provider() = default;

const ProviderSettings& Provider::Settings() const { return impl_->s; }

Result<Start> Provider::Begin() {
  ZEL_TRY_ASSIGN(Discovery d, impl_->GetDiscovery());
  Start st;
  ZEL_TRY_ASSIGN(st.state, RandomToken());
  ZEL_TRY_ASSIGN(st.nonce, RandomToken());
  ZEL_TRY_ASSIGN(st.code_verifier, RandomToken());
  std::string challenge = Base64UrlEncode(crypto::Sha256(AsBytes(st.code_verifier)));

  const std::vector<std::string>& asked = impl_->s.scopes;
  std::string scope = std::ranges::find(asked, "openid") == asked.end() ? "openid" : "";
  for (const std::string& sc : asked) scope += (scope.empty() ? "" : " ") + sc;

  const std::string& ep = d.authorization_endpoint;
  st.authorization_url = ep + (ep.find('?') == std::string::npos ? '?' : '&') +
                         Query({{"response_type", "code"},
                                {"client_id", impl_->s.client_id},
                                {"redirect_uri", impl_->s.redirect_uri},
                                {"scope", scope},
                                {"state", st.state},
                                {"nonce", st.nonce},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"}});
  return st;
}

Result<Claims> Provider::Finish(std::string_view code, std::string_view code_verifier, std::string_view nonce) {
  if (code.empty() || code.size() > kMaxCodeBytes || code_verifier.empty() || code_verifier.size() > kMaxCodeBytes) {
    return Fail(ProviderFault("token: code or verifier malformed"));
  }
  ZEL_TRY_ASSIGN(Discovery d, impl_->GetDiscovery());
  const ProviderSettings& s = impl_->s;
  // client_secret_basic: both halves form-encoded first (RFC 6749, 2.3.1).
  std::string credentials = PercentEncode(s.client_id) + ":" + PercentEncode(s.client_secret);
  http::Request req = Get(d.token_endpoint, s.timeout);
  req.method = "POST";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back({"Authorization", "Basic " + Base64Encode(AsBytes(credentials))});
  req.body = Query({{"grant_type", "authorization_code"},
                    {"code", code},
                    {"redirect_uri", s.redirect_uri},
                    {"code_verifier", code_verifier}});
  // The code and the secret go to this address and no other.
  req.follow_redirects = false;
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(credentials.data()), credentials.size()});
  ZEL_TRY_ASSIGN(std::string text, Call(std::move(req), s.max_answer_bytes, "token"));
  auto doc = json::Parse(text);
  const json::Value* id_token = doc ? doc->Find("id_token") : nullptr;
  if (id_token == nullptr || !id_token->IsString()) return Fail(ProviderFault("token: answer without an id_token"));
  return VerifyIdToken(id_token->AsString(), nonce);
}

Result<Claims> Provider::VerifyIdToken(std::string_view id_token, std::string_view nonce) {
  ZEL_TRY_ASSIGN(Jws jws, ParseJws(id_token));
  ZEL_TRY_ASSIGN(KeySet keys, impl_->GetKeys(false, nullptr));
  std::vector<const Jwk*> candidates = Candidates(keys, jws.kid);
  if (!AnyFits(candidates, jws.alg)) {
    // The provider may have rotated its keys since we read them.
    ZEL_TRY_ASSIGN(keys, impl_->GetKeys(true, keys));
    candidates = Candidates(keys, jws.kid);
  }
  if (candidates.empty()) return Fail(Refused("unknown key"));
  if (!AnyFits(candidates, jws.alg)) return Fail(Refused("algorithm does not fit the key"));
  bool valid = std::ranges::any_of(
      candidates, [&](const Jwk* k) { return VerifySignature(*k, jws.alg, jws.signing_input, jws.signature); });
  if (!valid) return Fail(Refused("signature"));
  return CheckClaims(AsText(jws.payload), impl_->s, nonce, impl_->clock());
}

}  // namespace zel::server::oidc
