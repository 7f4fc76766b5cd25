/*
 * Takes a signing key through its whole life: generated, saved, loaded again, announced in an
 * identity record, and used to sign a poll answer. The checking side uses only what a client would
 * have, the decoded identity and the raw body. The main test runs once for each supported key
 * type.
 */
#include "server/keys/answer_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "protocol/signature.h"

namespace zel::server::keys {
namespace {

class AnswerSignerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-signer-");
    ASSERT_TRUE(dir);
    // TempDir comes out of a Result, so the member is an optional that is filled here. It lives as
    // long as the fixture.
    dir_.emplace(std::move(*dir));
  }
  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }

  static protocol::CertPollResponse Approved() {
    protocol::CertPollResponse r;
    r.Type = "cert_response";
    r.RequestID = "req-1";
    r.Status = "approved";
    r.Certificate = {1, 2, 3, 4};
    r.ExpiresAt = Time::FromUnix(1'800'000'300);
    // JSON writers may escape the angle brackets and the ampersand. Having them here checks that
    // the signer and the verifier agree on the bytes of such text.
    r.Message = "approved by <ops> & co";
    return r;
  }

  std::optional<TempDir> dir_;
};

TEST_P(AnswerSignerTest, SavedKeyLoadsWithTheSameSignerIDAndItsAnswersVerifyAsTheClientChecksThem) {
  auto made = AnswerSigner::Generate(GetParam());
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(made->Save(Path("signing_key")));
  struct stat st {};
  ASSERT_EQ(::stat(Path("signing_key").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so a stray one of those fails the
  // check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(made->Save(Path("signing_key")));  // never replaced

  // From here on the loaded signer does the work, so the checks below also prove that the file
  // holds a usable key.
  auto signer = AnswerSigner::Load(Path("signing_key"));
  ASSERT_TRUE(signer) << signer.error().Text();
  EXPECT_EQ(signer->KeyType(), GetParam());
  EXPECT_EQ(signer->SignerID(), made->SignerID());

  // What the client does with the identity record, then with each answer.
  auto identity = protocol::DecodeGatewayIdentity(protocol::EncodeGatewayIdentity(signer->Identity()));
  ASSERT_TRUE(identity) << identity.error().Text();
  EXPECT_EQ(identity->KeyType, GetParam());
  EXPECT_EQ(identity->Source, "software");
  // The verifier is built from the record's key type and public key alone. That its KeyID equals
  // the announced SignerID shows that the ID follows from the key.
  auto verifier = protocol::NewVerifier(identity->KeyType, identity->PublicKey);
  ASSERT_TRUE(verifier) << verifier.error().Text();
  EXPECT_EQ(verifier->KeyID(), identity->SignerID);

  protocol::CertPollResponse answer = Approved();
  answer.GatewaySig.SignerID = "left over";  // replaced, not signed over
  // The answer's ExpiresAt lies 300 s after this signing time.
  auto body = signer->SignPollResponse(answer, Time::FromUnix(1'800'000'000));
  ASSERT_TRUE(body) << body.error().Text();
  auto checked = protocol::VerifyRaw(&*verifier, *body);
  EXPECT_TRUE(checked) << checked.error().Text() << "\n" << *body;

  auto decoded = protocol::DecodeCertPollResponse(*body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->RequestID, "req-1");
  EXPECT_EQ(decoded->Certificate, answer.Certificate);
  EXPECT_EQ(decoded->GatewaySig.SignerID, signer->SignerID());
  EXPECT_EQ(decoded->GatewaySig.KeyType, GetParam());

  // Any change after signing is caught.
  std::string tampered = *body;
  // The closing quote in the search text picks the status value and passes over "approved by" in
  // the message. Eight characters are replaced by eight, so the JSON stays well formed and only
  // the signature can give the change away.
  tampered.replace(tampered.find("approved\""), 8, "Approved");
  EXPECT_FALSE(protocol::VerifyRaw(&*verifier, tampered));
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, AnswerSignerTest, ::testing::Values("ed25519", "p256"));

TEST(AnswerSigner, RefusesUnknownKeyTypes) { EXPECT_FALSE(AnswerSigner::Generate("rsa")); }

}  // namespace
}  // namespace zel::server::keys
