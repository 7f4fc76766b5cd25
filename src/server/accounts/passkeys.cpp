// Approvers' passkeys: registering one from a fresh session, listing and
// removing them, and signing in with one. The WebAuthn checks themselves
// are webauthn's; what is decided here is whose passkey it is and which
// challenge it answers, each challenge taken once.

#include <algorithm>

#include "base/base64url.h"
#include "base/crypto.h"
#include "json/reader.h"
#include "server/accounts/accounts.h"

namespace zel::server::accounts {
namespace {

// The purpose is stored with each challenge and compared when it is answered, so one issued for
// registering cannot be used to sign in, nor the other way round.
constexpr std::string_view kRegister = "register";
constexpr std::string_view kLogin = "login";
constexpr std::size_t kMaxClientData = 4096;

Error Refuse(const Code& code, std::string text) { return Error::New(std::move(text)).Matching(code); }

// The challenge a client data JSON names; empty when none is readable.
Bytes challengeOf(std::span<const std::uint8_t> client_data_json) {
  // Every failure gives the same empty result. Callers then skip the store lookup, `taken` stays
  // unset, and they refuse the challenge as unknown.
  if (client_data_json.size() > kMaxClientData) return {};
  auto v = json::Parse(AsText(client_data_json));
  if (!v || !v->IsObject()) return {};
  auto it = v->AsObject().find("challenge");
  if (it == v->AsObject().end() || !it->second.IsString()) return {};
  auto raw = Base64URLDecode(it->second.AsString());
  // The 32 bytes newChallenge makes fall within these bounds; anything outside them is dropped
  // before it is hashed for a lookup.
  if (!raw || raw->size() < 16 || raw->size() > 64) return {};
  return std::move(*raw);
}

Result<Bytes> newChallenge() {
  Bytes c(32);
  ZEL_TRY(crypto::RandomBytes(c));
  return c;
}

// Control bytes are dropped and the length is limited in bytes, not characters. A label with
// nothing left, such as one made only of control bytes, becomes "passkey".
std::string cleanLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
    if (out.size() >= kMaxPasskeyName) break;
  }
  // Never cut inside a UTF-8 sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
  if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) out.pop_back();
  return out.empty() ? "passkey" : out;
}

}  // namespace

// The handle is computed from the name alone, so PasskeyLogin can work it out again and compare
// without a stored copy. It is 32 bytes however long the name is, within WebAuthn's limit of 64.
Bytes UserHandle(std::string_view name) {
  const auto d = crypto::Sha256(AsBytes(name));
  return Bytes(d.begin(), d.end());
}

// The settings can be replaced while requests run, so readers copy what they need under the same
// mutex and go on with their copy.
void Accounts::SetRelyingParty(webauthn::RelyingParty rp) {
  std::lock_guard lock(rp_mu_);
  rp_ = std::move(rp);
}

bool Accounts::PasskeysEnabled() const {
  std::lock_guard lock(rp_mu_);
  // An empty id means passkeys are off; the methods that begin or finish a ceremony make the same
  // test.
  return !rp_.id.empty();
}

Result<PasskeyCreation> Accounts::BeginPasskeyRegistration(const store::WebSession& session) {
  const Time now = clock_().ToUTC();
  PasskeyCreation out;
  {
    std::lock_guard lock(rp_mu_);
    out.rp_id = rp_.id;
  }
  if (out.rp_id.empty()) return Fail(Refuse(ErrPasskeyRefused, "this Gateway has no passkey relying party"));
  // A session exactly kFreshSignIn old still passes; one any older must sign in again.
  if (session.created_at.Add(kFreshSignIn).Before(now)) {
    return Fail(Refuse(ErrSignInAgain, "a passkey is registered only within minutes of signing in"));
  }
  out.user_id = UserHandle(session.approver);
  out.user_name = session.approver;
  out.timeout = kPasskeyChallengeLife;
  ZEL_TRY_ASSIGN(out.challenge, newChallenge());
  auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
    // The list of credentials already held is rebuilt from empty, so a repeated callback would not
    // double it. It goes to the browser so that an authenticator holding one of them can decline.
    out.exclude.clear();
    ZEL_TRY_ASSIGN(auto keys, tx.ListPasskeys(session.approver));
    for (store::Passkey& k : keys) out.exclude.push_back(std::move(k.credential_id));
    // Only the SHA-256 of the challenge is stored, tied to the approver, the purpose and the
    // session; RegisterPasskey compares all three.
    return tx.AddChallenge({crypto::Sha256Hex(out.challenge), session.approver, std::string(kRegister), session.id,
                            now.Add(kPasskeyChallengeLife)});
  });
  ZEL_TRY(written);
  return out;
}

Result<store::Passkey> Accounts::RegisterPasskey(const store::WebSession& session, const webauthn::Registration& r,
                                                 std::string_view label, const Actor& actor) {
  const Time now = clock_().ToUTC();
  // A copy is taken so that the lock is not held through the store writes and the verification
  // below.
  const webauthn::RelyingParty rp = [&] {
    std::lock_guard lock(rp_mu_);
    return rp_;
  }();
  const Bytes challenge = challengeOf(r.client_data_json);
  std::optional<store::WebAuthnChallenge> taken;
  if (!challenge.empty()) {
    // The challenge is taken in a transaction of its own, before any check. A refusal further down
    // therefore does not give it back, and the browser must begin again with a new one.
    auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(taken, tx.TakeChallenge(crypto::Sha256Hex(challenge)));
      return {};
    });
    ZEL_TRY(written);
  }
  auto refuse = [&](const std::string& why) -> Result<store::Passkey> {
    return Fail(Refuse(ErrPasskeyRefused, "passkey not registered: " + why));
  };
  if (rp.id.empty()) return refuse("this Gateway has no passkey relying party");
  // Freshness is tested again because the session may have aged past the limit since
  // BeginPasskeyRegistration.
  if (session.created_at.Add(kFreshSignIn).Before(now)) {
    return Fail(Refuse(ErrSignInAgain, "a passkey is registered only within minutes of signing in"));
  }
  if (!taken || taken->purpose != kRegister || taken->approver != session.approver || taken->session != session.id) {
    return refuse("its challenge is unknown, used already, or another session's");
  }
  // The expiry moment itself is already too late: `now` must be strictly earlier.
  if (!now.Before(taken->expires_at)) return refuse("its challenge has expired");
  auto cred = webauthn::VerifyRegistration(rp, r, challenge, true);
  if (!cred) return refuse(cred.error().Text());
  store::Passkey key{
      cred->id, session.approver, cred->public_key, cred->algorithm, cred->sign_count, cleanLabel(label), now, Time()};
  // The passkey and its audit event share one transaction, so neither is kept without the other.
  auto ok = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY(tx.AddPasskey(key));
    return tx.AppendAudit(event(audit::kPasskeyRegistered, actor, key.approver,
                                {{"passkey", key.name},
                                 {"credential_id", Base64URLEncode(key.credential_id)},
                                 {"algorithm", static_cast<double>(key.algorithm)}}));
  });
  // A conflict becomes an ordinary refusal the person can understand; other store errors are
  // passed on unchanged.
  if (!ok && ok.error().Is(store::ErrConflict)) return refuse("that passkey is registered already");
  ZEL_TRY(ok);
  return key;
}

Result<std::vector<store::Passkey>> Accounts::Passkeys(std::string_view name) {
  std::vector<store::Passkey> out;
  auto written = store_.Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(out, tx.ListPasskeys(audit::PersonName(name)));
    return {};
  });
  ZEL_TRY(written);
  return out;
}

Result<void> Accounts::RemovePasskey(std::string_view name, std::span<const std::uint8_t> credential_id,
                                     const Actor& actor) {
  const std::string who = audit::PersonName(name);
  return store_.Write([&](store::Tx& tx) -> Result<void> {
    // The row is read before it is removed because the audit event needs its label and credential
    // id afterwards.
    ZEL_TRY_ASSIGN(auto key, tx.GetPasskey(credential_id));
    ZEL_TRY_ASSIGN(bool removed, tx.RemovePasskey(who, credential_id));
    // Removal is asked for by owner and credential id together. Whether the row was not found or
    // nothing was removed for this owner, the answer is the same.
    if (!removed || !key) return Fail(Refuse(ErrNoSuchPasskey, who + " has no such passkey"));
    return tx.AppendAudit(event(audit::kPasskeyRemoved, actor, who,
                                {{"passkey", key->name}, {"credential_id", Base64URLEncode(key->credential_id)}}));
  });
}

Result<PasskeyRequest> Accounts::BeginPasskeyLogin() {
  const Time now = clock_().ToUTC();
  PasskeyRequest out;
  {
    std::lock_guard lock(rp_mu_);
    out.rp_id = rp_.id;
  }
  if (out.rp_id.empty()) return Fail(Refuse(ErrPasskeyRefused, "this Gateway has no passkey relying party"));
  out.timeout = kPasskeyChallengeLife;
  ZEL_TRY_ASSIGN(out.challenge, newChallenge());
  auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Anyone may start a sign-in: the challenges waiting are bounded, so a
    // flood of them cannot fill the database.
    ZEL_TRY_ASSIGN(std::int64_t waiting, tx.CountChallenges(kLogin, now));
    // The count is made in the transaction that adds the challenge. With kMaxPasskeySignIns
    // already waiting the new one is refused; with one fewer it is let in.
    if (waiting >= kMaxPasskeySignIns) {
      return Fail(Refuse(ErrTooManySignIns, "too many passkey sign-ins are under way"));
    }
    // Nobody is known yet, so approver and session are left empty; the credential in the answer
    // tells PasskeyLogin who is signing in.
    return tx.AddChallenge(
        {crypto::Sha256Hex(out.challenge), "", std::string(kLogin), "", now.Add(kPasskeyChallengeLife)});
  });
  ZEL_TRY(written);
  return out;
}

// Takes the challenge first, then finds the passkey by its credential id, checks its owner's
// account and verifies the signature in a second transaction. Failed checks end in `refuse`, which
// writes the audit event.
Result<store::Approver> Accounts::PasskeyLogin(const webauthn::Assertion& a, const std::string& address) {
  const Time now = clock_().ToUTC();
  const Actor actor = Actor::Web(address);
  const webauthn::RelyingParty rp = [&] {
    std::lock_guard lock(rp_mu_);
    return rp_;
  }();
  const Bytes challenge = challengeOf(a.client_data_json);
  std::optional<store::WebAuthnChallenge> taken;
  if (!challenge.empty()) {
    // Committed by itself before the checks, so an answer that is refused later has still used up
    // its challenge.
    auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(taken, tx.TakeChallenge(crypto::Sha256Hex(challenge)));
      return {};
    });
    ZEL_TRY(written);
  }
  // `refuse` captures this by reference: once the passkey is found below it holds the owner's
  // name, and later refusals are recorded against that person.
  std::string subject = "(unknown passkey)";
  auto refuse = [&](const std::string& why) -> Result<store::Approver> {
    ZEL_TRY(Audit(audit::kApproverLoginFailed, actor, subject, json::Object{{"why", why}, {"factor", "passkey"}}));
    return Fail(Refuse(ErrPasskeyRefused, "passkey sign-in refused: " + why));
  };
  if (rp.id.empty()) return refuse("this Gateway has no passkey relying party");
  if (!taken || taken->purpose != kLogin) return refuse("its challenge is unknown or used already");
  if (!now.Before(taken->expires_at)) return refuse("its challenge has expired");

  std::optional<store::Approver> who;
  // Checks inside the callback set `why` and return success, as an error would mean the store
  // failed. The refusal is audited only after the transaction has ended.
  std::string why;
  auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto key, tx.GetPasskey(a.credential_id));
    if (!key) {
      why = "unknown passkey";
      return {};
    }
    subject = key->approver;
    // A discoverable credential names its user: it must be the one the
    // passkey was registered for.
    if (!a.user_handle.empty() && a.user_handle != UserHandle(key->approver)) {
      why = "the passkey names another user";
      return {};
    }
    ZEL_TRY_ASSIGN(auto account, tx.GetApprover(key->approver));
    // The account is read anew at each sign-in, so a person who has stopped being an approver is
    // refused although the passkey is still stored.
    if (!account || !account->approves) {
      why = "not an approver";
      return {};
    }
    // A passkey signs in local accounts as the password does, under the
    // same rules: a person from a provider signs in there, so that leaving
    // it (or a group) ends what it gave; break-glass keeps to its group.
    ZEL_TRY_ASSIGN(auto ids, tx.IdentitiesOf(account->name));
    if (!ids.empty()) {
      why = "signs in through an identity provider";
      return {};
    }
    // An empty setting lets in local approvers of any group. The binary search needs the account's
    // groups sorted.
    if (!local_login_group_.empty() &&
        !std::binary_search(account->groups.begin(), account->groups.end(), local_login_group_)) {
      why = "not in the local log-in group";
      return {};
    }
    // The stored counter goes in with the key, so the verification has the last known count to set
    // the new one against.
    const webauthn::Credential stored{key->credential_id, key->public_key, key->algorithm,
                                      static_cast<std::uint32_t>(key->sign_count), false};
    auto verified = webauthn::VerifyAssertion(rp, stored, a, challenge, true);
    if (!verified) {
      why = verified.error().Text();
      return {};
    }
    if (!verified->user_verified) {
      why = "the authenticator did not verify the user";
      return {};
    }
    // The new counter and time of use are saved in the transaction that read the old ones, ready
    // for the next sign-in's verification.
    ZEL_TRY(tx.TouchPasskey(key->credential_id, verified->sign_count, now));
    who = std::move(*account);
    return {};
  });
  ZEL_TRY(written);
  // `who` is set only after the last check and the counter update, so when it is empty `why` holds
  // the reason.
  if (!who) return refuse(why);
  return std::move(*who);
}

}  // namespace zel::server::accounts
