/*
 * Takes a CA key through a save and load round trip checked with ssh-keygen, the refusal of
 * another key type, and a signature verified with the public key alone. Each test starts from the
 * fixture's own generated ca_ and temporary directory.
 */
#include "server/ca/ca_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "server/ca/ca_test_util.h"
#include "server/keys/key_file.h"

namespace zel::server::ca {
namespace {

using testing::CATest;
using CAKeyTest = CATest;

TEST_F(CAKeyTest, SavedKeyLoadsAsTheSameCAWhosePublicLineSshKeygenReads) {
  ASSERT_TRUE(ca_->Save(Path("ca_key")));
  auto loaded = CAKey::Load(Path("ca_key"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->PublicKey(), ca_->PublicKey());
  EXPECT_EQ(loaded->PublicKeyLine(), ca_->PublicKeyLine());

  std::string line = ca_->PublicKeyLine();
  EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")) << line;
  EXPECT_TRUE(line.ends_with(" zel-gateway-ca")) << line;
  // The line ends right after its comment, as checked above, so the file's newline is added here.
  ASSERT_TRUE(WriteFile(Path("ca.pub"), line + "\n", 0644));
  std::string out;
  ASSERT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-l", "-f", Path("ca.pub")}, &out)) << out;
  // ssh-keygen computes this fingerprint itself from the file, so Fingerprint() has to agree with
  // an independent tool.
  EXPECT_EQ(out, "256 " + ca_->Fingerprint() + " zel-gateway-ca (ED25519)\n");

  // The same key saved twice would replace the authority the servers trust.
  EXPECT_FALSE(loaded->Save(Path("ca_key")));
}

TEST_F(CAKeyTest, LoadRefusesAKeyThatIsNotEd25519) {
  // The file is written by the key store's own function, so what Load objects to is the key type.
  ASSERT_TRUE(keys::SavePrivateKey(Path("ec.pem"), keys::OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))));
  auto r = CAKey::Load(Path("ec.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Path("ec.pem") + ": the CA key must be an Ed25519 key");
}

TEST_F(CAKeyTest, SignaturesVerifyUnderThePublicKey) {
  const Bytes msg = {1, 2, 3};
  auto sig = ca_->Sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(ca_->PublicKey(), msg, *sig));
}

}  // namespace
}  // namespace zel::server::ca
