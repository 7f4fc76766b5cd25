/*
 * Follows a VAPID key through its life: generated, used to sign an Authorization header, saved to
 * a file and loaded again. Headers are checked with testing::VerifyVapid, which trusts the k
 * inside the header, so the signing test also compares that k with the key's own. The contact
 * given as the token's subject is checked alone and through Authorization.
 */
#include "server/push/vapid.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "server/push/base64url.h"
#include "server/push/push_test_util.h"

namespace zel::server::push {
namespace {

TEST(VapidKey, SignsAShortLivedTokenForThePushService) {
  auto key = VapidKey::Generate();
  ASSERT_TRUE(key) << key.error().Text();
  auto point = fromBase64url(key->ApplicationServerKey());
  ASSERT_TRUE(point);
  EXPECT_EQ(*point, key->PublicKey());
  // An uncompressed P-256 point: the 0x04 prefix, then 32 bytes each of x and y.
  ASSERT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], 0x04);

  const Time now = Time::FromUnix(1'800'000'000);
  auto header = key->Authorization("https://push.example.net", "mailto:ops@example.com", now);
  ASSERT_TRUE(header) << header.error().Text();
  auto v = testing::VerifyVapid(*header);
  ASSERT_TRUE(v) << v.error().Text() << "\n" << *header;
  EXPECT_EQ(v->key, key->ApplicationServerKey());
  EXPECT_EQ(v->header.Find("alg")->AsString(), "ES256");
  EXPECT_EQ(v->header.Find("typ")->AsString(), "JWT");
  EXPECT_EQ(v->claims.Find("aud")->AsString(), "https://push.example.net");
  EXPECT_EQ(v->claims.Find("sub")->AsString(), "mailto:ops@example.com");
  // Compares the number as written, so an exponent or a fraction would fail even at the same
  // value: 1800000000 + 43200.
  EXPECT_EQ(v->claims.Find("exp")->AsNumber().literal, "1800043200");  // 12 hours on, as an integer

  // Another key's k does not verify the token.
  auto other = VapidKey::Generate();
  ASSERT_TRUE(other);
  std::string forged = header->substr(0, header->find(", k=")) + ", k=" + other->ApplicationServerKey();
  EXPECT_FALSE(testing::VerifyVapid(forged));
}

TEST(VapidKey, KeepsItsKeyInAnOwnerOnlyFile) {
  auto dir = TempDir::Create("zel-vapid-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/vapid.pem";
  auto key = VapidKey::Generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->Save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = VapidKey::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->PublicKey(), key->PublicKey());
  // A matching public key does not prove that the private half came back; a signature that
  // verifies does.
  auto header = loaded->Authorization("https://push.example.net", "mailto:ops@example.com", Time::Now());
  ASSERT_TRUE(header);
  EXPECT_TRUE(testing::VerifyVapid(*header));

  // Never replaced: the browsers' subscriptions are bound to it.
  auto other = VapidKey::Generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Save(path));
  // Read again from disk, since a Save that failed could still have damaged the file.
  EXPECT_EQ(VapidKey::Load(path)->PublicKey(), key->PublicKey());

  // A key of another kind is not a VAPID key.
  const std::string ed_path = dir->Path() + "/ed25519.pem";
  // A sound private key file, so Load has to refuse it for the kind of key it holds.
  ASSERT_TRUE(keys::SavePrivateKey(ed_path, keys::OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))));
  EXPECT_FALSE(VapidKey::Load(ed_path));
}

TEST(CheckSubject, TakesAMailtoOrHttpsContactOnly) {
  for (const char* good : {"mailto:ops@example.com", "https://example.com/contact"}) {
    EXPECT_TRUE(CheckSubject(good)) << good;
  }
  // 7 + 250 + 2 = 259 characters with nothing else wrong, so the length alone rules it out.
  const std::string long_one = "mailto:" + std::string(250, 'a') + "@x";
  for (const std::string& bad :
       {std::string(), std::string("mailto:"), std::string("https://"), std::string("http://example.com"),
        std::string("ops@example.com"), std::string("mailto:a b@example.com"), std::string("mailto:ops@example.com\n"),
        std::string("mailto:\xc3\xa9@example.com"), long_one}) {
    EXPECT_FALSE(CheckSubject(bad)) << bad;
  }
  // Authorization applies the subject check itself, so a caller that skipped CheckSubject still
  // gets no token with a bare address.
  auto key = VapidKey::Generate();
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->Authorization("https://push.example.net", "ops@example.com", Time::Now()));
}

}  // namespace
}  // namespace zel::server::push
