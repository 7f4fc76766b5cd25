#pragma once
// Signing people in through the company's OpenID Connect provider: the
// authorization code flow with PKCE (S256), `state` and `nonce`; the
// provider's discovery document and signing keys fetched over HTTPS (or
// HTTP to a loopback address, for tests) under a size limit and a deadline
// and cached, the keys fetched again when a token names one not yet known;
// and the ID token verified completely (signature RS256, ES256 or EdDSA,
// issuer, audience and authorized party, expiry and issue time with a small
// skew, nonce) before any of its claims is believed. One Provider per
// configured provider; safe to use from many threads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/value.h"

namespace zel::server::oidc {

// The provider could not be reached, or answered something unusable
// (discovery, keys, token endpoint).
inline constexpr Code ErrProvider{"identity provider error"};
// The ID token failed a check; the error's text says which (never the token).
inline constexpr Code ErrTokenRefused{"id token refused"};

struct ProviderSettings {
  std::string issuer;  // exactly as the provider names itself
  std::string client_id;
  std::string client_secret;        // sent with client_secret_basic
  std::vector<std::string> scopes;  // "openid" is added when missing
  std::string redirect_uri;         // the Gateway's callback
  std::string groups_claim = "groups";
  std::chrono::seconds clock_skew{60};
  std::chrono::seconds timeout{10};          // of one call to the provider
  std::chrono::seconds discovery_ttl{3600};  // discovery and keys kept this long
  std::chrono::seconds min_key_refetch{10};  // unknown key IDs fetch the keys at most this often
  std::size_t max_answer_bytes = 1 << 20;    // of any answer read from the provider
};

// What the Gateway believes after a token passed every check.
struct Claims {
  std::string issuer, subject;  // the person as the provider knows them
  std::string email;
  bool email_verified = false;
  std::string name;                 // display name ("name"), may be empty
  std::string preferred_username;   // may be empty
  std::vector<std::string> groups;  // from groups_claim: an array of strings or one string; else empty
  Time issued_at, expires_at;
  json::Object all;  // every claim, for a configured claim the fields above do not name
};

// One sign-in begun: the address to send the browser to, and the secrets to
// keep (server side) until the provider sends it back.
struct Start {
  std::string authorization_url;
  std::string state;          // random, URL-safe; the key the callback is matched by
  std::string nonce;          // random, URL-safe
  std::string code_verifier;  // PKCE, 43+ URL-safe characters
};

using Clock = std::function<Time()>;

class Provider {
 public:
  explicit Provider(ProviderSettings settings, Clock clock = Time::Now);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const ProviderSettings& Settings() const;

  // Reads (or takes from the cache) the discovery document, whose issuer
  // must equal the configured one, and builds a fresh sign-in.
  Result<Start> Begin();
  // Exchanges the code at the token endpoint with the verifier, then
  // verifies the ID token it returned against `nonce`.
  Result<Claims> Finish(std::string_view code, std::string_view code_verifier, std::string_view nonce);
  // The ID token checks alone (also used by Finish).
  Result<Claims> VerifyIdToken(std::string_view id_token, std::string_view nonce);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::server::oidc
