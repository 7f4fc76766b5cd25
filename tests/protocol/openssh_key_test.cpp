#include "protocol/openssh_key.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "support/process.h"
#include "support/testdata.h"

namespace zel::protocol {
namespace {

// A key file of tests/testdata/device.
std::string TestData(const std::string& name) { return testing::Testdata("device/" + name); }

using testing::Shell;

// The base64 body of an armoured key, decoded.
Bytes Unarmour(const std::string& text) {
  std::string body;
  std::size_t start = text.find('\n') + 1;
  std::size_t end = text.find("-----END");
  for (char c : text.substr(start, end - start)) {
    if (c != '\n') body += c;
  }
  auto b = Base64Decode(body);
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}

std::string Armour(const Bytes& blob) {
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + Base64Encode(blob) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

std::uint32_t U32At(const Bytes& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         std::uint32_t{b[off + 3]};
}

// Offsets in the blob that marshalEd25519PrivateKey writes (empty comment).
constexpr std::size_t kNumKeysOffset = 15 + 8 + 8 + 4;                  // magic, "none", "none", ""
constexpr std::size_t kPrivateLenOffset = kNumKeysOffset + 4 + 4 + 51;  // count, public blob
constexpr std::size_t kPrivateOffset = kPrivateLenOffset + 4;

TEST(MarshalEd25519PrivateKey, WritesTheOpenSSHContainerWithArmour) {
  auto kp = crypto::GenerateEd25519();
  ASSERT_TRUE(kp);
  auto text = marshalEd25519PrivateKey(kp->private_key);
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(text->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));

  // Base64 lines of 64 characters, the last one possibly shorter.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t nl = text->find('\n', pos);
    lines.push_back(text->substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);

  Bytes blob = Unarmour(*text);
  ASSERT_EQ(blob.size(), kPrivateOffset + 136);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 15), std::string("openssh-key-v1\0", 15));
  EXPECT_EQ(U32At(blob, kNumKeysOffset), 1u);
  EXPECT_EQ(U32At(blob, kPrivateLenOffset), 136u);
  const std::uint8_t* priv = blob.data() + kPrivateOffset;
  EXPECT_EQ(U32At(blob, kPrivateOffset), U32At(blob, kPrivateOffset + 4)) << "check numbers";
  // type(15) pub(36) priv(68) comment(4) after the check numbers, then padding 1..5.
  std::size_t comment = 8 + 15 + 36 + 68;
  EXPECT_EQ(U32At(blob, kPrivateOffset + comment), 0u) << "empty comment";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(priv[comment + 4 + i], i + 1);

  // Check numbers are random: two encodings of the same key differ there only.
  auto again = marshalEd25519PrivateKey(kp->private_key);
  ASSERT_TRUE(again);
  Bytes blob2 = Unarmour(*again);
  EXPECT_NE(U32At(blob, kPrivateOffset), U32At(blob2, kPrivateOffset));
  EXPECT_TRUE(std::equal(blob.begin(), blob.begin() + kPrivateOffset, blob2.begin()));
  EXPECT_TRUE(std::equal(blob.begin() + kPrivateOffset + 8, blob.end(), blob2.begin() + kPrivateOffset + 8));

  auto parsed = parsePrivateKey(*text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->kind, "");
  EXPECT_EQ(parsed->ed25519, kp->private_key);
}

TEST(MarshalEd25519PrivateKey, SshKeygenReadsItWithoutAPassphrase) {
  auto kp = crypto::GenerateEd25519();
  ASSERT_TRUE(kp);
  auto text = marshalEd25519PrivateKey(kp->private_key);
  ASSERT_TRUE(text);
  auto dir = TempDir::Create("zel-keytest-");
  ASSERT_TRUE(dir);
  std::string path = dir->Path() + "/key";
  ASSERT_TRUE(WriteFile(path, *text, 0600));

  auto [out, status] = Shell("ssh-keygen -y -f '" + path + "' </dev/null 2>&1");
  EXPECT_EQ(status, 0) << out;
  Bytes pub_blob = {0, 0, 0, 11};
  pub_blob.insert(pub_blob.end(), {'s', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32});
  pub_blob.insert(pub_blob.end(), kp->public_key.begin(), kp->public_key.end());
  // No comment after the key: the file's comment is empty.
  EXPECT_EQ(out, "ssh-ed25519 " + Base64Encode(pub_blob) + "\n");
}

TEST(ParsePrivateKey, ReadsAKeyMadeBySshKeygen) {
  auto dir = TempDir::Create("zel-keytest-");
  ASSERT_TRUE(dir);
  std::string path = dir->Path() + "/id";
  auto [out, status] = Shell("ssh-keygen -q -t ed25519 -N '' -C 'someone@host' -f '" + path + "' </dev/null 2>&1");
  ASSERT_EQ(status, 0) << out;
  auto text = ReadFile(path);
  auto pub_line = ReadFile(path + ".pub");
  ASSERT_TRUE(text && pub_line);

  auto parsed = parsePrivateKey(*text);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->kind, "");
  std::string b64 = pub_line->substr(12, pub_line->find(' ', 12) - 12);
  auto blob = Base64Decode(b64);
  ASSERT_TRUE(blob && blob->size() == 51);
  EXPECT_TRUE(std::equal(blob->end() - 32, blob->end(), parsed->ed25519.begin() + 32));
  auto pub = crypto::Ed25519PublicFromSeed(std::span<const std::uint8_t, 32>(parsed->ed25519.data(), 32));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), parsed->ed25519.begin() + 32));
}

TEST(ParsePrivateKey, NamesOtherKindsMadeBySshKeygen) {
  auto dir = TempDir::Create("zel-keytest-");
  ASSERT_TRUE(dir);
  struct Case {
    const char* args;
    const char* kind;
  };
  for (const Case& c : {Case{"-t rsa -b 2048", "rsa"}, Case{"-t ecdsa", "ecdsa"}, Case{"-t rsa -b 2048 -m PEM", "rsa"},
                        Case{"-t ecdsa -m PEM", "ecdsa"}, Case{"-t ecdsa -m PKCS8", "ecdsa"}}) {
    SCOPED_TRACE(c.args);
    std::string path = dir->Path() + "/k";
    RemoveAll(path);
    RemoveAll(path + ".pub");
    auto [out, status] = Shell(std::string("ssh-keygen -q -N '' ") + c.args + " -f '" + path + "' </dev/null 2>&1");
    ASSERT_EQ(status, 0) << out;
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    auto parsed = parsePrivateKey(*text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->kind, c.kind);
  }
}

TEST(ParsePrivateKey, KnowsEveryFormOfTheTestKeys) {
  struct Case {
    const char* file;
    const char* kind;   // set when the key parses
    const char* error;  // set when it does not
  };
  const Case cases[] = {
      {"ed25519_openssh", "", nullptr},
      {"rsa_openssh", "rsa", nullptr},
      {"ecdsa_openssh", "ecdsa", nullptr},
      {"dsa_openssh", "dsa", nullptr},
      {"rsa_pkcs1.pem", "rsa", nullptr},
      {"ecdsa_sec1.pem", "ecdsa", nullptr},
      {"dsa_pem.pem", "dsa", nullptr},
      {"rsa_pkcs8.pem", "rsa", nullptr},
      {"ecdsa_pkcs8.pem", "ecdsa", nullptr},
      {"ed25519_pkcs8.pem", "ed25519 (PKCS#8)", nullptr},
      {"ed25519_openssh_passphrase", nullptr, "this private key is passphrase protected"},
      {"rsa_pkcs1_passphrase.pem", nullptr, "this private key is passphrase protected"},
      {"x25519_pkcs8.pem", nullptr, "PKCS#8 key with an unsupported algorithm"},
      {"ed25519_openssh.pub", nullptr, "no key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto parsed = parsePrivateKey(TestData(c.file));
    if (c.kind != nullptr) {
      ASSERT_TRUE(parsed) << parsed.error().Text();
      EXPECT_EQ(parsed->kind, c.kind);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
    }
  }
}

TEST(ParsePrivateKey, FindsTheKeyAfterOtherTextAndWithCRLF) {
  std::string text = TestData("ed25519_openssh");
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& t : {"some words first\n" + text, crlf, "-----BEGIN JUNK\n" + text}) {
    auto parsed = parsePrivateKey(t);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->kind, "");
  }
}

TEST(ParsePrivateKey, RefusesMalformedContainers) {
  auto kp = crypto::GenerateEd25519();
  ASSERT_TRUE(kp);
  auto text = marshalEd25519PrivateKey(kp->private_key);
  ASSERT_TRUE(text);
  const Bytes good = Unarmour(*text);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* error;
  };
  auto set_u32 = [](Bytes& b, std::size_t off, std::uint32_t v) {
    b[off] = v >> 24, b[off + 1] = v >> 16, b[off + 2] = v >> 8, b[off + 3] = v;
  };
  const Case cases[] = {
      {"bad magic", [](Bytes& b) { b[0] = 'x'; }, "invalid OpenSSH private key format"},
      {"two keys", [&](Bytes& b) { set_u32(b, kNumKeysOffset, 2); }, "multi-key files are not supported"},
      {"no keys", [&](Bytes& b) { set_u32(b, kNumKeysOffset, 0); }, "multi-key files are not supported"},
      {"huge private length", [&](Bytes& b) { set_u32(b, kPrivateLenOffset, 0xffffffff); },
       "malformed OpenSSH private key: truncated header"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "malformed OpenSSH private key: trailing data"},
      {"check numbers differ", [](Bytes& b) { b[kPrivateOffset] ^= 1; },
       "check numbers differ (corrupted key or wrong passphrase)"},
      {"bad padding", [](Bytes& b) { b.back() = 9; }, "malformed OpenSSH private key: padding not as expected"},
      {"huge key type length", [&](Bytes& b) { set_u32(b, kPrivateOffset + 8, 0x7fffffff); },
       "malformed OpenSSH private key: truncated private section"},
      {"huge comment length", [&](Bytes& b) { set_u32(b, kPrivateOffset + 8 + 15 + 36 + 68, 0x10000); },
       "malformed OpenSSH private key: truncated comment"},
      {"public half differs", [](Bytes& b) { b[kPrivateOffset + 8 + 15 + 4] ^= 1; },
       "ed25519 public key does not match the private key"},
      {"unknown key type", [](Bytes& b) { b[kPrivateOffset + 8 + 4] = 'x'; }, "unhandled key type \"xsh-ed25519\""},
      {"encrypted", [](Bytes& b) { std::copy_n("aes", 3, b.begin() + 19), b[22] = 'x'; },
       "this private key is passphrase protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.change(b);
    auto parsed = parsePrivateKey(Armour(b));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), c.error);
  }

  // Every truncation fails cleanly (the sanitizers watch the reads).
  for (std::size_t n = 0; n < good.size(); ++n) {
    Bytes b(good.begin(), good.begin() + n);
    EXPECT_FALSE(parsePrivateKey(Armour(b))) << n;
  }
}

TEST(ParsePrivateKey, RefusesTextThatHoldsNoKey) {
  for (std::string_view t : {"", "hello", "-----BEGIN OPENSSH PRIVATE KEY-----\n",
                             "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                             "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    auto parsed = parsePrivateKey(t);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), "no key found");
  }
  auto other = parsePrivateKey("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "unsupported key type \"CERTIFICATE\"");
  auto bad_der = parsePrivateKey("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_FALSE(bad_der);
  EXPECT_EQ(bad_der.error().Text(), "invalid RSA PRIVATE KEY");
}

}  // namespace
}  // namespace zel::protocol
