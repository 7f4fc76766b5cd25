// Our revocation lists as OpenSSH reads them: certificates made by
// ssh-keygen, checked with `ssh-keygen -Q` against a list we wrote, and a
// real sshd with RevokedKeys refusing a revoked certificate.

#include "protocol/krl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::protocol {
namespace {

// Gives an empty string when the file cannot be opened, with no error of its own.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Holds two certificate authorities, ca1 and ca2, and one user key, id, in a temporary directory.
// A test builds a Krl from Blob() values, stores it with WriteKrl() and asks Revoked() about
// certificates from Cert().
class KrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("krl-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    for (const char* name : {"ca1", "ca2", "id"}) {
      // The empty passphrase after -N keeps ssh-keygen from prompting, which would stall the test.
      ASSERT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Path(name)}));
    }
  }

  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }

  // The wire blob of a public key file ("ssh-ed25519 AAAA... comment").
  Bytes Blob(const std::string& name) const {
    std::istringstream line(readText(Path(name) + ".pub"));
    std::string type, b64;
    line >> type >> b64;
    return *Base64Decode(b64);
  }

  // A certificate of key "id" by `ca` with this serial and key ID.
  std::string Cert(const std::string& ca, std::uint64_t serial, const std::string& key_id,
                   const std::string& principal = "alice@db1") {
    // ssh-keygen names its output after the input, so signing a copy of the key gives each
    // certificate its own file: ca1, serial 5 and ID "a" give c-ca1-5-a-cert.pub. The principal is
    // not in the name, and a repeated call replaces the earlier file, hence overwrite_existing.
    const std::string name = "c-" + ca + "-" + std::to_string(serial) + "-" + key_id;
    std::filesystem::copy_file(Path("id") + ".pub", Path(name) + ".pub",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-q", "-s", Path(ca), "-I", key_id, "-z", std::to_string(serial),
                                        "-n", principal, "-V", "+5m", Path(name) + ".pub"}));
    return Path(name) + "-cert.pub";
  }

  std::string WriteKrl(const Krl& krl) {
    auto bytes = EncodeKRL(krl);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    const std::string path = Path("krl");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ssh-keygen or sshd reads it. Each call replaces the previous list at the same path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return path;
  }

  // ssh-keygen's answer for one key or certificate: true when revoked.
  std::optional<bool> Revoked(const std::string& krl, const std::string& file) {
    auto r = zel::testing::RunProgram({"/usr/bin/ssh-keygen", "-Q", "-f", krl, file});
    // Exit code and text must agree. ssh-keygen also fails with a nonzero code on a list it cannot
    // read, so the code alone would pass a broken list off as a revocation. The nullopt below
    // equals neither answer, and the caller's comparison fails too.
    if (r.exit_code == 0 && r.out.ends_with(": ok\n")) return false;
    if (r.exit_code == 1 && r.out.ends_with(": REVOKED\n")) return true;
    ADD_FAILURE() << "ssh-keygen -Q: " << r.exit_code << " " << r.out << r.err;
    return std::nullopt;
  }

  std::optional<TempDir> dir_;
};

TEST_F(KrlTest, SshKeygenFindsExactlyWhatTheListRevokes) {
  const Bytes ca1 = Blob("ca1"), ca2 = Blob("ca2");
  struct Probe {
    std::string ca;
    std::uint64_t serial;
    std::string key_id;
    bool revoked;
  };
  struct Case {
    const char* name;
    std::vector<KrlCertificates> certificates;
    std::vector<Probe> probes;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> many;
  // Gives 200 serials, 1000, 1003 and so on up to 1597. The gaps of two keep them from merging
  // into one range.
  for (std::uint64_t s = 1000; s < 1600; s += 3) many.push_back(s);
  // Each certificate entry lists the CA, serials, ranges and key IDs, in that order; an empty CA
  // means any CA. Probes sit on and just outside the edges. In the merged case 30, 31-35, 33-39,
  // 40 and 41 join into 30-41, so 29 and 42 stay valid. In the largest case the range ends at kMax
  // - 5, which leaves kMax - 1 in the gap before the single serial kMax.
  const Case cases[] = {
      {"single serial", {{ca1, {5}, {}, {}}}, {{"ca1", 5, "a", true}, {"ca1", 4, "a", false}, {"ca1", 6, "a", false}}},
      {"range",
       {{ca1, {}, {{10, 20}}, {}}},
       {{"ca1", 10, "a", true},
        {"ca1", 15, "a", true},
        {"ca1", 20, "a", true},
        {"ca1", 9, "a", false},
        {"ca1", 21, "a", false}}},
      {"serials and overlapping, touching ranges merged",
       {{ca1, {30, 41}, {{31, 35}, {33, 39}}, {}}, {ca1, {}, {{40, 40}}, {}}},
       {{"ca1", 30, "a", true},
        {"ca1", 36, "a", true},
        {"ca1", 41, "a", true},
        {"ca1", 29, "a", false},
        {"ca1", 42, "a", false}}},
      {"many serials",
       {{ca1, many, {}, {}}},
       {{"ca1", 1000, "a", true},
        {"ca1", 1297, "a", true},
        {"ca1", 1597, "a", true},
        {"ca1", 1001, "a", false},
        {"ca1", 1598, "a", false}}},
      {"the largest serials",
       {{ca1, {kMax}, {{kMax - 10, kMax - 5}}, {}}},
       {{"ca1", kMax, "a", true}, {"ca1", kMax - 7, "a", true}, {"ca1", kMax - 1, "a", false}}},
      {"key ID",
       {{ca1, {}, {}, {"req_1", "req_2"}}},
       {{"ca1", 7, "req_1", true}, {"ca1", 8, "req_2", true}, {"ca1", 7, "req_3", false}, {"ca2", 7, "req_1", false}}},
      {"key ID of any CA",
       {{{}, {}, {}, {"req_9"}}},
       {{"ca1", 7, "req_9", true}, {"ca2", 7, "req_9", true}, {"ca2", 7, "req_8", false}}},
      {"another CA's serials stay valid",
       {{ca1, {5}, {{100, 200}}, {}}, {ca2, {6}, {}, {}}},
       {{"ca2", 5, "a", false}, {"ca2", 150, "a", false}, {"ca2", 6, "a", true}, {"ca1", 6, "a", false}}},
      {"nothing", {}, {{"ca1", 5, "a", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Krl krl;
    krl.version = 3;
    krl.generated = Time::Now();
    krl.comment = "zel test";
    krl.certificates = c.certificates;
    const std::string path = WriteKrl(krl);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.ca + " serial " + std::to_string(p.serial) + " id " + p.key_id);
      EXPECT_EQ(Revoked(path, Cert(p.ca, p.serial, p.key_id)), p.revoked);
    }
  }
}

TEST_F(KrlTest, PlainKeysByFingerprintAndTheHeader) {
  // A key left out of the list, to show that not every key is reported as revoked.
  ASSERT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", Path("other")}));
  Krl krl;
  krl.version = 42;
  krl.generated = Time::FromUnix(1'800'000'000);
  krl.comment = "hosts of db";
  krl.keys = {Blob("id"), Blob("ca2")};
  const std::string path = WriteKrl(krl);
  EXPECT_EQ(Revoked(path, Path("id") + ".pub"), true);
  EXPECT_EQ(Revoked(path, Path("ca2") + ".pub"), true);
  EXPECT_EQ(Revoked(path, Path("other") + ".pub"), false);
  // The revoked key's certificates are revoked with it.
  EXPECT_EQ(Revoked(path, Cert("ca1", 5, "a")), true);

  std::string listing;
  ASSERT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-Q", "-l", "-f", path}, &listing)) << listing;
  EXPECT_NE(listing.find("# KRL version 42\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("# Comment: hosts of db\n"), std::string::npos) << listing;
}

TEST(EncodeKRL, RefusesWhatNoListCanSay) {
  struct Case {
    const char* name;
    Krl krl;
  };
  auto with = [](KrlCertificates c) {
    Krl k;
    k.certificates = {std::move(c)};
    return k;
  };
  // Serial 0 is what ssh-keygen gives a certificate when no serial is asked for, so it identifies
  // none. The range 9 to 4 is empty, and the time is one second before the epoch, which the
  // unsigned date in the header cannot hold.
  const Case cases[] = {
      {"serial 0", with({{}, {0}, {}, {}})},
      {"range from 0", with({{}, {}, {{0, 4}}, {}})},
      {"backwards range", with({{}, {}, {{9, 4}}, {}})},
      {"empty key ID", with({{}, {}, {}, {""}})},
      {"empty key", Krl{.version = 0, .generated = {}, .comment = {}, .certificates = {}, .keys = {Bytes{}}}},
      {"before 1970",
       Krl{.version = 0, .generated = Time::FromUnix(-1), .comment = {}, .certificates = {}, .keys = {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EncodeKRL(c.krl));
  }
}

TEST_F(KrlTest, SshdWithTheListRefusesARevokedCertificate) {
  // The key file ends in a newline; the substr below cuts it off to pass the bare key line.
  const std::string ca_line = readText(Path("ca1") + ".pub");
  zel::testing::Sshd sshd(ca_line.substr(0, ca_line.find_last_not_of('\n') + 1),
                          {.host_name = "127.0.0.1", .revoked_keys = Path("krl")});
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  const std::string principal = zel::testing::CurrentUser() + "@127.0.0.1";
  // The two certificates share key, CA and principal, and the list names only serial 8, so the
  // list alone explains a different outcome.
  const std::string good = Cert("ca1", 7, "req_good", principal);
  const std::string bad = Cert("ca1", 8, "req_bad", principal);
  Krl krl;
  krl.generated = Time::Now();
  krl.certificates = {{Blob("ca1"), {8}, {}, {}}};
  // The server was given this path before the file existed. sshd reads the list when a key is
  // offered, and refuses public key logins if it cannot, so the list must be in place before the
  // first login.
  WriteKrl(krl);

  auto login = [&](const std::string& cert) {
    zel::testing::RunOptions opts;
    opts.timeout = std::chrono::seconds(20);
    return zel::testing::RunProgram(
        {sshd.ShimDir() + "/ssh", "-o", "CertificateFile=" + cert, "-o", "IdentitiesOnly=yes", "-i", Path("id"), "-p",
         std::to_string(sshd.port()), principal.substr(0, principal.find('@')) + "@127.0.0.1", "echo", "in"},
        opts);
  };
  auto ok = login(good);
  EXPECT_EQ(ok.exit_code, 0) << ok.err << sshd.Log();
  EXPECT_EQ(ok.out, "in\n");
  auto refused = login(bad);
  // 255 is ssh's own failure code; a remote command that ran would pass on its own status. Other
  // connection errors give 255 too, so the server's log must also name the revocation.
  EXPECT_EQ(refused.exit_code, 255) << refused.out;
  EXPECT_NE(sshd.Log().find("revoked"), std::string::npos) << sshd.Log();
}

}  // namespace
}  // namespace zel::protocol
