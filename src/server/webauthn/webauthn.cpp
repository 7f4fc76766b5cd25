/*
 * Runs the two passkey ceremonies from start to finish. Both check input sizes before parsing
 * anything, then the client data, then the authenticator data, and stop at the first refusal.
 * Registration takes the authenticator data out of the attestation object and returns a Credential
 * to store. An assertion gets that Credential back, verifies the signature with its key and
 * compares counters last. Nothing is stored here: the caller keeps the challenge between the two
 * halves of a ceremony, and saves the results.
 */
#include "server/webauthn/webauthn.h"

#include <algorithm>

#include "base/crypto.h"
#include "server/webauthn/authenticator_data.h"
#include "server/webauthn/cbor.h"
#include "server/webauthn/client_data.h"
#include "server/webauthn/refuse.h"

namespace zel::server::webauthn {
namespace {

// Shorter challenges are guessable enough to replay into (WebAuthn asks for
// at least 16 random bytes).
constexpr std::size_t kMinChallenge = 16;
// Counted in bytes, as CborText reports the length.
constexpr std::size_t kMaxFormatName = 32;

Result<void> CheckSize(std::span<const std::uint8_t> input, std::size_t limit, const char* name) {
  if (input.size() > limit) return Fail(Refuse(Check::kInput, Sprintf("%s over %zu bytes", name, limit)));
  return {};
}

// Checks the caller's own side of the ceremony. An empty RP ID would still hash to a well-formed
// value further on, so it is refused here.
Result<void> CheckCeremony(const RelyingParty& rp, std::span<const std::uint8_t> challenge) {
  if (rp.id.empty()) return Fail(Refuse(Check::kInput, "no RP ID"));
  if (challenge.size() < kMinChallenge) return Fail(Refuse(Check::kInput, "challenge shorter than 16 bytes"));
  return {};
}

// What both ceremonies check in the authenticator data.
Result<void> CheckAuthenticatorData(const AuthenticatorData& ad, const RelyingParty& rp, bool require_uv) {
  auto want = crypto::Sha256(AsBytes(rp.id));
  // The four-iterator form compares lengths as well, so a hash of another size is a mismatch and
  // not a read past the end.
  if (!std::equal(ad.rp_id_hash.begin(), ad.rp_id_hash.end(), want.begin(), want.end())) {
    return Fail(Refuse(Check::kRpIdHash, "made for another RP ID"));
  }
  if (!(ad.flags & kFlagUserPresent)) return Fail(Refuse(Check::kUserPresent, "user not present"));
  if (require_uv && !(ad.flags & kFlagUserVerified)) return Fail(Refuse(Check::kUserVerified, "user not verified"));
  // A credential cannot be backed up without being eligible for it: flags 0x11 are refused, 0x19
  // pass.
  if ((ad.flags & kFlagBackedUp) && !(ad.flags & kFlagBackupEligible)) {
    return Fail(Refuse(Check::kAuthenticatorData, "backed up yet not backup eligible"));
  }
  return {};
}

// The attestation object's authData, after checking its shape. A statement
// other than "none" is not verified: no attestation root is configured, so
// nothing could be trusted from it, and a credential registered with it is
// worth exactly what one with "none" is (WebAuthn section 7.1, "treat the
// credential as one with no attestation").
Result<Bytes> ReadAttestationObject(std::span<const std::uint8_t> object) {
  auto loaded = LoadCbor(object);
  if (!loaded) return Fail(Refuse(Check::kAttestation, "attestation object: " + loaded.error().Text()));
  if (loaded->length != object.size()) return Fail(Refuse(Check::kAttestation, "bytes after the attestation object"));
  const cbor_item_t* map = loaded->item.get();
  auto fmt = MapFind(map, "fmt");
  auto stmt = MapFind(map, "attStmt");
  auto auth = MapFind(map, "authData");
  // These lookups fail when the item is not a map or a key is doubled. A key that is merely absent
  // gets through as nullptr and is refused by the type checks below.
  if (!fmt || !stmt || !auth)
    return Fail(Refuse(Check::kAttestation, "attestation object is not a map of single keys"));
  auto name = CborText(*fmt);
  if (!name || name->empty() || name->size() > kMaxFormatName) {
    return Fail(Refuse(Check::kAttestation, "attestation format is not a short text"));
  }
  // Needs its own null test, unlike the reads through CborText and CborBytes, because cbor_isa_map
  // looks inside the item it is given.
  if (*stmt == nullptr || !cbor_isa_map(*stmt)) return Fail(Refuse(Check::kAttestation, "attStmt is not a map"));
  if (*name == "none" && cbor_map_size(*stmt) != 0) {
    return Fail(Refuse(Check::kAttestation, "attestation \"none\" with a statement"));
  }
  auto data = CborBytes(*auth);
  if (!data) return Fail(Refuse(Check::kAttestation, "authData is not a byte string"));
  // Copied because data points into the tree owned by loaded, which is freed on return.
  return Bytes(data->begin(), data->end());
}

}  // namespace

const char* CheckName(Check check) {
  // Without a default case, compilers can warn when a new Check has no name here. The names are
  // not always the enumerators' own: kRpIdHash is written "rp_id".
  switch (check) {
    case Check::kInput:
      return "input";
    case Check::kClientData:
      return "client_data";
    case Check::kType:
      return "type";
    case Check::kChallenge:
      return "challenge";
    case Check::kOrigin:
      return "origin";
    case Check::kCrossOrigin:
      return "cross_origin";
    case Check::kAttestation:
      return "attestation";
    case Check::kRpIdHash:
      return "rp_id";
    case Check::kUserPresent:
      return "user_present";
    case Check::kUserVerified:
      return "user_verified";
    case Check::kAuthenticatorData:
      return "authenticator_data";
    case Check::kCredentialId:
      return "credential_id";
    case Check::kKey:
      return "key";
    case Check::kSignature:
      return "signature";
    case Check::kCounter:
      return "counter";
  }
  return "unknown";
}

// 32 bytes is twice kMinChallenge, so the result passes CheckCeremony. The caller has to keep it
// and hand the same bytes to the verify call.
Result<Bytes> NewChallenge() {
  Bytes challenge(32);
  ZEL_TRY_WRAP(crypto::RandomBytes(challenge), "passkey challenge");
  return challenge;
}

Result<Credential> VerifyRegistration(const RelyingParty& rp, const Registration& r,
                                      std::span<const std::uint8_t> challenge, bool require_user_verification) {
  ZEL_TRY(CheckSize(r.client_data_json, kMaxClientDataJson, "client data"));
  ZEL_TRY(CheckSize(r.attestation_object, kMaxAttestationObject, "attestation object"));
  ZEL_TRY(CheckCeremony(rp, challenge));
  ZEL_TRY(CheckClientData(r.client_data_json, "webauthn.create", challenge, rp));
  ZEL_TRY_ASSIGN(Bytes auth_data, ReadAttestationObject(r.attestation_object));
  ZEL_TRY_ASSIGN(AuthenticatorData ad, ParseAuthenticatorData(auth_data));
  ZEL_TRY(CheckAuthenticatorData(ad, rp, require_user_verification));
  // The flags decide whether this part exists, and without it there is no key to register.
  if (!ad.credential) return Fail(Refuse(Check::kAuthenticatorData, "no attested credential data"));

  Credential c;
  // The ID and key bytes are moved out of ad; the parsed key, counter and flags read below are
  // untouched by that.
  c.id = std::move(ad.credential->id);
  c.public_key = std::move(ad.credential->public_key);
  c.algorithm = ad.credential->key.algorithm();
  c.sign_count = ad.sign_count;
  c.user_verified = (ad.flags & kFlagUserVerified) != 0;
  return c;
}

Result<Verified> VerifyAssertion(const RelyingParty& rp, const Credential& stored, const Assertion& a,
                                 std::span<const std::uint8_t> challenge, bool require_user_verification) {
  ZEL_TRY(CheckSize(a.client_data_json, kMaxClientDataJson, "client data"));
  ZEL_TRY(CheckSize(a.authenticator_data, kMaxAuthenticatorData, "authenticator data"));
  ZEL_TRY(CheckSize(a.signature, kMaxSignature, "signature"));
  ZEL_TRY(CheckSize(a.user_handle, kMaxUserHandle, "user handle"));
  ZEL_TRY(CheckCeremony(rp, challenge));
  // The caller chooses stored, so this is what ties the answer to that record before its key and
  // counter are used.
  if (a.credential_id.size() > kMaxCredentialId || a.credential_id != stored.id) {
    return Fail(Refuse(Check::kCredentialId, "not the stored credential"));
  }
  ZEL_TRY(CheckClientData(a.client_data_json, "webauthn.get", challenge, rp));
  ZEL_TRY_ASSIGN(AuthenticatorData ad, ParseAuthenticatorData(a.authenticator_data));
  // Attested data belongs to registration; the key used here must come from stored, not from the
  // answer.
  if (ad.credential) return Fail(Refuse(Check::kAuthenticatorData, "attested credential data in an assertion"));
  ZEL_TRY(CheckAuthenticatorData(ad, rp, require_user_verification));

  ZEL_TRY_ASSIGN(CoseKey key, CoseKey::Parse(stored.public_key));
  // Catches a stored record whose algorithm and key bytes have come apart.
  if (key.algorithm() != stored.algorithm) return Fail(Refuse(Check::kKey, "stored algorithm is not the key's"));
  // The signature covers the authenticator data exactly as received, followed by the SHA-256 of
  // the client data, so raw bytes are joined and not the parsed fields. For 37 bytes of
  // authenticator data (32 of hash, 1 of flags, 4 of counter) that makes 69.
  Bytes signed_data(a.authenticator_data);
  auto client_hash = crypto::Sha256(a.client_data_json);
  signed_data.insert(signed_data.end(), client_hash.begin(), client_hash.end());
  if (!key.Verify(signed_data, a.signature)) return Fail(Refuse(Check::kSignature, "signature does not verify"));

  // Authenticators that keep no counter send 0 every time; any other value
  // must grow, or the credential may have been cloned.
  const bool no_counter = stored.sign_count == 0 && ad.sign_count == 0;
  // With 5 stored, 6 passes while 5 and 0 are refused; with 0 stored, 3 passes. Coming after the
  // signature check, a refusal here means the credential's key did sign the stale counter.
  if (!no_counter && ad.sign_count <= stored.sign_count) {
    return Fail(Refuse(Check::kCounter, Sprintf("signature counter %u after %u", ad.sign_count, stored.sign_count)));
  }
  // stored is left unchanged; unless the caller saves this counter, the next assertion is compared
  // with the old one.
  return Verified{.sign_count = ad.sign_count, .user_verified = (ad.flags & kFlagUserVerified) != 0};
}

}  // namespace zel::server::webauthn
