#pragma once
// The people the Gateway knows: approver accounts (who may decide through
// the web pages, in which groups, with which password and optional second
// factor) and people who only own devices. A name is one person in any
// case: every name given here is taken in lower case. Every change and
// every log-in, good or bad, goes to the audit trail; no password, hash or
// secret does.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"
#include "server/accounts/identities.h"
#include "server/audit/audit.h"
#include "server/store/store.h"
#include "server/webauthn/webauthn.h"

namespace zel::server::accounts {

inline constexpr Code ErrNoSuchApprover{"no such approver"};
inline constexpr Code ErrApproverExists{"approver already exists"};
inline constexpr Code ErrInvalidName{"invalid name"};
// A log-in refused; the text never says which part was wrong.
inline constexpr Code ErrBadLogin{"wrong name, password or code"};
// A right password for an account without the second factor the Gateway
// requires.
inline constexpr Code ErrSecondFactorMissing{"a second factor is required"};
// A right password for an account whose second factor is its passkey,
// where the Gateway requires one: it signs in with the passkey.
inline constexpr Code ErrUsePasskey{"sign in with your passkey"};
// A passkey sign-in or registration refused; the text says why.
inline constexpr Code ErrPasskeyRefused{"passkey refused"};
// Registering a passkey needs a session signed in within kFreshSignIn.
inline constexpr Code ErrSignInAgain{"sign in again to do this"};
inline constexpr Code ErrNoSuchPasskey{"no such passkey"};
// As many passkey sign-ins are under way as the Gateway keeps challenges
// for (anyone may start one): try again when some have run out.
inline constexpr Code ErrTooManySignIns{"too many passkey sign-ins under way"};
inline constexpr std::int64_t kMaxPasskeySignIns = 10000;

// How recent a sign-in must be for its session to register a passkey: a
// session taken over later cannot add a key of its own.
inline constexpr std::chrono::seconds kFreshSignIn{600};
// How long a browser may take to answer a registration or sign-in
// challenge.
inline constexpr std::chrono::seconds kPasskeyChallengeLife{300};
// A passkey's label is cut to this many bytes.
inline constexpr std::size_t kMaxPasskeyName = 64;

// What a browser needs to create a passkey (navigator.credentials.create).
struct PasskeyCreation {
  Bytes challenge;
  std::string rp_id;
  Bytes user_id;  // UserHandle(name)
  std::string user_name;
  std::vector<Bytes> exclude;  // the passkeys the approver has already
  std::chrono::seconds timeout{};
};
// What a browser needs to sign in with a passkey (discoverable credentials).
struct PasskeyRequest {
  Bytes challenge;
  std::string rp_id;
  std::chrono::seconds timeout{};
};
// The user handle a person's passkeys carry: the SHA-256 of their name, so
// the authenticator learns no more than the name it also shows.
Bytes UserHandle(std::string_view name);

// Approver and group names: 1 to 64 of a-z, 0-9, '.', '_', '-', starting
// with a letter or digit (they appear in audit lines and pages).
bool ValidName(std::string_view name);

// Who acts, for the audit trail.
using audit::Actor;

using Clock = std::function<Time()>;

// How a log-in compares a password with its stored hash: VerifyPassword
// here and now (CheckHere), or on a PasswordPool. An error means the check
// was not made.
using PasswordCheck = std::function<Result<bool>(const std::string& hash, std::string_view password)>;
Result<bool> CheckHere(const std::string& hash, std::string_view password);

class Accounts {
 public:
  // `seal_key` (32 bytes) seals second-factor secrets; without one, a
  // second factor can be neither enrolled nor checked.
  Accounts(store::Store& store, Bytes seal_key, Clock clock = Time::Now);
  // Every approver needs a second factor to sign in; set before use.
  void RequireSecondFactor(bool on) { require_second_factor_ = on; }
  // Password log-in only for accounts in this group (empty: every
  // approver); set before use.
  void LimitLocalLogin(std::string group) { local_login_group_ = std::move(group); }

  // Adds an approver; a person already known becomes one.
  Result<store::Approver> Add(std::string_view name, std::string_view password, std::vector<std::string> groups,
                              const Actor& actor);
  // Removes the approver; their sessions end with them.
  Result<void> Remove(std::string_view name, const Actor& actor);
  // A person who owns devices and approves nothing (no password).
  Result<store::Approver> AddPerson(std::string_view name, std::vector<std::string> groups, const Actor& actor);
  Result<void> RemovePerson(std::string_view name, const Actor& actor);
  // A new password ends every session of the approver.
  Result<void> SetPassword(std::string_view name, std::string_view password, const Actor& actor);
  Result<void> SetGroups(std::string_view name, std::vector<std::string> groups, const Actor& actor);
  // Everyone, approvers and people, by name.
  Result<std::vector<store::Approver>> List();
  Result<std::optional<store::Approver>> Get(std::string_view name);

  // Gives the approver a new second-factor secret (replacing any before)
  // and returns its otpauth:// URI, which is shown once and kept nowhere.
  Result<std::string> EnrollTotp(std::string_view name, const Actor& actor);
  Result<void> RemoveTotp(std::string_view name, const Actor& actor);

  // Checks a log-in: the approver when the password matches and, for one
  // with a second factor, the code too (each code once). Anything else is
  // ErrBadLogin, in about the same time whatever was wrong; a right
  // password for an account without a required second factor is
  // ErrSecondFactorMissing. Both outcomes are audited, a name that is no
  // one's as "(unknown name)" (it may be a password typed in the wrong
  // field). When `check` fails, that error, and nothing is audited. A
  // person linked to an identity provider, and an account outside the
  // local log-in group when one is set, are refused as a wrong password is
  // (after the password is checked, so the answer tells nothing).
  Result<store::Approver> Login(std::string_view name, std::string_view password, std::string_view code,
                                const std::string& address, const PasswordCheck& check = CheckHere);

  // A person signed in through provider `p` with claims its checks
  // passed (identities.h): found by issuer and subject or made, their
  // groups replaced, the identity's row brought up to date; identity.linked
  // or identity.groups_changed audited. Refused, and audited as
  // identity.refused: ErrIdentityRefused, ErrNameTaken.
  Result<SignedIn> SignInWith(const ProviderPolicy& p, const oidc::Claims& c, const std::string& address);

  // ---- passkeys (passkeys.cpp) ----

  // The relying party, once the pages' address is known; until then no
  // passkey is registered or accepted. Safe beside running log-ins.
  void SetRelyingParty(webauthn::RelyingParty rp);
  bool PasskeysEnabled() const;
  // A one-use registration challenge for the session's approver:
  // ErrSignInAgain when the session signed in more than kFreshSignIn ago.
  Result<PasskeyCreation> BeginPasskeyRegistration(const store::WebSession& session);
  // Verifies what the browser created for that challenge (user verified,
  // attestation "none" or ignored) and stores the passkey under `label`;
  // audited passkey.registered. ErrPasskeyRefused, ErrSignInAgain.
  Result<store::Passkey> RegisterPasskey(const store::WebSession& session, const webauthn::Registration& r,
                                         std::string_view label, const Actor& actor);
  // An approver's passkeys, oldest first.
  Result<std::vector<store::Passkey>> Passkeys(std::string_view name);
  // ErrNoSuchPasskey unless it is one of theirs; audited passkey.removed.
  Result<void> RemovePasskey(std::string_view name, std::span<const std::uint8_t> credential_id, const Actor& actor);
  // A one-use challenge for signing in with any passkey of this Gateway.
  Result<PasskeyRequest> BeginPasskeyLogin();
  // The approver whose passkey made `a` for such a challenge, user
  // verified; its counter moves on. Anything else is ErrPasskeyRefused, and
  // audited approver.login_failed.
  Result<store::Approver> PasskeyLogin(const webauthn::Assertion& a, const std::string& address);

  // The browsers an approver turned push notices on in
  // (push_subscriptions.cpp). A subscription is known by the digest of its
  // endpoint, itself a capability; the same endpoint replaces its row (a
  // browser that subscribes again, perhaps signed in as someone else).
  Result<void> KeepPushSubscription(std::string_view name, std::string endpoint, Bytes p256dh, Bytes auth,
                                    std::string user_agent);
  // False when the approver had no subscription at that endpoint.
  Result<bool> RemovePushSubscription(std::string_view name, std::string_view endpoint);

  // An audit event, written in its own transaction.
  Result<void> Audit(std::string_view action, const Actor& actor, std::string subject, json::Object details);

 private:
  store::AuditEvent event(std::string_view action, const Actor& actor, std::string subject, json::Object details) const;

  store::Store& store_;
  Bytes seal_key_;
  Clock clock_;
  bool require_second_factor_ = false;
  std::string local_login_group_;
  mutable std::mutex rp_mu_;
  webauthn::RelyingParty rp_;
};

}  // namespace zel::server::accounts
