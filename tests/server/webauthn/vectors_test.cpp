// The published ceremonies of the W3C Web Authentication Level 3 test
// vectors (tests/testdata/webauthn), made by other software than ours.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "server/webauthn/test_authenticator.h"
#include "server/webauthn/webauthn.h"
#include "support/testdata.h"

namespace zel::server::webauthn {
namespace {

using testing::FromHex;
using testing::RefusedBy;

// A name the file lacks makes at() throw, so the test fails there instead of handing empty bytes
// to the verifier.
struct Vector {
  std::map<std::string, std::string> fields;
  RelyingParty rp;
  Bytes Hex(const std::string& name) const { return FromHex(fields.at(name)); }
  Registration registration() const {
    return {Hex("registration.client_data_json"), Hex("registration.attestation_object")};
  }
  Assertion assertion() const {
    return {Hex("credential_id"),
            Hex("authentication.client_data_json"),
            Hex("authentication.authenticator_data"),
            Hex("authentication.signature"),
            {}};
  }
};

// Splits each line at its first space, so a value may itself contain spaces; a name that occurs
// twice keeps the later value.
Vector Load(const std::string& name) {
  Vector v;
  std::istringstream in(testing::Testdata("webauthn/" + name));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    v.fields[line.substr(0, space)] = line.substr(space + 1);
  }
  v.rp = {v.fields["rp_id"], {v.fields["origin"]}};
  return v;
}

TEST(Vectors, RegisterAndSignInAsPublished) {
  struct Case {
    const char* file;
    std::int64_t algorithm;
  };
  for (const Case& c : {Case{"none-es256.txt", kES256}, Case{"packed-eddsa.txt", kEdDSA}}) {
    SCOPED_TRACE(c.file);
    Vector v = Load(c.file);
    // The last argument leaves user verification optional, as it must here: these ceremonies were
    // made without it, which the user_verified expectations below confirm.
    auto cred = VerifyRegistration(v.rp, v.registration(), v.Hex("registration.challenge"), false);
    ASSERT_TRUE(cred) << cred.error().Text();
    EXPECT_EQ(cred->id, v.Hex("credential_id"));
    EXPECT_EQ(cred->algorithm, c.algorithm);
    EXPECT_EQ(cred->sign_count, 0u);
    EXPECT_FALSE(cred->user_verified);
    // The COSE key is kept byte for byte: it ends the authenticator data,
    // which ends the attestation object.
    Bytes object = v.Hex("registration.attestation_object");
    // std::equal takes its length from the key alone, so without this guard a key longer than the
    // object would make it read out of bounds.
    ASSERT_LT(cred->public_key.size(), object.size());
    EXPECT_TRUE(std::equal(cred->public_key.rbegin(), cred->public_key.rend(), object.rbegin()));

    // Signs in with the credential registration just returned, not one built from the file, so the
    // two calls are tested as a chain. The stored and the new counter are both 0, and that pair
    // must be accepted.
    auto ok = VerifyAssertion(v.rp, *cred, v.assertion(), v.Hex("authentication.challenge"), false);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->sign_count, 0u);
    EXPECT_FALSE(ok->user_verified);
  }
}

// One published ceremony, each time with one thing wrong.
TEST(Vectors, AssertionRefusals) {
  Vector v = Load("none-es256.txt");
  auto cred = VerifyRegistration(v.rp, v.registration(), v.Hex("registration.challenge"), false);
  ASSERT_TRUE(cred);
  const Bytes challenge = v.Hex("authentication.challenge");

  struct Case {
    const char* name;
    std::function<void(RelyingParty&, Credential&, Assertion&, Bytes&, bool&)> change;
    Check want;
  };
  // Some changes break more than one check, so the expected value also fixes which is reported
  // first: the registration's client data cannot match the signature either, yet kType is wanted.
  // Setting 0x04 in byte 32, the flags byte right after the 32-byte RP ID hash, leaves that hash
  // intact, so the signature has to catch it. The stored counter of 5 is compared with the 0 this
  // assertion carries.
  const Case cases[] = {
      {"another challenge", [](auto&, auto&, auto&, Bytes& ch, auto&) { ch[5] ^= 1; }, Check::kChallenge},
      {"another origin",
       [](RelyingParty& rp, auto&, auto&, auto&, auto&) { rp.origins = {"https://example.org:8443"}; }, Check::kOrigin},
      {"another RP ID", [](RelyingParty& rp, auto&, auto&, auto&, auto&) { rp.id = "example.com"; }, Check::kRpIdHash},
      {"user verification required", [](auto&, auto&, auto&, auto&, bool& uv) { uv = true; }, Check::kUserVerified},
      {"the registration's client data",
       [&](auto&, auto&, Assertion& a, auto&, auto&) { a.client_data_json = v.Hex("registration.client_data_json"); },
       Check::kType},
      {"signature changed", [](auto&, auto&, Assertion& a, auto&, auto&) { a.signature[10] ^= 1; }, Check::kSignature},
      {"authenticator data changed", [](auto&, auto&, Assertion& a, auto&, auto&) { a.authenticator_data[32] |= 0x04; },
       Check::kSignature},
      {"stored counter above", [](auto&, Credential& c, auto&, auto&, auto&) { c.sign_count = 5; }, Check::kCounter},
      {"another credential", [](auto&, auto&, Assertion& a, auto&, auto&) { a.credential_id[0] ^= 1; },
       Check::kCredentialId},
      {"stored under another algorithm", [](auto&, Credential& c, auto&, auto&, auto&) { c.algorithm = kEdDSA; },
       Check::kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one change, such as a flipped challenge bit, from leaking
    // into the next.
    RelyingParty rp = v.rp;
    Credential stored = *cred;
    Assertion a = v.assertion();
    Bytes ch = challenge;
    bool uv = false;
    c.change(rp, stored, a, ch, uv);
    auto r = VerifyAssertion(rp, stored, a, ch, uv);
    // RefusedBy gives nullopt both for an accepted assertion and for an error that is no refusal,
    // so either one fails here and the message tells them apart.
    EXPECT_EQ(RefusedBy(r), c.want) << (r ? "accepted" : r.error().Text());
  }
}

TEST(Vectors, RegistrationRefusals) {
  Vector v = Load("none-es256.txt");
  const Bytes challenge = v.Hex("registration.challenge");
  EXPECT_EQ(RefusedBy(VerifyRegistration(v.rp, v.registration(), challenge, true)), Check::kUserVerified);
  RelyingParty other = v.rp;
  other.id = "example.com";
  EXPECT_EQ(RefusedBy(VerifyRegistration(other, v.registration(), challenge, false)), Check::kRpIdHash);
  Registration as_get{v.Hex("authentication.client_data_json"), v.Hex("registration.attestation_object")};
  EXPECT_EQ(RefusedBy(VerifyRegistration(v.rp, as_get, challenge, false)), Check::kType);

  // Made inside a frame of another origin: refused at both ceremonies.
  Vector cross = Load("none-es256-cross-origin.txt");
  EXPECT_EQ(RefusedBy(VerifyRegistration(cross.rp, cross.registration(), cross.Hex("registration.challenge"), false)),
            Check::kCrossOrigin);
  // The cross-origin registration is refused and so yields no credential. One from the first file
  // is borrowed under the other's ID to get past the credential ID check; its key is still the
  // first file's, so the result also relies on the cross-origin check coming before the signature
  // check.
  auto stored = VerifyRegistration(v.rp, v.registration(), challenge, false);
  ASSERT_TRUE(stored);
  stored->id = cross.Hex("credential_id");
  EXPECT_EQ(
      RefusedBy(VerifyAssertion(cross.rp, *stored, cross.assertion(), cross.Hex("authentication.challenge"), false)),
      Check::kCrossOrigin);
}

}  // namespace
}  // namespace zel::server::webauthn
