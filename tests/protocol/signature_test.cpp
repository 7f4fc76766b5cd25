// The Gateway's signing side against the client's check, on the answers and
// keys that make_signed.py (an independent implementation) signed.

#include "protocol/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/testdata.h"

namespace zel::protocol {
namespace {

constexpr const char* kCases[] = {"numbers", "strings", "order", "nested", "poll", "empty"};

using zel::testing::FromHex;

std::string Testdata(const std::string& name) { return zel::testing::Testdata("gateway/" + name); }

// The fixture's private keys (make_signed.py's ED_SEED and P256_SCALAR) in
// PKCS#8: the fixed DER prefix of each algorithm, then the 32 secret bytes.
std::string PEM(std::string_view der_prefix_hex, std::string_view secret_hex) {
  Bytes der = FromHex(der_prefix_hex);
  Bytes secret = FromHex(secret_hex);
  der.insert(der.end(), secret.begin(), secret.end());
  return "-----BEGIN PRIVATE KEY-----\n" + Base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

SigningKey FixtureKey(std::string_view alg) {
  std::string pem = alg == "ed25519" ? PEM("302e020100300506032b657004220420",
                                           "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20")
                                     : PEM("3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420",
                                           "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  auto k = SigningKey::FromPEM(pem);
  EXPECT_TRUE(k) << k.error().Text();
  return *k;
}

const json::Value& FixtureKeys() {
  static const json::Value keys = *json::Parse(Testdata("keys.json"));
  return keys;
}

TEST(SigningKey, PublishesTheKeyAndIDTheClientExpects) {
  for (std::string_view alg : {"ed25519", "p256"}) {
    SCOPED_TRACE(alg);
    SigningKey k = FixtureKey(alg);
    EXPECT_EQ(k.Type(), alg);
    EXPECT_EQ(Base64Encode(k.PublicKey()), FixtureKeys().Find(alg)->Find("public_key")->AsString());
    EXPECT_EQ(k.KeyID(), FixtureKeys().Find(alg)->Find("signer_id")->AsString());
  }
}

// Ed25519 is deterministic: our signature over each fixture answer must be
// the independent tool's, byte for byte. ECDSA is randomised: ours must pass
// the client's check.
TEST(SigningKey, SignsWhatTheVerifierAccepts) {
  for (std::string_view alg : {"ed25519", "p256"}) {
    SigningKey key = FixtureKey(alg);
    auto verifier = NewVerifier(alg, key.PublicKey());
    ASSERT_TRUE(verifier);
    for (const char* name : kCases) {
      std::string file = std::string("signed/") + name + "." + std::string(alg) + ".json";
      SCOPED_TRACE(file);
      auto body = json::Parse(Testdata(file));
      ASSERT_TRUE(body);
      const std::string& fixture_sig = body->Find("gateway_sig")->Find("signature")->AsString();

      auto sig = SignAnswer(key, *body, *ParseRFC3339("2026-01-02T03:04:05Z"));
      ASSERT_TRUE(sig) << sig.error().Text();
      EXPECT_EQ(sig->SignerID, key.KeyID());
      EXPECT_EQ(sig->KeyType, alg);
      if (alg == "ed25519") {
        EXPECT_EQ(Base64Encode(sig->Signature), fixture_sig);
      }

      body->AsObject()["gateway_sig"] =
          json::Object{{"signer_id", sig->SignerID}, {"signature", Base64Encode(sig->Signature)}};
      std::string text = *json::Write(*body);
      auto ok = VerifyRaw(&*verifier, text);
      EXPECT_TRUE(ok) << ok.error().Text();

      // One member more after signing and the check fails.
      body->AsObject()["added"] = true;
      ok = VerifyRaw(&*verifier, *json::Write(*body));
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Text(), "signature verification failed");
    }
  }
}

TEST(SigningKey, SignatureOfOneKeyFailsUnderAnother) {
  for (std::string_view alg : {"ed25519", "p256"}) {
    SCOPED_TRACE(alg);
    auto other = SigningKey::Generate(alg);
    ASSERT_TRUE(other);
    EXPECT_NE(other->KeyID(), FixtureKey(alg).KeyID());
    auto verifier = NewVerifier(alg, FixtureKey(alg).PublicKey());
    auto digest = crypto::Sha256(AsBytes("{}"));
    auto sig = other->SignDigest(digest);
    ASSERT_TRUE(sig);
    EXPECT_FALSE(verifier->Verify(digest, *sig));
    EXPECT_TRUE(NewVerifier(alg, other->PublicKey())->Verify(digest, *sig));
    // Sign(text) is SignDigest of the text's SHA-256.
    auto by_text = other->Sign("{}");
    ASSERT_TRUE(by_text);
    EXPECT_TRUE(NewVerifier(alg, other->PublicKey())->Verify(digest, *by_text));
  }
}

TEST(SigningKey, SavesPrivatelyAndLoadsTheSameKey) {
  auto dir = TempDir::Create("zel-sigkey-");
  ASSERT_TRUE(dir);
  for (std::string_view alg : {"ed25519", "p256"}) {
    SCOPED_TRACE(alg);
    std::string path = dir->Path() + "/" + std::string(alg) + ".pem";
    auto k = SigningKey::Generate(alg);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->Save(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = SigningKey::Load(path);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->KeyID(), k->KeyID());
    EXPECT_EQ(back->Type(), alg);
  }
}

TEST(SigningKey, RefusesWhatIsNoUsableKey) {
  auto dir = TempDir::Create("zel-sigkey-");
  ASSERT_TRUE(dir);
  const std::string missing = dir->Path() + "/missing.pem", junk = dir->Path() + "/junk.pem";
  ASSERT_TRUE(WriteFile(junk, "not a key\n", 0600));
  // A test-only P-384 key (PKCS#8).
  const std::string p384 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBw7eY2VcXd3EzGZX+0\n"
      "SSK9WsL9fysEDjqKPjXLsKfZ6q0ovWT3aEtgvf7rMoUbV1GhZANiAASlNjvRD/RU\n"
      "DDBYIUxvMJ94TOdQxwkaV0F98KGa/9qDVR2cKDCtdZnfbsRAkZkvxBUd+g70NIm0\n"
      "sCpkMagK4ePd0VBhrOJQ22s3ZluWcS24ZqsuPgxq1uzSF6ZDc0JPGag=\n"
      "-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    Result<SigningKey> got;
    std::string want;
  };
  const Case cases[] = {
      {"unknown type", SigningKey::Generate("rsa"), "unknown signing key type rsa"},
      {"missing file", SigningKey::Load(missing), "open " + missing + ": cannot read"},
      {"not PEM", SigningKey::Load(junk), junk + ": not a PEM private key"},
      {"not PEM text", SigningKey::FromPEM("-----BEGIN PRIVATE KEY-----\n"), "not a PEM private key"},
      {"other curve", SigningKey::FromPEM(p384), "EC signing key is not on P-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zel::protocol
