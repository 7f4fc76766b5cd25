/*
 * Runs the software key store on real files in a private HOME and checks the results against
 * ssh-keygen and Ed25519 verification. The store is a key file and, during a rotation, a backup
 * beside it, so most tests lay out these files, call one operation and compare contents, modes and
 * the directory listing. Every mix of present and absent files is tried with each rotation step.
 * Write failures are provoked in a child process, because the limit that causes them would
 * otherwise stay on the test program.
 */
#include "client/device/key_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/device/home.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace zel::device {
namespace {

using testing::KeyHomeTest;
using testing::Shell;
using testing::TestData;

// The structure is zeroed, so after a failed stat the mode reads as 0 and not as leftover memory.
// The mask keeps the set-ID and sticky bits in the comparison.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using KeyStoreTest = KeyHomeTest;

TEST_F(KeyStoreTest, PathsFollowHome) {
  EXPECT_EQ(softwareKeyPath().value_or(""), KeyPath());
  EXPECT_EQ(softwareKeyBackupPath().value_or(""), KeyPath() + ".bak");
}

TEST_F(KeyStoreTest, WithoutHomeThePasswordDatabaseNamesTheHomeDirectory) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // A home of "/" must give "/.zel/device_key" and not a double slash. The string is built before
  // the calls below, since getpwuid returns static storage that a later lookup may overwrite.
  const std::string expected =
      std::string(pw->pw_dir) + (std::string(pw->pw_dir).ends_with('/') ? "" : "/") + ".zel/device_key";
  // An empty HOME is treated like an unset one; taken literally it would lead to a path at the
  // root of the file system.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    zel::testing::ScopedEnv env("HOME", home);
    EXPECT_EQ(softwareKeyPath().value_or(""), expected);
  }
}

// With no home directory at all nothing is read from or written to the
// working directory: every key operation fails and says why.
TEST_F(KeyStoreTest, WithoutAnyHomeEveryKeyOperationFailsClearly) {
  const std::string cwd = Home() + "/cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0777), 0);
  // Under the fixture's umask of 022, mkdir's 0777 becomes 0755. The other user must be able to
  // write here, or an empty directory at the end would prove nothing.
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
  auto seen = zel::testing::RunWithoutAnyHome(cwd, [] {
    std::string out;
    // Each operation adds exactly one line, in this order, so the test can pick out the answers
    // from the text that comes back.
    for (auto op : {loadOrCreateDeviceSigner, loadDeviceSigner}) {
      auto r = op();
      out += r ? std::string("ok") : r.error().Text();
      out += "\n";
    }
    out += hasDeviceKey() ? "has key\n" : "no key\n";
    return out;
  });
  if (!seen) GTEST_SKIP() << "needs root to take a user ID without a password entry";
  std::vector<std::string> lines;
  std::istringstream in(*seen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two operations and the hasDeviceKey answer make three lines. This has to be an assertion
  // because the indexing below relies on it.
  ASSERT_EQ(lines.size(), 3u) << *seen;
  for (int i = 0; i < 2; ++i) {
    // The start and the end are checked separately, since the user in between depends on the run.
    EXPECT_TRUE(lines[i].starts_with("no home directory: HOME is not set and user ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" has none in the password database")) << lines[i];
  }
  EXPECT_EQ(lines[2], "no key");
  // A path built from an empty home would be relative and would leave a .zel directory here.
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
}

TEST_F(KeyStoreTest, CreatedKeyIsPrivateReadableBySshKeygenAndLoadsWithTheSameID) {
  auto created = loadOrCreateDeviceSigner();
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Mode(KeyDir()), 0700u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  // The private key is the only file made: no .pub file and no temporary file stay beside it.
  EXPECT_EQ(Listing(), "device_key");

  const DeviceSigner& s = **created;
  Bytes pub = s.PublicKeyBytes();
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ(s.KeyID().size(), 64u);
  // The ID is the SHA-256 of the 32 raw public key bytes, not of their SSH encoding: 32 hash bytes
  // give the 64 hex digits checked above.
  EXPECT_EQ(s.KeyID(), HexEncode(crypto::Sha256(pub)));

  // Both façade operations give the Linux answers and the same key.
  for (auto load : {loadDeviceSigner, loadOrCreateDeviceSigner}) {
    // With a key present, loadOrCreateDeviceSigner must load it. A new key here would give the
    // device another ID.
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ((*loaded)->KeyID(), s.KeyID());
    EXPECT_EQ((*loaded)->PublicKeyBytes(), pub);
    EXPECT_EQ((*loaded)->FallbackReason(), "platform");
    EXPECT_EQ((*loaded)->KeyType(), protocol::KeyTypeEd25519);
    EXPECT_EQ((*loaded)->Source(), protocol::KeySourceSoftware);
  }
  EXPECT_EQ(s.FallbackReason(), "platform");

  // With -y, ssh-keygen derives the public key from the private file, which shows that another
  // tool can parse it. Input from /dev/null keeps a passphrase prompt from hanging the test.
  auto [out, status] = Shell("ssh-keygen -y -f '" + KeyPath() + "' </dev/null 2>&1");
  EXPECT_EQ(status, 0) << out;
  // The SSH form of an Ed25519 public key: a four-byte length of 11, the name, a four-byte length
  // of 32, then the key, together 4 + 11 + 4 + 32 = 51 bytes.
  Bytes blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  blob.insert(blob.end(), pub.begin(), pub.end());
  EXPECT_EQ(out, "ssh-ed25519 " + Base64Encode(blob) + "\n");
}

TEST_F(KeyStoreTest, LoadsAKeyMadeBySshKeygenAndComputesItsID) {
  ::mkdir(KeyDir().c_str(), 0700);
  auto [out, status] = Shell("ssh-keygen -q -t ed25519 -N '' -f '" + KeyPath() + "' </dev/null 2>&1");
  ASSERT_EQ(status, 0) << out;
  auto pub_line = ReadFile(KeyPath() + ".pub");
  ASSERT_TRUE(pub_line);
  // "ssh-ed25519 " takes 12 characters, so the base64 part starts at index 12 and runs to the next
  // space, before the comment.
  auto blob = Base64Decode(pub_line->substr(12, pub_line->find(' ', 12) - 12));
  ASSERT_TRUE(blob && blob->size() == 51);

  auto s = loadDeviceSigner();
  ASSERT_TRUE(s) << s.error().Text();
  // The raw key begins after 4 + 11 + 4 = 19 bytes of the blob.
  EXPECT_EQ((*s)->KeyID(), crypto::Sha256Hex(std::span(blob->data() + 19, 32)));

  // And the ID of the committed test key, computed by another tool.
  Put(KeyPath(), TestData("ed25519_openssh"));
  auto t = loadDeviceSigner();
  ASSERT_TRUE(t) << t.error().Text();
  // The stored ID ends in a newline, so one is added to the computed ID before comparing.
  EXPECT_EQ((*t)->KeyID() + "\n", TestData("ed25519_openssh.keyid"));
}

TEST_F(KeyStoreTest, SignsWithRFC8032Ed25519) {
  auto s = loadOrCreateDeviceSigner();
  ASSERT_TRUE(s);
  // The empty message must be signed like any other; the second message is 32 bytes long.
  for (std::string_view msg : {std::string_view(), std::string_view("thirty-two bytes of public key..")}) {
    auto sig = (*s)->Sign(AsBytes(msg));
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(crypto::Ed25519Verify((*s)->PublicKeyBytes(), AsBytes(msg), *sig));
    // The same signature must fail for another text, which shows that the check above does depend
    // on the message.
    EXPECT_FALSE(crypto::Ed25519Verify((*s)->PublicKeyBytes(), AsBytes("other"), *sig));
  }
}

TEST_F(KeyStoreTest, NoKeyFileMeansNotEnrolled) {
  auto s = loadDeviceSigner();
  ASSERT_FALSE(s);
  // Callers can tell this state by its error value. It has no cause, because a missing key file is
  // a normal state and not a failed read.
  EXPECT_TRUE(s.error().Is(errDeviceNotEnrolled));
  EXPECT_EQ(s.error().Text(), "device not enrolled. Run 'zel enroll' first");
  EXPECT_FALSE(s.error().Cause());
  EXPECT_FALSE(hasDeviceKey());
  EXPECT_EQ(Listing(), "") << "loading creates nothing";
}

TEST_F(KeyStoreTest, BadKeyFilesFailAndLeaveTheStoreAsItWas) {
  std::string ed = TestData("ed25519_openssh");
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  // The random bytes need their explicit length of 16, as the second byte is zero and would end a
  // C string. The cut case keeps the 36-byte BEGIN line and two base64 lines of 71 bytes, each
  // with its newline, then adds a proper END line, so the armour is found and the failure comes
  // from the data inside.
  const Case cases[] = {
      {"empty", "", "parse key: no key found"},
      {"random bytes", std::string("\x8f\x00\x13\xff-----\nBEGIN\x01", 16), "parse key: no key found"},
      {"truncated", ed.substr(0, ed.size() / 2), "parse key: no key found"},
      {"cut inside the blob", ed.substr(0, 36 + 71 + 71) + "\n-----END OPENSSH PRIVATE KEY-----\n",
       "parse key: malformed OpenSSH private key: truncated header"},
      {"passphrase", TestData("ed25519_openssh_passphrase"), "parse key: this private key is passphrase protected"},
      {"rsa", TestData("rsa_openssh"), "unexpected key type: rsa"},
      {"ecdsa", TestData("ecdsa_openssh"), "unexpected key type: ecdsa"},
      {"dsa pem", TestData("dsa_pem.pem"), "unexpected key type: dsa"},
      {"rsa pkcs1", TestData("rsa_pkcs1.pem"), "unexpected key type: rsa"},
      {"ed25519 pkcs8", TestData("ed25519_pkcs8.pem"), "unexpected key type: ed25519 (PKCS#8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(KeyPath(), c.content);
    // loadOrCreateDeviceSigner is held to the same result: a file it cannot use is an error, not a
    // reason to write a new key over it.
    for (auto load : {loadDeviceSigner, loadOrCreateDeviceSigner}) {
      auto s = load();
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      EXPECT_EQ(Content(KeyPath()), c.content);
      EXPECT_EQ(Listing(), "device_key");
    }
  }
}

TEST_F(KeyStoreTest, DirectoryAtTheKeyPathCountsAsAKeyButCannotBeRead) {
  ASSERT_EQ(::mkdir(KeyDir().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(KeyPath().c_str(), 0700), 0);
  // hasDeviceKey answers whether something exists at the path, not whether it can be loaded.
  EXPECT_TRUE(hasDeviceKey());
  auto s = loadOrCreateDeviceSigner();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("read key: ")) << s.error().Text();
  struct stat st {};
  EXPECT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The four states of the store, by which of the two files exist, and what
// each file operation makes of them. "A" is the key file's content, "B" the
// backup's; "-" is absent.
TEST_F(KeyStoreTest, FileOperationsOnEveryState) {
  struct State {
    const char* key;
    const char* backup;
  };
  // The after and answers arrays below use this same order, so entry i is the outcome of starting
  // from states[i].
  const State states[] = {{"-", "-"}, {"A", "-"}, {"-", "B"}, {"A", "B"}};
  struct Op {
    const char* name;
    std::function<bool()> run;  // the yes/no answer where there is one, else true
    State after[4];
    bool answers[4];
  };
  // From {"A", "B"}, recover changes nothing, restore puts B in place of A, backup overwrites B
  // with A, commit drops B, and delete removes only A. From {"-", "B"}, recover and restore both
  // bring B back, whereas backup has no key to move and must keep B, the only copy left.
  const Op ops[] = {
      {"recover",
       [] {
         recoverInterruptedDeviceKeyRotation();
         return true;
       },
       {{"-", "-"}, {"A", "-"}, {"B", "-"}, {"A", "B"}},
       {true, true, true, true}},
      {"restore",
       [] { return restoreDeviceKey(); },
       {{"-", "-"}, {"A", "-"}, {"B", "-"}, {"B", "-"}},
       {false, false, true, true}},
      {"backup",
       [] {
         backupDeviceKey();
         return true;
       },
       {{"-", "-"}, {"-", "A"}, {"-", "B"}, {"-", "A"}},
       {true, true, true, true}},
      {"commit",
       [] {
         commitDeviceKey();
         return true;
       },
       {{"-", "-"}, {"A", "-"}, {"-", "-"}, {"A", "-"}},
       {true, true, true, true}},
      {"delete",
       [] {
         deleteDeviceKey();
         return true;
       },
       {{"-", "-"}, {"-", "-"}, {"-", "B"}, {"-", "B"}},
       {true, true, true, true}},
  };
  auto opt = [](const char* s) { return std::string(s) == "-" ? std::nullopt : std::optional<std::string>(s); };
  for (const Op& op : ops) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(op.name) + " from key=" + states[i].key + " backup=" + states[i].backup);
      // Starts each combination from an empty directory, so that files from the previous one
      // cannot pass for a result.
      RemoveAll(KeyDir());
      ASSERT_EQ(::mkdir(KeyDir().c_str(), 0700), 0);
      if (opt(states[i].key)) Put(KeyPath(), states[i].key);
      if (opt(states[i].backup)) Put(BackupPath(), states[i].backup);
      // The backup alone does not count as a key, so a rotation cut short looks like a device
      // without one until it is recovered.
      EXPECT_EQ(hasDeviceKey(), opt(states[i].key).has_value());
      EXPECT_EQ(op.run(), op.answers[i]);
      EXPECT_EQ(Content(KeyPath()), opt(op.after[i].key));
      EXPECT_EQ(Content(BackupPath()), opt(op.after[i].backup));
    }
  }
}

TEST_F(KeyStoreTest, BackupKeepsTheKeyFileMode) {
  auto s = loadOrCreateDeviceSigner();
  ASSERT_TRUE(s);
  backupDeviceKey();
  // The backup holds the same secret as the key file, so wider permissions would expose it during
  // a rotation.
  EXPECT_EQ(Mode(BackupPath()), 0600u);
}

TEST_F(KeyStoreTest, RecoveryLeavesAnUnreadableKeyPathAlone) {
  // Only a missing key path counts as an interrupted rotation; a key path
  // whose status cannot be read for another reason is left as it is.
  Put(BackupPath(), "B");
  ASSERT_EQ(::symlink("device_key", KeyPath().c_str()), 0);  // points at itself: ELOOP
  recoverInterruptedDeviceKeyRotation();
  EXPECT_EQ(Content(BackupPath()), "B");
  struct stat st {};
  // lstat looks at the link itself; stat would follow the loop and fail.
  EXPECT_EQ(::lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs fn in a child process whose files may grow to at most `limit` bytes, so
// that writing a key file fails part-way; answers the child's exit code.
int InChildWithFileSizeLimit(rlim_t limit, const std::function<int()>& fn) {
  // The limit and the ignored signal are confined to the child, because a process without
  // privileges cannot raise a lowered hard limit again. The child leaves through _exit, so it does
  // not run the test program's exit handlers or flush its copied output buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // By default this signal kills a process that writes past the limit. When it is ignored the
    // write returns an error, so the store's own failure path is what runs.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as 100 plus its number, for example 111 for signal 11, which
  // cannot be confused with the small codes the callbacks return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(KeyStoreTest, FailedWriteLeavesThePreviousKeyAndNoTemporaryFile) {
  auto first = loadOrCreateDeviceSigner();
  ASSERT_TRUE(first);
  auto before = Content(KeyPath());

  // An Ed25519 key file is longer than 100 bytes, so the write stops part-way. Expectations that
  // failed in the child would not reach the parent, so it answers by code: 1 if a key was made, 2
  // for the wrong error.
  int code = InChildWithFileSizeLimit(100, [] {
    auto s = createSoftwareSigner();
    if (s) return 1;
    return s.error().Text().starts_with("save key: write ") ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Content(KeyPath()), before);
  EXPECT_EQ(Listing(), "device_key");
  auto again = loadDeviceSigner();
  ASSERT_TRUE(again);
  // The same ID shows that the old file still loads as the same key, beyond having the same bytes.
  EXPECT_EQ((*again)->KeyID(), (*first)->KeyID());
}

TEST_F(KeyStoreTest, FailedFirstWriteLeavesNoKeyFile) {
  int code = InChildWithFileSizeLimit(100, [] { return loadOrCreateDeviceSigner() ? 1 : 0; });
  EXPECT_EQ(code, 0);
  // There is no earlier key to fall back on here, so a partial file would block the next attempt
  // with a parse error. The listing is also empty when the directory does not exist.
  EXPECT_EQ(Listing(), "");
  EXPECT_FALSE(hasDeviceKey());
}

TEST_F(KeyStoreTest, UnwritableDirectoryFailsWithSaveKey) {
  // A file in the directory's place fails for root too, whereas permission bits alone would not
  // stop a test run as root.
  ASSERT_TRUE(WriteFile(KeyDir(), "not a directory", 0600));  // .zel is a file
  auto s = loadOrCreateDeviceSigner();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("save key: ")) << s.error().Text();
}

}  // namespace
}  // namespace zel::device
