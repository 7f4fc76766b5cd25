#pragma once
// A real OpenID provider for tests: tests/browser/idp.mjs (oidc-provider) on
// a free 127.0.0.1 port, with these clients and people. Authorization code
// flow with PKCE (S256) required, client_secret_basic at the token endpoint,
// a login form (fields "login" and "password") and a consent page with a
// "Continue" button ("Cancel" sends the browser back with access_denied).
// Scope claims (email, profile, the groups claim) go into the ID token.
//
//   if (auto why = IdentityProvider::Unavailable(); !why.empty()) GTEST_SKIP() << why;
//   IdentityProvider idp({.clients = {{"zel", "secret", {callback}}},
//                         .users = {{.id = "alice", .password = "pw", .email = "alice@example.com",
//                                    .groups = {"eng"}}}});
//   ASSERT_TRUE(idp.ok()) << idp.Error();
//   idp.Issuer();  // "http://127.0.0.1:PORT"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "support/daemon.h"

namespace zel::testing {

// Members have initializers so that designated initializers may leave any out.
struct IdpClient {
  std::string id{}, secret{};
  std::vector<std::string> redirect_uris{};
  std::string id_token_alg = "RS256";  // or "ES256", "EdDSA"
};

struct IdpUser {
  std::string id{};  // the subject
  std::string password{};
  std::string email{};
  bool email_verified = true;
  std::string name{}, preferred_username{};
  std::vector<std::string> groups{};
};

struct IdentityProviderOptions {
  std::vector<IdpClient> clients{};
  std::vector<IdpUser> users{};
  std::string groups_claim = "groups";
  // The scope that releases the groups claim; "openid": every sign-in.
  std::string groups_scope = "openid";
  // The issuer is http://localhost:PORT (still listening on 127.0.0.1 only).
  // Discovery names its endpoints with the host each request was sent to.
  bool localhost = false;
};

// What the token endpoint does to the ID tokens it hands out. kSignature
// flips a byte of the signature; the others change aud, exp (and iat) or
// nonce and sign again with the provider's key, so that only that one check
// fails.
enum class Tampering { kNone, kSignature, kAudience, kExpired, kNonce };

class IdentityProvider {
 public:
  // "" when node and the packages are there (installing them once if
  // needed), else why the provider cannot run: a reason to skip.
  static std::string Unavailable();

  // Starts it and waits (up to 30 s) until it listens.
  explicit IdentityProvider(IdentityProviderOptions options);
  ~IdentityProvider();
  IdentityProvider(const IdentityProvider&) = delete;
  IdentityProvider& operator=(const IdentityProvider&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // "http://127.0.0.1:PORT" (or localhost), no trailing slash.
  const std::string& Issuer() const { return issuer_; }
  int Port() const { return port_; }
  // The bearer token of its control API (idp.mjs), for a browser script
  // that changes people or keys between its steps.
  const std::string& ControlToken() const { return token_; }
  // The provider's standard error.
  std::string Log() const;

  // New signing keys (one per algorithm) sign from now on; the old ones stay
  // in the JWKS unless drop_old. Returns the key IDs now in the JWKS.
  Result<std::vector<std::string>> RotateKeys(bool drop_old = false);
  // Adds the person, or replaces what the provider knows of them; the next
  // tokens carry the new claims.
  Result<void> SetUser(const IdpUser& user);
  // The person can no longer sign in, and codes issued to them are refused.
  Result<void> RemoveUser(const std::string& id);
  // Applies to every token answer from now on, until kNone.
  Result<void> Tamper(Tampering mode);

 private:
  Result<std::string> Control(const std::string& method, const std::string& path, const std::string& body);

  std::optional<TempDir> dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string error_, issuer_, token_;
  int port_ = 0;
};

}  // namespace zel::testing
