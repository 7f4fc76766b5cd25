// Enrolment against zel-gateway proves possession of the device key: the
// real client enrolls (it signs), and a stranger who has only the device's
// public key, posting to the Gateway over HTTP, changes nothing about it.

#include <fstream>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/time.h"
#include "e2e/world.h"
#include "protocol/openssh_key.h"
#include "support/gateway_server.h"

namespace zel::e2e {
namespace {

class EnrollProof : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_ = std::make_unique<testing::GatewayServer>();
    ASSERT_TRUE(gw_->Error().empty()) << gw_->Error();
    ASSERT_TRUE(gw_->Start()) << gw_->Error();
    auto t = TempDir::Create("e2e-proof-");
    ASSERT_TRUE(t);
    dir_.emplace(std::move(*t));
    home_ = dir_->Path() + "/home";
    std::filesystem::create_directories(home_);
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- gateway log ---\n%s\n", gw_ ? gw_->Log().c_str() : "");
  }

  testing::RunResult Zel(const std::vector<std::string>& args) {
    testing::RunOptions opts;
    opts.env = {{"HOME", home_},
                {"TMPDIR", dir_->Path()},
                {"ZEL_GATEWAY", gw_->URL()},
                {"USER", testing::CurrentUser()},
                {"ZEL_CLIENT_ID", std::nullopt}};
    opts.timeout = std::chrono::seconds(60);
    std::vector<std::string> argv = {ZEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, opts);
  }

  // The public half of the enrolled device's key: all a stranger has.
  Bytes DevicePublicKey() {
    auto key = protocol::parsePrivateKey(ReadText(home_ + "/.zel/device_key"));
    EXPECT_TRUE(key && key->kind.empty());
    if (!key) return {};
    auto pub = std::span<const std::uint8_t>(key->ed25519).subspan(32);
    return Bytes(pub.begin(), pub.end());
  }

  // What an old client sends, naming the device as the stranger likes.
  http::Response Post(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = gw_->URL() + "/v1/devices/enroll";
    req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", "zel-cli/0.5.0"}};
    req.body = body;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : http::Response{};
  }
  static std::string UnsignedBody(const Bytes& pub) {
    return R"({"os_type":"linux","device_id":")" + crypto::Sha256Hex(pub) +
           R"(","name":"evil","hostname":"evil","os_version":"x","public_key":")" + Base64Encode(pub) +
           R"(","key_type":"ed25519","key_source":"software"})";
  }

  void SetRequireProof(bool on) {
    ASSERT_EQ(gw_->Stop(), 0);
    const std::string path = gw_->StateDir() + "/config.toml";
    std::string text = ReadText(path);
    const auto at = text.find("\nrequire_proof = true\n");
    ASSERT_NE(at, std::string::npos) << "a new state requires proof";
    text.replace(at, 22, std::string("\nrequire_proof = ") + (on ? "true" : "false") + "\n");
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_TRUE(gw_->Start()) << gw_->Error();
  }

  std::unique_ptr<testing::GatewayServer> gw_;
  std::optional<TempDir> dir_;
  std::string home_;
};

TEST_F(EnrollProof, AStrangerWithThePublicKeyCannotRenameTheDeviceOrTakeACode) {
  auto enrolled = Zel({"enroll"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(enrolled.out, m, std::regex("Verification code: ([0-9]{4}-[0-9]{4})"))) << enrolled.out;
  const std::string before = gw_->Admin({"devices"}).out;
  const Bytes pub = DevicePublicKey();
  ASSERT_EQ(pub.size(), 32u);

  // A new state requires proof: the unsigned enrolment is refused outright.
  auto refused = Post(UnsignedBody(pub));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"enrollment must be signed by the device key; update zel"})");
  EXPECT_EQ(gw_->Admin({"devices"}).out, before);

  // Without the setting, it is answered as pending, with no code, and
  // changes nothing; a forged signature is refused.
  SetRequireProof(false);
  auto plain = Post(UnsignedBody(pub));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("verification_code"), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find(R"("approved":false)"), std::string::npos) << plain.body;
  std::string forged = UnsignedBody(pub);
  forged.insert(forged.size() - 1, R"(,"signed_at":")" + FormatRFC3339(Time::FromUnix(Time::Now().Unix())) +
                                       R"(","signature":")" + Base64Encode(Bytes(64, 1)) + R"(")");
  EXPECT_EQ(Post(forged).status, 401);
  EXPECT_EQ(gw_->Admin({"devices"}).out, before);

  auto audit = gw_->Admin({"audit", "--json"}).out;
  EXPECT_EQ(Count(audit, R"("action":"device.enroll_refused")"), 2u) << audit;
  EXPECT_EQ(Count(audit, R"("action":"device.enroll_unchanged")"), 1u) << audit;

  // The holder's own zel signs: enrolling again renews the code, and the
  // new code approves the device under its own name.
  auto renewed = Zel({"enroll"});
  ASSERT_EQ(renewed.exit_code, 0) << renewed.out << renewed.err;
  ASSERT_TRUE(std::regex_search(renewed.out, m, std::regex("Verification code: ([0-9]{4}-[0-9]{4})"))) << renewed.out;
  auto approved = gw_->Admin({"device", "approve", m[1].str()});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_EQ(approved.out.find("evil"), std::string::npos) << approved.out;
}

}  // namespace
}  // namespace zel::e2e
