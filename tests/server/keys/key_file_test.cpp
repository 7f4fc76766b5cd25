/*
 * Puts private keys and other secret files through saving, loading and checking in a new temporary
 * directory per test. Keys go out through SavePrivateKey and come back through LoadPrivateKey,
 * while ReadPrivateFile and CheckPrivateFile meet the same kind of permission checks on plain
 * text. Refusals are mostly compared by their exact error text, which shows that the intended
 * check fired and not some other one.
 */
#include "server/keys/key_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"

namespace zel::server::keys {
namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-keyfile-");
    ASSERT_TRUE(dir);
    // The directory exists only from here on, so Path(), which dereferences dir_, must not be
    // called before SetUp has passed.
    dir_.emplace(std::move(*dir));
  }
  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }

  static PrivateKey NewKey() { return OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

  std::optional<TempDir> dir_;
};

TEST_F(KeyFileTest, SavedKeyIsPrivateAndLoadsAsTheSameKey) {
  ::mode_t old = ::umask(0);  // the mode must not depend on the umask
  PrivateKey key = NewKey();
  auto saved = SavePrivateKey(Path("k"), key);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().Text();

  struct stat st {};
  ASSERT_EQ(::stat(Path("k").c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky along with the permissions,
  // so an extra bit of any of these fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto loaded = LoadPrivateKey(Path("k"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // EVP_PKEY_eq also has negative results for keys it cannot compare, so the test asks for exactly
  // 1 and not just for non-zero.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), loaded->get()), 1);
}

TEST_F(KeyFileTest, SaveNeverReplacesAnExistingFile) {
  ASSERT_TRUE(WriteFile(Path("k"), "old", 0600));
  auto saved = SavePrivateKey(Path("k"), NewKey());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), Path("k") + " already exists");
  EXPECT_EQ(*ReadFile(Path("k")), "old");
}

TEST_F(KeyFileTest, LoadRefusesUnsafeOrUnusableFiles) {
  ASSERT_TRUE(SavePrivateKey(Path("good"), NewKey()));
  std::string pem = *ReadFile(Path("good"));

  // An encrypted key must fail, not wait for a passphrase on a terminal.
  PrivateKey key = NewKey();
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied before
  // BIO_free.
  std::string encrypted(data, static_cast<std::size_t>(n));
  BIO_free(bio);

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;
  };
  const Case cases[] = {
      {"group readable", pem, 0640,
       "permissions 0640 for " + Path("group readable") + " are too open; run chmod 600 " + Path("group readable")},
      {"world readable", pem, 0604,
       "permissions 0604 for " + Path("world readable") + " are too open; run chmod 600 " + Path("world readable")},
      {"not a key", "hello\n", 0600, Path("not a key") + ": not an unencrypted PEM private key"},
      {"encrypted", encrypted, 0600, Path("encrypted") + ": not an unencrypted PEM private key"},
      {"too large", std::string(kMaxKeyFileSize + 1, 'x'), 0600, Path("too large") + " is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(Path(c.name), c.content, 0600));
    // chmod sets the mode exactly, whereas a mode given at creation is cut by the umask: under
    // 027, 0604 would become 0600 and the case would test nothing.
    ASSERT_EQ(::chmod(Path(c.name).c_str(), c.mode), 0);
    auto r = LoadPrivateKey(Path(c.name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }

  ASSERT_EQ(::chmod(dir_->Path().c_str(), 0770), 0);
  auto in_shared_dir = LoadPrivateKey(Path("good"));
  // Restored before the assertions, since a failed ASSERT returns at once and would leave the
  // directory open to its group.
  ASSERT_EQ(::chmod(dir_->Path().c_str(), 0700), 0);
  ASSERT_FALSE(in_shared_dir);
  EXPECT_EQ(in_shared_dir.error().Text(),
            "directory " + dir_->Path() + " of " + Path("good") + " is writable by others");

  ASSERT_EQ(::symlink(Path("good").c_str(), Path("link").c_str()), 0);
  EXPECT_FALSE(LoadPrivateKey(Path("link")));
  EXPECT_FALSE(LoadPrivateKey(Path("missing")));
}

// Other files with secrets in them get the same checks under their own limit.
TEST_F(KeyFileTest, PrivateFilesAreCheckedLikeKeys) {
  ASSERT_TRUE(WriteFile(Path("config.toml"), "[storage]\n", 0600));
  // The text is 9 characters and a newline, so a limit of 10 just admits it and the limit of 9
  // below just refuses it.
  auto text = ReadPrivateFile(Path("config.toml"), 10);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "[storage]\n");
  EXPECT_TRUE(CheckPrivateFile(Path("config.toml")));
  auto small = ReadPrivateFile(Path("config.toml"), 9);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Text(), Path("config.toml") + " is larger than 9 bytes");

  ASSERT_EQ(::chmod(Path("config.toml").c_str(), 0644), 0);
  EXPECT_FALSE(ReadPrivateFile(Path("config.toml"), 1024));
  EXPECT_FALSE(CheckPrivateFile(Path("config.toml")));
  EXPECT_FALSE(CheckPrivateFile(Path("missing")));
}

}  // namespace
}  // namespace zel::server::keys
