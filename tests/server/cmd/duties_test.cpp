// The admin command line is one person: the one running it. Black box, on
// a served state, with a device and its requests made over HTTP.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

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

// Each test runs on a fixture object of its own, so the gateway state in gw_ and the device key in
// key_ are fresh every time. Enroll and Ask both use key_, which is what makes a later request
// come from the device enrolled earlier in the same test.
class AdminDuties : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.Error().empty()) << gw_.Error();
    // The rule is appended before Start, so the server comes up with it. It wants two approvals,
    // and {owner} stands for the name of the device's owner: with olga as owner it grants olga and
    // deploy, and nothing else.
    std::ofstream(gw_.StateDir() + "/config.toml", std::ios::app)
        << "\n[[policy]]\nname = \"two\"\napprovals = 2\nlogins = [\"{owner}\", \"deploy\"]\n";
    ASSERT_TRUE(gw_.Start()) << gw_.Error();
    for (const char* name : {"root", "carol"}) {
      ASSERT_EQ(gw_.Admin({"approver", "add", name, "--password-stdin"}, "a long password\n").exit_code, 0);
    }
    ASSERT_EQ(gw_.Admin({"person", "add", "Olga"}).exit_code, 0);
    // The state binds certificates to hosts: the host asked for is a server.
    ASSERT_EQ(gw_.Admin({"server", "add", "db1", "--port", "22"}).exit_code, 0);
  }

  // A failed transport is recorded as a test failure and answered with an empty Response, so
  // callers never dereference an error. ASSERT_ macros cannot be used here, since they need a
  // function that returns void.
  http::Response Post(const std::string& path, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = gw_.URL() + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", "zel-cli/0.5.0"}};
    auto r = http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::Response{};
  }

  // Enrolls the device; returns its verification code.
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
    EXPECT_TRUE(protocol::SignEnrollRequest(
        e, Time::Now(), [&](std::span<const std::uint8_t> text) -> Result<Bytes> { return key_.Sign(text); }));
    auto r = Post("/v1/devices/enroll", protocol::EncodeEnrollRequest(e));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    // An answer that is not JSON, or has no code, gives an empty string. The first test stops on
    // that, because searching a listing for an empty string finds it at position 0 and would fail
    // for the wrong reason.
    return v && v->Find("verification_code") ? v->Find("verification_code")->AsString() : "";
  }

  // Asks for `user`@db1; the answer's status and body.
  http::Response Ask(const std::string& user) {
    // Every call makes a new key pair, and the device key signs its public half. The private half
    // is dropped, since only the gateway's answer matters here.
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = user;
    m.DeviceKeyID = key_.id();
    m.Signature = key_.Sign(m.PublicKey);
    m.Timestamp = Time::Now().ToUTC();
    return Post("/v1/cert/request", *protocol::EncodeCertRequest(m));
  }

  GatewayServer gw_;
  FakeDeviceKey key_;
};

TEST_F(AdminDuties, TheCommandLineDecidesAsThePersonRunningItInOneSlot) {
  const std::string code = Enroll();
  ASSERT_FALSE(code.empty());
  // No listing shows the code, so the read-out check cannot be skipped.
  for (const char* listing : {"devices", "requests"}) {
    auto out = gw_.Admin({listing});
    EXPECT_EQ(out.out.find(code), std::string::npos) << out.out;
  }
  EXPECT_NE(gw_.Admin({"devices"}).out.find("Waiting:   for its code"), std::string::npos);

  // A refused approval does not use up the code: the same one fails without an owner, fails for an
  // unknown owner, and then works for OLGA, which is matched to olga regardless of case.
  auto no_owner = gw_.Admin({"device", "approve", code});
  EXPECT_EQ(no_owner.exit_code, 1);
  EXPECT_NE(no_owner.err.find("--owner is required"), std::string::npos) << no_owner.err;
  EXPECT_EQ(gw_.Admin({"device", "approve", code, "--owner", "nobody"}).exit_code, 1);
  // SUDO_USER makes carol the one who decides. Her approval of the device is what later bars her
  // from approving its requests, so this step has to come first.
  auto approved = gw_.Admin({"device", "approve", code, "--owner", "OLGA"}, "", {{"SUDO_USER", "carol"}});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("Owner:      olga"), std::string::npos) << approved.out;

  auto refused = Ask("root");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("login root is not granted to olga on db1 (rule two grants: olga, deploy)"),
            std::string::npos)
      << refused.body;
  // 202 means the request was taken and waits for approvals, while the login outside the rule was
  // turned away with 403 at once and left nothing to approve.
  auto asked = Ask("deploy");
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string id = json::Parse(asked.body)->Find("request_id")->AsString();

  // --as is gone: another person decides in the pages.
  auto as = gw_.Admin({"request", "approve", id, "--as", "bob"});
  EXPECT_EQ(as.exit_code, 1);
  EXPECT_EQ(as.err, "decide as bob in the approvers' pages, signed in as bob\n");
  // Carol approved the device (through sudo): not its requests.
  auto carol = gw_.Admin({"request", "approve", id}, "", {{"SUDO_USER", "Carol"}});
  EXPECT_EQ(carol.exit_code, 1);
  EXPECT_NE(carol.err.find("they approved the device it comes from"), std::string::npos) << carol.err;
  // Someone without an approver account decides nothing.
  auto dan = gw_.Admin({"request", "approve", id}, "", {{"SUDO_USER", "dan"}});
  EXPECT_EQ(dan.exit_code, 1);
  EXPECT_NE(dan.err.find("dan has no approver account"), std::string::npos) << dan.err;

  // Without SUDO_USER the approval counts as root's, which is why the tries below are told that
  // root has already approved.
  ASSERT_EQ(gw_.Admin({"request", "approve", id}).exit_code, 0);
  // The same person again, under any spelling, fills no second slot.
  for (const char* same : {"root", "ROOT"}) {
    auto again = gw_.Admin({"request", "approve", id}, "", {{"SUDO_USER", same}});
    EXPECT_EQ(again.exit_code, 1) << same;
    EXPECT_NE(again.err.find("root has already approved request " + id), std::string::npos) << again.err;
  }
  // Three tries as root leave one slot filled; the refused ones by carol and dan added nothing
  // either.
  EXPECT_NE(gw_.Admin({"requests"}).out.find("Approvals: 1 of 2"), std::string::npos);

  // The trail names the person, and the account they ran as through sudo.
  auto audit = gw_.Admin({"audit", "--json"});
  bool by_carol = false;
  // The output holds one JSON object per line. For "a\nb" the first round takes "a" and drops two
  // characters; the last takes "b" and would drop two of the one left, so std::min keeps
  // remove_prefix within the view.
  for (std::string_view rest = audit.out; !rest.empty();) {
    const std::string line(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    if (v->Find("action")->AsString() != "device.approved") continue;
    EXPECT_EQ(v->Find("actor")->AsString(), "admin:carol");
    EXPECT_EQ(v->Find("details")->Find("os_user")->AsString(), "root");
    EXPECT_EQ(v->Find("details")->Find("owner")->AsString(), "olga");
    // The checks above run only for a matching record, so this flag makes the test fail when the
    // trail holds no device approval at all.
    by_carol = true;
  }
  EXPECT_TRUE(by_carol) << audit.out;
  EXPECT_EQ(audit.out.find(code), std::string::npos);
}

TEST_F(AdminDuties, RemovingAnApproverTakesBackTheirApprovalsAndTheSecondFactorCanBeRequired) {
  const std::string code = Enroll();
  // Carol approves the device so that bob, and later root, remain free to approve its request.
  ASSERT_EQ(gw_.Admin({"device", "approve", code, "--owner", "olga"}, "", {{"SUDO_USER", "carol"}}).exit_code, 0);
  auto asked = Ask("olga");
  ASSERT_EQ(asked.status, 202) << asked.body;
  const std::string id = json::Parse(asked.body)->Find("request_id")->AsString();
  // Bob becomes an approver after the request was made, and his approval still counts for it.
  ASSERT_EQ(gw_.Admin({"approver", "add", "bob", "--password-stdin"}, "a long password\n").exit_code, 0);
  ASSERT_EQ(gw_.Admin({"request", "approve", id}, "", {{"SUDO_USER", "bob"}}).exit_code, 0);

  auto removed = gw_.Admin({"approver", "remove", "Bob"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find("Approvals taken back:  " + id), std::string::npos) << removed.out;
  // Removing bob empties his slot but leaves the request open, so it can still be approved further
  // down.
  EXPECT_NE(gw_.Admin({"requests"}).out.find("Approvals: 0 of 2"), std::string::npos);
  EXPECT_NE(gw_.Admin({"audit"}).out.find("request.approval_voided"), std::string::npos);

  const std::string config = gw_.StateDir() + "/config.toml";
  std::string text = *ReadFile(config);
  // The seven characters replaced are "\n[web]\n", so the new setting lands directly under its
  // section header. If the header were missing, find would give npos and replace would throw.
  text.replace(text.find("\n[web]\n"), 7, "\n[web]\nrequire_second_factor = true\n");
  ASSERT_TRUE(WriteFile(config, text, 0600));
  // The server is not restarted after the edit, yet the next admin command already follows the new
  // setting.
  auto no_totp = gw_.Admin({"request", "approve", id});
  EXPECT_EQ(no_totp.exit_code, 1);
  EXPECT_NE(no_totp.err.find("approver root has no second factor, which this Gateway requires; set one up with: "
                             "zel-gateway approver totp root"),
            std::string::npos)
      << no_totp.err;
  ASSERT_EQ(gw_.Admin({"approver", "totp", "root"}).exit_code, 0);
  // No code is passed with the command: once root has a second factor set up, the approval goes
  // through.
  EXPECT_EQ(gw_.Admin({"request", "approve", id}).exit_code, 0);
}

TEST_F(AdminDuties, PeopleAreListedAndADeviceWithoutAnOwnerGetsOne) {
  auto people = gw_.Admin({"people"});
  // The whole output is compared, so the order by name and the "-" for no groups are part of what
  // is checked.
  EXPECT_EQ(people.out,
            "carol\n  Role:    approver\n  Groups:  -\nolga\n  Role:    person (owns devices, approves nothing)\n"
            "  Groups:  -\nroot\n  Role:    approver\n  Groups:  -\n");
  EXPECT_EQ(gw_.Admin({"person", "add", "olga"}).err, "add person: person olga already exists\n");
  // Carol is an approver, and "person remove" does not take approvers away.
  EXPECT_EQ(gw_.Admin({"person", "remove", "carol"}).exit_code, 1);
  EXPECT_EQ(gw_.Admin({"approvers"}).out.find("olga"), std::string::npos);

  const std::string code = Enroll();
  ASSERT_EQ(gw_.Admin({"device", "approve", code, "--owner", "olga"}).exit_code, 0);
  // {owner} follows the present owner: once the device is carol's, the login olga is refused and
  // carol is accepted, with no change to the rule.
  auto moved = gw_.Admin({"device", "owner", key_.id(), "carol"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "Device " + key_.id() + " belongs to carol.\n");
  EXPECT_EQ(Ask("olga").status, 403);
  EXPECT_EQ(Ask("carol").status, 202);
  // The device goes back to olga first, so that the removal hits someone who owns a device. After
  // it, her name no longer grants a login there.
  ASSERT_EQ(gw_.Admin({"device", "owner", key_.id(), "olga"}).exit_code, 0);
  ASSERT_EQ(gw_.Admin({"person", "remove", "olga"}).exit_code, 0);
  EXPECT_EQ(Ask("olga").status, 403);
}

}  // namespace
}  // namespace zel::testing
