// backup and restore, black box on a served state: what a restored copy
// holds, what it refuses, and that serials issued after the copy was taken
// are never issued again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "json/reader.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "support/fake_device_key.h"
#include "support/gateway_server.h"

namespace zel::testing {
namespace {

// Takes a running gateway through enrolment, certificate issue, backup and restore, using its HTTP
// interface as the device and its admin commands as the approvers. SetUp builds what a certificate
// needs, in order: policy, running server, approvers, owner, target server and an approved device.
// Enroll and Issue both send through Post and sign with the same key_, so the gateway sees one
// device throughout. Issue can be called repeatedly, and the tests compare the IDs and serials it
// returns before and after a restore.
class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.Error().empty()) << gw_.Error();
    // Appended before Start, so the server has the policy when it comes up. The temporary stream
    // closes at the end of the statement, which flushes the text to disk.
    std::ofstream(gw_.StateDir() + "/config.toml", std::ios::app)
        << "\n[[policy]]\nname = \"one\"\nlogins = [\"{owner}\"]\n";
    ASSERT_TRUE(gw_.Start()) << gw_.Error();
    for (const char* name : {"root", "carol"}) {
      ASSERT_EQ(gw_.Admin({"approver", "add", name, "--password-stdin"}, "a long password\n").exit_code, 0);
    }
    ASSERT_EQ(gw_.Admin({"person", "add", "Olga"}).exit_code, 0);
    ASSERT_EQ(gw_.Admin({"server", "add", "db1", "--port", "22"}).exit_code, 0);
    // Carol approves the device, so root may approve its requests.
    const std::string code = Enroll();
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(gw_.Admin({"device", "approve", code, "--owner", "olga"}, "", {{"SUDO_USER", "carol"}}).exit_code, 0);
    auto dir = TempDir::Create("zel-backup-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }

  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }

  http::Response Post(const std::string& path, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = gw_.URL() + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", "zel-cli/0.5.0"}};
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // A failed transfer gives a default response instead of dereferencing an error, and the
    // caller's own checks then run on that.
    return r ? *r : http::Response{};
  }

  std::string Enroll() {
    protocol::EnrollRequest e;
    e.OSType = "linux";
    e.DeviceID = key_.id();
    e.Name = "olga's laptop";
    e.Hostname = "laptop";
    e.OSVersion = "Linux";
    e.PublicKey = Bytes(key_.pair.public_key.begin(), key_.pair.public_key.end());
    e.KeyType = "ed25519";
    e.KeySource = "software";
    // Signed after the other fields are filled in, with the device key supplied as a callback.
    EXPECT_TRUE(protocol::SignEnrollRequest(
        e, Time::Now(), [&](std::span<const std::uint8_t> text) -> Result<Bytes> { return key_.Sign(text); }));
    auto r = Post("/v1/devices/enroll", protocol::EncodeEnrollRequest(e));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    // An empty string means no code came back, and SetUp stops on it.
    return v && v->Find("verification_code") ? v->Find("verification_code")->AsString() : "";
  }

  // A certificate asked for and approved: its request ID and serial.
  std::pair<std::string, std::string> Issue() {
    // A new key pair for each request. The device key only signs its public half, so the
    // certificate is asked for the new key and not for the device's own.
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = "olga";
    m.DeviceKeyID = key_.id();
    m.Signature = key_.Sign(m.PublicKey);
    m.Timestamp = Time::Now().ToUTC();
    auto asked = Post("/v1/cert/request", *protocol::EncodeCertRequest(m));
    // 202 means accepted but not yet decided: the serial exists only once the approval below has
    // gone through.
    EXPECT_EQ(asked.status, 202) << asked.body;
    auto v = json::Parse(asked.body);
    if (!v || !v->Find("request_id")) return {};
    const std::string id = v->Find("request_id")->AsString();
    auto approved = gw_.Admin({"request", "approve", id});
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    std::smatch serial;
    // The match points into approved.out, which therefore has to stay alive until the serial is
    // copied out below.
    EXPECT_TRUE(std::regex_search(approved.out, serial, std::regex("Serial: +([0-9]+)\n"))) << approved.out;
    return {id, serial.size() > 1 ? serial[1].str() : ""};
  }

  GatewayServer gw_;
  FakeDeviceKey key_;
  std::optional<TempDir> dir_;
};

TEST_F(BackupRestore, ARestoredOldCopyNeverIssuesASerialAgain) {
  auto [kept, first] = Issue();
  auto backup = gw_.Admin({"backup", Path("copy.db")});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  struct stat st {};
  ASSERT_EQ(::stat(Path("copy.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(gw_.Admin({"backup", Path("copy.db")}).exit_code, 1) << "an existing file is never replaced";

  // Issued after the copy: unknown to the database once it is put back.
  auto [lost, second] = Issue();
  // The server is stopped before its database is replaced, and started again on the restored one.
  ASSERT_EQ(gw_.Stop(), 0);
  auto restored = gw_.Admin({"restore", Path("copy.db")});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  ASSERT_TRUE(gw_.Start()) << gw_.Error();
  const std::string listed = gw_.Admin({"requests"}).out;
  EXPECT_NE(listed.find(kept), std::string::npos) << listed;
  EXPECT_EQ(listed.find(lost), std::string::npos) << listed;

  // The test remembers both serials, although the restored database knows only the first.
  // Numbering that relied on the copy alone could hand out the second one again.
  std::set<std::string> serials{first, second};
  for (int i = 0; i < 3; ++i) {
    auto [id, serial] = Issue();
    ASSERT_FALSE(serial.empty());
    // insert reports false for a value already in the set, so this also catches repeats among the
    // three new serials.
    EXPECT_TRUE(serials.insert(serial).second) << "serial " << serial << " issued twice; " << first << " " << second;
  }
  EXPECT_NE(gw_.Admin({"audit"}).out.find("gateway.restored"), std::string::npos);
}

TEST_F(BackupRestore, RestoreRefusesACopyOthersCouldWriteOrThatIsNoDatabase) {
  ASSERT_EQ(gw_.Admin({"backup", Path("copy.db")}).exit_code, 0);
  // Owner-only modes here, so that the contents are what is wrong with these two; the copy is the
  // reverse, a real backup with its mode opened to the group.
  ASSERT_TRUE(WriteFile(Path("junk.db"), std::string(8192, 'x'), 0600));
  ASSERT_TRUE(WriteFile(Path("empty.db"), "", 0600));
  ASSERT_EQ(::chmod(Path("copy.db").c_str(), 0640), 0);
  for (const char* file : {"copy.db", "junk.db", "empty.db", "missing.db"}) {
    SCOPED_TRACE(file);
    auto r = gw_.Admin({"restore", Path(file)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("restore: "), std::string::npos) << r.err;
  }
  // The state is as it was.
  EXPECT_NE(gw_.Admin({"devices"}).out.find("olga"), std::string::npos);
  EXPECT_EQ(gw_.Admin({"audit"}).out.find("gateway.restored"), std::string::npos);
}

}  // namespace
}  // namespace zel::testing
