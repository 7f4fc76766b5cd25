// The development Gateway itself: what other tests rely on it for
// (enrollment answers, device checks, approvals, keys that persist, faults).

#include <gtest/gtest.h>

#include <functional>

#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "client/gateway/client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/records.h"
#include "support/devgw.h"
#include "support/process.h"

namespace zel::gateway {
namespace {

using namespace std::chrono_literals;
using zel::testing::DevGateway;

// A device's key pair together with the id under which the Gateway knows it; NewDevice derives the
// id from the public key.
struct Device {
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 64> priv{};
  std::string id;
};

Device NewDevice() {
  auto k = crypto::GenerateEd25519();
  Device d;
  d.pub = k->public_key;
  d.priv = k->private_key;
  // The id is the hex SHA-256 of the raw public key. The Gateway compares the two, so a device
  // with any other id is turned away at enrollment.
  d.id = crypto::Sha256Hex(d.pub);
  return d;
}

// POST /v1/devices/enroll as the enrollment command sends it.
http::Response Enroll(const DevGateway& gw, const Device& d, std::string device_id = {}) {
  // An empty device_id means the device's own; a test passes another to provoke a mismatch. The
  // body carries no signature members, so this also exercises enrollment without a signature.
  json::Object body{{"os_type", "linux"},
                    {"device_id", device_id.empty() ? d.id : device_id},
                    {"name", "box"},
                    {"hostname", "box"},
                    {"os_version", "Linux version 6"},
                    {"public_key", Base64Encode(d.pub)},
                    {"key_type", "ed25519"},
                    {"key_source", "software"},
                    {"fallback_reason", "platform"}};
  http::Request req;
  req.method = "POST";
  req.url = gw.URL() + "/v1/devices/enroll";
  req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", "zel-cli/0.5.0"}};
  req.body = *json::Write(body);
  auto r = http::Do(req);
  EXPECT_TRUE(r) << r.error().Text();
  // On a transport failure the caller gets a default response after the recorded failure, so its
  // status check fails without touching an empty result.
  return r ? *r : http::Response{};
}

protocol::CertRequestMsg Request(const Device& d, const std::string& user = "alice") {
  // A new key for each request: this is the key to be certified, while the device key only vouches
  // for it.
  auto eph = crypto::GenerateEd25519();
  protocol::CertRequestMsg m;
  m.PublicKey.assign(eph->public_key.begin(), eph->public_key.end());
  m.TargetHost = "db1";
  m.TargetUser = user;
  m.DeviceKeyID = d.id;
  // The signature covers the bytes of the new public key and nothing else. The key must therefore
  // be in place before signing, and the host, user and time can vary without a new signature.
  auto sig = crypto::Ed25519Sign(d.priv, m.PublicKey);
  m.Signature.assign(sig->begin(), sig->end());
  m.Timestamp = Time::Now();
  return m;
}

// Reduces a result to one number for the tests: 202 for an accepted request, the status for a
// refusal, and -1 when the error holds no answer from the Gateway, as with a failed connection.
int RefusedStatus(const Result<protocol::CertPollResponse>& r) {
  if (r) return 202;
  const auto* re = r.error().As<RequestError>();
  return re != nullptr ? re->StatusCode : -1;
}

TEST(DevGateway, EnrollmentAnswers) {
  DevGateway gw({"--enroll", "pending", "--code-ttl", "300"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Device d = NewDevice();

  http::Response pending = Enroll(gw, d);
  ASSERT_EQ(pending.status, 200) << pending.body;
  auto v = json::Parse(pending.body);
  ASSERT_TRUE(v && v->IsObject());
  EXPECT_FALSE(v->Find("approved")->AsBool());
  EXPECT_EQ(v->Find("verification_code")->AsString().size(), 9u);  // "1234-5678"
  auto expires = ParseRFC3339(v->Find("expires_at")->AsString());
  ASSERT_TRUE(expires);
  auto ahead = expires->Sub(Time::Now());
  // The lifetime was set to 300 s; ten seconds either way allow for the time the request takes and
  // for rounding.
  EXPECT_GT(ahead, 290s);
  EXPECT_LT(ahead, 310s);

  // Not approved yet: its requests are refused like an unknown device's.
  Client c = NewClient(gw.URL());
  auto refused = c.RequestCert(Request(d));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "cert request rejected (Unauthorized): device not registered");
  ASSERT_TRUE(gw.ApproveDevice(d.id));
  EXPECT_EQ(RefusedStatus(c.RequestCert(Request(d))), 202);
  // Enrolling the same device again after approval reports the approval and gives no new code.
  auto again = json::Parse(Enroll(gw, d).body);
  EXPECT_TRUE(again->Find("approved")->AsBool());
  EXPECT_EQ(again->Find("verification_code"), nullptr);

  struct Case {
    const char* fault;
    int status;
    const char* body;
  };
  // The faults replace the answer before enrollment is handled, and the bodies are compared byte
  // for byte, since other tests build on these exact texts. Each is used once, so the enrollment
  // further down gets the Gateway's real answer.
  const Case cases[] = {
      {"upgrade,min_version=0.6.0,path=/v1/devices/enroll,times=1", 426, R"({"min_version":"0.6.0"})"},
      {"frozen,path=/v1/devices/enroll,times=1", 503, R"({"code":"system_frozen"})"},
      {"frozen,state=maintenance,path=/v1/devices/enroll,times=1", 503,
       R"({"code":"system_frozen","state":"maintenance"})"},
      {"status,status=201,path=/v1/devices/enroll,times=1,body={\"approved\":true}", 201, R"({"approved":true})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    ASSERT_TRUE(gw.AddFault(k.fault));
    http::Response r = Enroll(gw, d);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }

  // The id has the right length and form but isn't the hash of the key sent with it.
  http::Response wrong_id = Enroll(gw, d, std::string(64, 'b'));
  EXPECT_EQ(wrong_id.status, 400);
}

TEST(DevGateway, ChecksTheEnrollmentSignatureWhenPresent) {
  DevGateway gw;
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Device d = NewDevice(), other = NewDevice();
  // Signs a correct request with the signer's key first and applies the change to the encoded body
  // afterwards. Whatever change touches is thus not what was signed.
  auto post = [&](const std::function<void(json::Object&)>& change, const Device& signer) {
    protocol::EnrollRequest r{"linux",   d.id,       "box", "box", "Linux 6", Bytes(d.pub.begin(), d.pub.end()),
                              "ed25519", "software", "",    {},    {}};
    EXPECT_TRUE(protocol::SignEnrollRequest(r, Time::Now(), [&signer](std::span<const std::uint8_t> m) {
      auto sig = crypto::Ed25519Sign(signer.priv, m);
      return Result<Bytes>(Bytes(sig->begin(), sig->end()));
    }));
    auto body = json::Parse(protocol::EncodeEnrollRequest(r));
    change(body->AsObject());
    http::Request req;
    req.method = "POST";
    req.url = gw.URL() + "/v1/devices/enroll";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = *json::Write(*body);
    auto resp = http::Do(req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : http::Response{};
  };
  EXPECT_EQ(post([](json::Object&) {}, d).status, 200);
  // Just the first element spells out the tuple type; the list takes its type from there, and the
  // other braces are converted to it. The devices are passed as pointers to avoid copying them.
  for (auto [name, change, signer] : {
           std::tuple<const char*, std::function<void(json::Object&)>, const Device*>{
               "changed after signing", [](json::Object& o) { o["name"] = "evil"; }, &d},
           {"another key signed", [](json::Object&) {}, &other},
           {"an old signature", [](json::Object& o) { o["signed_at"] = "2020-01-01T00:00:00Z"; }, &d},
       }) {
    SCOPED_TRACE(name);
    http::Response r = post(change, *signer);
    EXPECT_EQ(r.status, 401);
    auto err = protocol::DecodeErrorBody(r.body);
    ASSERT_TRUE(err) << r.body;
    // The prefix separates a failed signature check from other reasons for a 401.
    EXPECT_TRUE(err->Error.starts_with("enrollment signature: ")) << err->Error;
  }
}

TEST(DevGateway, ChecksTheDeviceSignatureAndTheTargetUser) {
  DevGateway gw;
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Device d = NewDevice();
  ASSERT_EQ(Enroll(gw, d).status, 200);
  Client c = NewClient(gw.URL());

  protocol::CertRequestMsg forged = Request(d);
  // Flipping one bit after signing leaves a key of the right length whose signature no longer
  // fits, so the answer is 401 and not a complaint about the form.
  forged.PublicKey[0] ^= 1;  // no longer the key that was signed
  auto bad = c.RequestCert(forged);
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<RequestError>(), nullptr);
  EXPECT_EQ(bad.error().As<RequestError>()->StatusCode, 401);

  // One principal, never a list or an option.
  for (const char* user : {"alice,root", "-oProxyCommand", "a b", "", "al/ice"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(RefusedStatus(c.RequestCert(Request(d, user))), 400);
  }
  EXPECT_EQ(RefusedStatus(c.RequestCert(Request(d, "deploy_bot.2"))), 202);
}

TEST(DevGateway, ApprovalAfterADelayAndExpiry) {
  DevGateway gw({"--approve-after", "0.8"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Device d = NewDevice();
  ASSERT_EQ(Enroll(gw, d).status, 200);
  Client c = NewClient(gw.URL());
  auto a = c.RequestCert(Request(d));
  auto b = c.RequestCert(Request(d));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(c.PollCert(a->RequestID)->Status, "pending");
  // Request b is expired while it is still pending. After the sleep of 1 s, longer than the 0.8 s
  // delay, a has been approved but b stays expired: the delay doesn't override a status that was
  // set.
  ASSERT_TRUE(gw.Expire(b->RequestID));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.PollCert(a->RequestID)->Status, "approved");
  EXPECT_EQ(c.PollCert(b->RequestID)->Status, "expired");

  // With manual approval no timer can change the request, so the status set next is the one the
  // poll must return.
  ASSERT_TRUE(gw.Configure("approve_after=manual"));
  auto m = c.RequestCert(Request(d));
  ASSERT_TRUE(m);
  ASSERT_TRUE(gw.SetStatus(m->RequestID, "escalated"));
  EXPECT_EQ(c.PollCert(m->RequestID)->Status, "escalated");
}

TEST(DevGateway, ClosesConnectionsWithoutAnswering) {
  DevGateway gw({"--fault", "close,path=/v1/health,times=1"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Client c = NewClient(gw.URL());
  auto h = c.Health();
  ASSERT_FALSE(h);
  ASSERT_NE(h.error().As<http::TransportError>(), nullptr) << h.error().Text();
  // The rule was used up by the first call, so the same client succeeds again after a dropped
  // connection.
  EXPECT_TRUE(c.Health());

  gw.Stop();
  auto down = c.Health();
  ASSERT_FALSE(down);
  // With the Gateway stopped the failure happens while connecting, whereas above the connection
  // was made and then closed.
  EXPECT_EQ(down.error().As<http::TransportError>()->kind, http::TransportError::Kind::kConnect);
}

TEST(DevGateway, KeysPersistInTheFilesGiven) {
  auto dir = TempDir::Create("zel-devgw-keys-");
  ASSERT_TRUE(dir);
  const std::string sign = dir->Path() + "/sign.pem", ca = dir->Path() + "/ca";
  std::string signer, ca_line;
  // The first run starts without key files and the second finds those left behind. The Gateway is
  // destroyed at the end of each pass, so the equal signer id and CA line can only come from the
  // files.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    DevGateway gw({"--sign-key-type", "p256", "--sign-key", sign, "--ca-key", ca});
    ASSERT_TRUE(gw.Running()) << gw.StartError();
    auto id = NewClient(gw.URL()).FetchGatewayIdentity();
    ASSERT_TRUE(id) << id.error().Text();
    auto pub = ReadFile(gw.CAPublicKeyFile());
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->starts_with("ssh-ed25519 "));
    if (run == 0) {
      signer = id->SignerID;
      ca_line = *pub;
    } else {
      EXPECT_EQ(id->SignerID, signer);
      EXPECT_EQ(*pub, ca_line);
    }
  }
}

TEST(DevGateway, AdminCommandLine) {
  // Manual mode keeps the request pending until the admin command decides it, so the listing below
  // doesn't depend on timing.
  DevGateway gw({"--manual"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  Device d = NewDevice();
  ASSERT_EQ(Enroll(gw, d).status, 200);
  Client c = NewClient(gw.URL());
  auto r = c.RequestCert(Request(d));
  ASSERT_TRUE(r);
  auto pending = zel::testing::RunProgram({ZEL_DEVGW_BINARY, "admin", gw.URL(), "pending"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  EXPECT_NE(pending.out.find(r->RequestID), std::string::npos);
  // The words after the request id are joined with spaces into one message, so "not" and "now"
  // reach the client as "not now".
  auto deny = zel::testing::RunProgram({ZEL_DEVGW_BINARY, "admin", gw.URL(), "deny", r->RequestID, "not", "now"});
  ASSERT_EQ(deny.exit_code, 0) << deny.err;
  auto p = c.PollCert(r->RequestID);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "denied");
  EXPECT_EQ(p->Message, "not now");
  // An id the Gateway doesn't know makes the command end with 1, so scripts can rely on the exit
  // code.
  auto unknown = zel::testing::RunProgram({ZEL_DEVGW_BINARY, "admin", gw.URL(), "approve", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
}

}  // namespace
}  // namespace zel::gateway
