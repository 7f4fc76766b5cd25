// The certificate endpoints against the development Gateway: signed answers,
// the answer check, refusals and real OpenSSH certificates.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "client/gateway/client.h"
#include "client/gateway/identity.h"
#include "json/writer.h"
#include "support/devgw.h"
#include "support/http_server.h"
#include "support/process.h"

namespace zel::gateway {
namespace {

using zel::testing::DevGateway;

// An enrolled device and what it takes to ask for certificates.
class CertTest : public ::testing::Test {
 protected:
  // Each test starts its own Gateway here because the flags differ. The device is then enrolled
  // with a plain HTTP request, so the client under test is used only for the certificate calls.
  void Start(std::vector<std::string> flags = {}) {
    gw_.emplace(flags);
    ASSERT_TRUE(gw_->Running()) << gw_->StartError();
    auto key = crypto::GenerateEd25519();
    ASSERT_TRUE(key);
    device_pub_ = key->public_key;
    device_priv_ = key->private_key;
    // The device ID is the hex SHA-256 of the raw public key, 64 characters long. Request() sends
    // the same value as DeviceKeyID.
    device_id_ = crypto::Sha256Hex(device_pub_);
    json::Object body{{"os_type", "linux"},
                      {"device_id", device_id_},
                      {"name", "test"},
                      {"hostname", "test"},
                      {"public_key", Base64Encode(device_pub_)},
                      {"key_type", "ed25519"},
                      {"key_source", "software"}};
    http::Request req;
    req.method = "POST";
    req.url = gw_->URL() + "/v1/devices/enroll";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = *json::Write(body);
    auto r = http::Do(req);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Text());
  }
  void TearDown() override {
    log::SetSink(nullptr);
    crypto::Wipe(device_priv_);
  }

  // A request for `user`, signed by the device; eph_pub receives the ephemeral key.
  protocol::CertRequestMsg Request(const std::string& user = "alice") {
    // Only the public half is kept, since the tests inspect certificates and never log in with
    // them. Each call replaces eph_pub_, so it matches the latest request alone.
    auto eph = crypto::GenerateEd25519();
    EXPECT_TRUE(eph);
    eph_pub_.assign(eph->public_key.begin(), eph->public_key.end());
    protocol::CertRequestMsg m;
    m.PublicKey = eph_pub_;
    m.TargetHost = "db1";
    m.TargetUser = user;
    m.DeviceKeyID = device_id_;
    // The signature covers the raw bytes of the ephemeral public key, tying that key to the
    // enrolled device. A test can therefore change DeviceKeyID afterwards without signing again.
    auto sig = crypto::Ed25519Sign(device_priv_, eph_pub_);
    EXPECT_TRUE(sig);
    m.Signature.assign(sig->begin(), sig->end());
    m.Timestamp = Time::Now();
    return m;
  }

  // A client that has fetched the Gateway's identity and checks answers with it. From then on an
  // unsigned certificate answer is an error, not just a silent pass.
  Client Verified() {
    Client c = NewClient(gw_->URL());
    auto id = c.FetchGatewayIdentity();
    EXPECT_TRUE(id) << id.error().Text();
    if (id) c.SetGatewayVerifier(id->Verifier);
    return c;
  }

  // Optional so that the Gateway is started by Start() with the test's flags, not when the fixture
  // is built.
  std::optional<DevGateway> gw_;
  std::array<std::uint8_t, 32> device_pub_{};
  std::array<std::uint8_t, 64> device_priv_{};
  std::string device_id_;
  Bytes eph_pub_;
};

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      // The lock lets Lines() copy the list while another thread may be logging.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it has to be removed before the object goes away.
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CertTest, SignedAnswersFromRequestToRealCertificate) {
  // The two listed statuses are used up by the polls, not by the request: the request answers
  // "pending" by itself, then the polls give pending, signing and finally approved.
  Start({"--statuses", "pending,signing"});
  Client c = Verified();
  auto first = c.RequestCert(Request("alice"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Status, "pending");
  ASSERT_FALSE(first->RequestID.empty());
  EXPECT_FALSE(first->GatewaySig.IsZero());

  std::vector<std::string> seen;
  std::optional<protocol::CertPollResponse> done;
  // Three polls are expected; the limit of five keeps a Gateway that never approves from hanging
  // the test.
  for (int i = 0; i < 5 && !done; ++i) {
    auto p = c.PollCert(first->RequestID);
    ASSERT_TRUE(p) << p.error().Text();
    seen.push_back(p->Status);
    if (p->Status == "approved") done = *p;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "signing", "approved"}));
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->Certificate.empty());

  // A real OpenSSH user certificate for the ephemeral key and the one principal.
  auto dir = TempDir::Create("zel-cert-test-");
  ASSERT_TRUE(dir);
  const std::string file = dir->Path() + "/id-cert.pub";
  // The answer carries the certificate as raw bytes, while ssh-keygen reads a public key line: the
  // type name, a space and the Base64 text.
  ASSERT_TRUE(WriteFile(file, "ssh-ed25519-cert-v01@openssh.com " + Base64Encode(done->Certificate) + "\n", 0644));
  auto shown = zel::testing::RunProgram({"/usr/bin/ssh-keygen", "-L", "-f", file});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("Type: ssh-ed25519-cert-v01@openssh.com user certificate"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Principals: \n                alice@db1\n"), std::string::npos) << shown.out;
  EXPECT_EQ(done->Host, "db1");
  const std::string cert(AsText(done->Certificate));
  // An OpenSSH certificate embeds the certified public key as plain bytes, so a substring search
  // is enough to show that it was issued for this request's key.
  EXPECT_NE(cert.find(std::string(AsText(eph_pub_))), std::string::npos);
}

TEST_F(CertTest, P256SignaturesAndManualDecisions) {
  // Only the Gateway's signing key is P-256 here; the device and ephemeral keys stay Ed25519. With
  // --manual a request remains pending until Approve or Deny is called.
  Start({"--sign-key-type", "p256", "--manual"});
  Client c = Verified();
  auto approved = c.RequestCert(Request());
  auto denied = c.RequestCert(Request());
  ASSERT_TRUE(approved && denied);
  auto waiting = c.PollCert(approved->RequestID);
  ASSERT_TRUE(waiting) << waiting.error().Text();
  EXPECT_EQ(waiting->Status, "pending");

  auto pending = gw_->PendingRequests();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  ASSERT_TRUE(gw_->Approve(approved->RequestID));
  // The spaces around the reason must come back unchanged, which shows that neither side trims it.
  ASSERT_TRUE(gw_->Deny(denied->RequestID, "  not today  "));

  auto a = c.PollCert(approved->RequestID);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, "approved");
  EXPECT_FALSE(a->Certificate.empty());
  auto d = c.PollCert(denied->RequestID);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Status, "denied");
  EXPECT_EQ(d->Message, "  not today  ");
  EXPECT_TRUE(d->Certificate.empty());
}

TEST_F(CertTest, RefusedRequestsAreRequestErrors) {
  Start();
  Client c = NewClient(gw_->URL());
  const std::string update = "this " + ClientName() + " (" + ClientVersion() +
                             ") is too old: your gateway requires version 0.6.0 or newer. Update: " ZEL_DOWNLOADS_URL;
  struct Case {
    const char* fault;  // empty: no fault
    bool unknown_device;
    int status;
    std::string message;
  };
  // A request is not accepted with status 200, even when the body says "approved". Where the body
  // holds no error text, the message falls back to the status, as in "status 502". A 426 is turned
  // into update advice built from the min_version it carries.
  const Case cases[] = {
      {"", true, 401, "device not registered"},
      {"status,status=200,times=1,body={\"request_id\":\"r1\",\"status\":\"approved\"}", false, 200, "status 200"},
      {"upgrade,min_version=0.6.0,times=1", false, 426, update},
      {"html,status=502,times=1", false, 502, "status 502"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    if (*k.fault != '\0') {
      ASSERT_TRUE(gw_->AddFault(k.fault));
    }
    protocol::CertRequestMsg m = Request();
    // This ID has the right length but was never enrolled, so the Gateway itself refuses it
    // without an injected fault.
    if (k.unknown_device) m.DeviceKeyID = std::string(64, 'a');
    auto r = c.RequestCert(m);
    ASSERT_FALSE(r);
    const auto* re = r.error().As<RequestError>();
    ASSERT_NE(re, nullptr) << r.error().Text();
    EXPECT_EQ(re->StatusCode, k.status);
    EXPECT_EQ(re->Message, k.message);
    EXPECT_EQ(r.error().Text(), "cert request rejected (" + http::ReasonPhrase(k.status) + "): " + k.message);
  }
}

TEST_F(CertTest, VerifierRejectsUnsignedAndBadlySignedAnswers) {
  Start();
  Client c = Verified();
  // Kept for the end of the signer mismatch message, which names the ID the client expected.
  const std::string key_id = c.FetchGatewayIdentity()->SignerID;

  ASSERT_TRUE(gw_->AddFault("sig-missing,path=/v1/cert/request,times=1"));
  auto unsigned_202 = c.RequestCert(Request());
  ASSERT_FALSE(unsigned_202);
  EXPECT_TRUE(unsigned_202.error().Text().starts_with(
      "cert request: gateway response missing required gateway_sig for request req_"))
      << unsigned_202.error().Text();

  // The answer for an unknown ID has neither a signature nor a request ID, hence the message
  // ending in a blank. A client without a verifier accepts the same answer, as the warning test
  // below shows.
  auto missing = c.PollCert("no-such-request");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "poll: gateway response missing required gateway_sig for request ");

  auto req = c.RequestCert(Request());
  ASSERT_TRUE(req) << req.error().Text();
  struct Case {
    const char* fault;
    std::string want;  // a prefix
  };
  // The cases fail at different stages: a cut-off body while reading, a body that is not the
  // expected JSON while decoding, and a well-formed answer at the signature. A foreign signer ID
  // has its own error, apart from a signature that does not verify.
  const Case cases[] = {
      {"sig-tampered", "poll: signature verification failed"},
      {"sig-wrong-key", "poll: signature verification failed"},
      {"sig-wrong-signer", "poll: signer_id mismatch: got "},
      {"empty", "decode poll response: "},
      {"html", "decode poll response: "},
      {"nonjson", "decode poll response: "},
      {"truncate", "read response: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    // The path and times=1 confine the fault to the next poll, so the cases do not affect each
    // other.
    ASSERT_TRUE(gw_->AddFault(std::string(k.fault) + ",path=/v1/cert/poll,times=1"));
    auto p = c.PollCert(req->RequestID);  // approved at once: a certificate is in the answer
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Text().starts_with(k.want)) << p.error().Text();
  }
  // Repeats one case because the table compares only the start of the message, and the expected ID
  // stands at its end.
  ASSERT_TRUE(gw_->AddFault("sig-wrong-signer,path=/v1/cert/poll,times=1"));
  auto wrong = c.PollCert(req->RequestID);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().ends_with(", want " + key_id)) << wrong.error().Text();

  // The same request is still approved after all the refused answers, so a failed check does not
  // spoil it for a later poll.
  auto fine = c.PollCert(req->RequestID);
  ASSERT_TRUE(fine) << fine.error().Text();
  EXPECT_EQ(fine->Status, "approved");

  for (const char* fault : {"nonjson", "truncate"}) {
    SCOPED_TRACE(fault);
    // Status 202 takes these answers past the status check, so the error comes from reading or
    // decoding the body.
    ASSERT_TRUE(gw_->AddFault(std::string(fault) + ",status=202,path=/v1/cert/request,times=1"));
    auto r = c.RequestCert(Request());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(std::string(fault) == "nonjson" ? "decode response: " : "read response: "))
        << r.error().Text();
  }
}

TEST_F(CertTest, SignedAnswerAboutAnotherRequestIsRefused) {
  Start();
  Client gateway = Verified();
  auto approved = gateway.RequestCert(Request());
  // Both requests are approved and signed by the same Gateway key, so a valid signature alone
  // cannot tell their answers apart.
  auto other = gateway.RequestCert(Request());
  ASSERT_TRUE(approved && other);
  // A replaying middleman answers every poll with the signed approval of the first request.
  http::Request fetch;
  fetch.url = gw_->URL() + "/v1/cert/poll/" + approved->RequestID;
  // Fetched without the client to keep the exact signed body; the server below sends it back
  // unchanged, and its signature still verifies.
  auto recorded = http::Do(fetch);
  ASSERT_TRUE(recorded && recorded->status == 200);
  ASSERT_NE(recorded->body.find("\"approved\""), std::string::npos) << recorded->body;
  zel::testing::LocalServer replay;
  // The handler refers to recorded, which is declared before the server and so outlives it.
  replay.server().Get(R"(/v1/cert/poll/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(recorded->body, "application/json");
  });
  replay.Start();

  Client c = NewClient(replay.URL());
  // The identity comes from the real Gateway, since the replaying server serves nothing but polls.
  auto id = NewClient(gw_->URL()).FetchGatewayIdentity();
  ASSERT_TRUE(id);
  c.SetGatewayVerifier(id->Verifier);
  auto p = c.PollCert(other->RequestID);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "poll: answer is about request " + approved->RequestID + ", not " + other->RequestID);
  // The same bytes pass when the first request is polled, which shows that the refusal above was
  // due to the request ID alone.
  EXPECT_TRUE(c.PollCert(approved->RequestID));
}

TEST_F(CertTest, WithoutVerifierSignedAnswersWarnOncePerClient) {
  Start();
  LogCapture log;
  Client c = NewClient(gw_->URL());
  auto req = c.RequestCert(Request());  // signed answer 1
  ASSERT_TRUE(req) << req.error().Text();
  ASSERT_TRUE(c.PollCert(req->RequestID));  // 2
  ASSERT_TRUE(c.PollCert(req->RequestID));  // 3
  auto lines = log.Lines();
  // Three signed answers leave one line, so the client remembers that it has warned.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " [ZEL] WARNING — gateway response is signed but no verifier configured. Run client.FetchGatewayIdentity() "
      "+ client.SetGatewayVerifier() on startup.\n"))
      << lines[0];

  // Unsigned answers, and answers that are no request at all, pass silently.
  ASSERT_TRUE(gw_->AddFault("sig-missing"));
  // A new client is needed because the first has already warned and would be silent anyway. The
  // fault has no times limit, so it also covers the polls that follow.
  Client quiet = NewClient(gw_->URL());
  auto r2 = quiet.RequestCert(Request());
  ASSERT_TRUE(r2) << r2.error().Text();
  ASSERT_TRUE(quiet.PollCert(r2->RequestID));
  auto unknown = quiet.PollCert("no-such-request");  // a 404 with {"error":...}
  ASSERT_TRUE(unknown) << unknown.error().Text();
  EXPECT_EQ(unknown->Status, "");
  EXPECT_EQ(log.Lines().size(), 1u);

  // Any status but 426 is read like 200.
  ASSERT_TRUE(
      gw_->AddFault("status,status=403,path=/v1/cert/"
                    "poll,times=1,body={\"request_id\":\"r9\",\"status\":\"denied\",\"message\":\"no\"}"));
  // For a poll the outcome is read from the body, so a 403 with a readable "denied" is a normal
  // result. RequestCert, in contrast, turns a refusing status into a RequestError.
  auto forbidden = quiet.PollCert("r9");
  ASSERT_TRUE(forbidden) << forbidden.error().Text();
  EXPECT_EQ(forbidden->Status, "denied");
  EXPECT_EQ(forbidden->Message, "no");
}

}  // namespace
}  // namespace zel::gateway
