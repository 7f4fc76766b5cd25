// Approvals that need the approver's passkey: the challenge handed to the
// browser for one request, and the check of the assertion that answers it.

#include "base/base64url.h"
#include "base/crypto.h"
#include "json/reader.h"
#include "server/approval/approval.h"
#include "server/approval/internal.h"

namespace zel::server::approval {
namespace {

// Ties a passkey assertion to one request, one approver and one session. PasskeyOptions makes a
// random challenge, stores its digest with those three and an expiry, and hands the raw bytes to
// the browser with the approver's credential IDs. When the answer comes back, ChallengeOf reads
// the challenge out of the client data, and checkPasskey compares the stored record with the
// request being approved before it verifies the signature. The relying party is shared between
// threads and is read and replaced under rp_mu_.
constexpr std::string_view kApprovePurpose = "approve:";
// A client data JSON is a few hundred bytes; anything far larger is no
// browser's.
constexpr std::size_t kMaxClientData = 4096;

}  // namespace

Bytes ChallengeOf(std::span<const std::uint8_t> client_data_json) {
  if (client_data_json.size() > kMaxClientData) return {};
  auto v = json::Parse(AsText(client_data_json));
  if (!v || !v->IsObject()) return {};
  auto it = v->AsObject().find("challenge");
  if (it == v->AsObject().end() || !it->second.IsString()) return {};
  auto raw = Base64URLDecode(it->second.AsString());
  // The 32-byte challenges PasskeyOptions makes fall inside this range; other lengths read as no
  // challenge.
  if (!raw || raw->size() < 16 || raw->size() > 64) return {};
  return std::move(*raw);
}

// Read from the request, as its rule stood when it was made: renaming or
// removing the rule while the request waits does not lift the need.
bool Service::NeedsPasskey(const store::Request& r) const { return r.approve_with == config::kApproveWithPasskey; }

void Service::SetRelyingParty(webauthn::RelyingParty rp) {
  std::lock_guard lock(rp_mu_);
  rp_ = std::move(rp);
}

// Returns a copy made under the lock, so a caller keeps one consistent value while SetRelyingParty
// replaces it.
webauthn::RelyingParty Service::relyingParty() const {
  std::lock_guard lock(rp_mu_);
  return rp_;
}

Result<PasskeyChallenge> Service::PasskeyOptions(std::string_view id, std::string_view approver,
                                                 std::string_view session) {
  const Time now = clock_().ToUTC();
  PasskeyChallenge out;
  out.rp_id = relyingParty().id;
  out.timeout = kApprovalChallengeLife;
  if (out.rp_id.empty()) return Fail(refuse(ErrPasskeyRequired, "this Gateway has no passkey relying party"));
  out.challenge.resize(32);
  ZEL_TRY(crypto::RandomBytes(out.challenge));
  auto written = store_.Write([&](store::Tx& tx) -> Result<void> {
    // Emptied first, so a repeated run of the callback would not list the credentials twice.
    out.credentials.clear();
    ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
    if (!r) return Fail(refuse(ErrNotFound, "no request " + CleanText(id, 80)));
    ZEL_TRY_ASSIGN(auto account, findPerson(tx, approver));
    // An account may exist just to own devices; it gets no challenge.
    if (!account || !account->approves)
      return Fail(refuse(ErrNotApprover, CleanText(approver, 64) + " may not decide"));
    ZEL_TRY_ASSIGN(auto keys, tx.ListPasskeys(account->name));
    if (keys.empty()) {
      return Fail(refuse(ErrPasskeyRequired, account->name + " has no passkey; register one at /ui/passkeys"));
    }
    for (store::Passkey& k : keys) out.credentials.push_back(std::move(k.credential_id));
    // The store gets the digest, not the challenge itself. The purpose reads "approve:" plus the
    // request's ID, which checkPasskey rebuilds and compares.
    return tx.AddChallenge({crypto::Sha256Hex(out.challenge), account->name, std::string(kApprovePurpose) + r->id,
                            std::string(session), now.Add(kApprovalChallengeLife)});
  });
  ZEL_TRY(written);
  return out;
}

// `taken` is the stored challenge record the caller found, and `challenge` the raw bytes for the
// verifier. The checks on the record come first, so the signature is verified only for a challenge
// that belongs here.
Result<void> Service::checkPasskey(store::Tx& tx, const store::Request& r, const store::Approver& account,
                                   const PasskeyProof* proof, const std::optional<store::WebAuthnChallenge>& taken,
                                   std::span<const std::uint8_t> challenge, const Time& now, json::Object& details) {
  // Every refusal made here matches ErrPasskeyRequired and carries a short word for the check that
  // failed.
  auto no = [&](std::string check, const std::string& why) {
    return Fail(Error::Of(PasskeyRefusal{std::move(check), "approving request " + r.id + " (rule " + r.rule +
                                                               ") needs a passkey of " + account.name +
                                                               "'s, used for it in the pages: " + why})
                    .Matching(ErrPasskeyRequired));
  };
  if (proof == nullptr) return no("none", "none was shown");
  if (!taken) return no("challenge", "its challenge is unknown or was used already");
  if (!now.Before(taken->expires_at)) return no("expired", "its challenge has expired");
  // The challenge was made for this request, this approver and this
  // session: an assertion for another request, or shown from another
  // session, approves nothing.
  if (taken->approver != account.name || taken->purpose != std::string(kApprovePurpose) + r.id ||
      proof->session.empty() || taken->session != proof->session) {
    return no("binding", "its challenge was made for another request, approver or session");
  }
  const webauthn::RelyingParty rp = relyingParty();
  if (rp.id.empty()) return no("relying_party", "this Gateway has no passkey relying party");
  ZEL_TRY_ASSIGN(auto key, tx.GetPasskey(proof->assertion.credential_id));
  // A passkey of another approver gets the same answer as an unknown one.
  if (!key || key->approver != account.name) return no("credential", "the passkey is not one of theirs");
  const webauthn::Credential stored{key->credential_id, key->public_key, key->algorithm,
                                    static_cast<std::uint32_t>(key->sign_count), false};
  auto verified = webauthn::VerifyAssertion(rp, stored, proof->assertion, challenge, true);
  if (!verified) {
    const auto* refused = verified.error().As<webauthn::RefusedError>();
    // A refusal by the verifier names its own check; any other error is reported as "verifier".
    return no(refused != nullptr ? webauthn::CheckName(refused->check) : "verifier", verified.error().Text());
  }
  if (!verified->user_verified) return no("user_verified", "the authenticator did not verify the user");
  // Passes on the new signature count, which the next assertion is checked against through the
  // stored key.
  ZEL_TRY(tx.TouchPasskey(key->credential_id, verified->sign_count, now));
  // Reached only when every check has passed, so a refused attempt adds nothing to the caller's
  // details.
  details["factor"] = "passkey";
  details["passkey"] = key->name;
  return {};
}

}  // namespace zel::server::approval
