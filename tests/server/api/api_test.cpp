// The client contract, handler by handler, on a real SQLite file and real
// keys (no network: the HTTP server has its own tests, and the end-to-end
// tests put both together with the real client).

#include "server/api/api.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/cancel.h"
#include "protocol/canonical.h"
#include "protocol/messages.h"
#include "protocol/signature.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::api {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

// Requests are handed to the Api as values, with no socket between. A test that needs other
// settings replaces svc_ and must then call Make again, because the Api at hand was built with the
// old service. Two clocks are moved by hand: now_ is the wall time behind signatures and expiry,
// steady_ drives the rate limits and the age of kept answers.
class ApiTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    // Starts at the real time and then stands still until a test moves it, which is why expiry
    // times can be compared exactly.
    now_ = Time::Now().ToUTC();
    svc_ = std::make_unique<approval::Service>(*store_, issuer_, approval::Settings{}, Clock());
    // A new signing key for each test, so expected bodies are put together from key_ and cannot
    // hold a fixed signer id.
    auto k = keys::AnswerSigner::Generate("ed25519");
    ASSERT_TRUE(k);
    key_.emplace(std::move(*k));
    Make(OptionsFrom(config::Defaults()));
    // Devices belong to alice; t, ann and ben approve.
    for (auto [name, approves] :
         {std::pair{"alice", false}, std::pair{"t", true}, std::pair{"ann", true}, std::pair{"ben", true}}) {
      // Written straight into the store: these approvers get no password, since no test here signs
      // in as one.
      store::Approver a;
      a.name = name;
      a.approves = approves;
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
  }

  // Decisions here go to the service directly, which tells the API
  // nothing: each poll reads the request unless a test sets a bound.
  void Make(Options o) {
    // This overwrites whatever the caller's options say. A test that wants a bound sets
    // pending_answer_for_ before it calls Make; setting it later changes nothing in the Api
    // already built.
    o.pending_answer_for = pending_answer_for_;
    // The lambda reads steady_ at each call, so moving it takes effect on an Api that is already
    // built.
    api_ = std::make_unique<Api>(*svc_, *key_, std::move(o), Clock(), [this] { return steady_; });
  }

  http::Response Call(std::string method, std::string path, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}}) {
    // A test that passes its own headers replaces the default list entirely, client version
    // included. The peer address is read at the time of the call, so changing peer_ makes the next
    // call come from elsewhere.
    http::Request req{std::move(method), std::move(path), std::move(headers), std::move(body), peer_, {}};
    return api_->Handle(req);
  }

  // The unsigned form: it has neither signed_at nor signature. SignedEnrollBody starts from this
  // same text, so the two differ just in the members added there.
  std::string EnrollBody(const DeviceKey& k) {
    return R"({"os_type":"linux","device_id":")" + k.id() + R"(","name":"laptop","hostname":"laptop",)" +
           R"("os_version":"Linux","public_key":")" + Base64Encode(k.pair.public_key) +
           R"(","key_type":"ed25519","key_source":"software","fallback_reason":"platform"})";
  }

  // The body a current client sends for `k`, signed by `signer`, with
  // `extra` members (signed too) before the signature.
  std::string SignedEnrollBody(const DeviceKey& k, const DeviceKey& signer, const std::string& extra = "") {
    auto body = json::Parse(EnrollBody(k));
    EXPECT_TRUE(body);
    if (!extra.empty()) {
      auto more = json::Parse(extra);
      EXPECT_TRUE(more && more->IsObject());
      for (auto& [name, value] : more->AsObject()) body->AsObject()[name] = value;
    }
    // Going through Unix seconds drops any fraction of a second that now_ carries.
    body->AsObject()["signed_at"] = json::Value(FormatRFC3339(Time::FromUnix(now_.Unix())));
    // The signature covers the canonical form of the body as it stands here, without a signature
    // member. Whatever is to be covered has to be added above this line.
    auto text = protocol::CanonicalJSON(*body);
    EXPECT_TRUE(text);
    body->AsObject()["signature"] = json::Value(
        Base64Encode(signer.Sign(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))));
    // Encoded a second time, because the text above was made before the signature was added.
    return *protocol::CanonicalJSON(*body);
  }

  // Enrolls through the API and approves the device.
  void Approved(const DeviceKey& k) {
    // Enrolls unsigned, which works as long as the service does not require proof. A test with
    // require_proof set has to enroll with SignedEnrollBody instead.
    auto r = Call("POST", "/v1/devices/enroll", EnrollBody(k));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(svc_->ApproveDevice(k.id(), audit::Actor::Admin("ops"), "alice"));
  }

  std::string RequestBody(const DeviceKey& k, const std::string& user = "alice") {
    // Each call draws a new key pair, so two calls with the same arguments make two separate
    // requests. To replay a request, a test keeps the returned string and sends it twice.
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = user;
    m.DeviceKeyID = k.id();
    // The device's lasting key signs the raw bytes of the fresh public key.
    auto sig = crypto::Ed25519Sign(k.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_.Local();
    return *protocol::EncodeCertRequest(m);
  }

  // The answer checked the way the client checks it: identity, then the signature.
  protocol::CertPollResponse Verified(const http::Response& r) {
    // The key is fetched through the API and not taken from key_, so each use also checks that the
    // published identity matches the key that signs the answers.
    auto ident = json::Parse(Call("GET", "/v1/gateway/identity").body);
    EXPECT_TRUE(ident);
    auto pub = Base64Decode(ident->Find("public_key")->AsString());
    auto v = protocol::NewVerifier(ident->Find("key_type")->AsString(), *pub);
    EXPECT_TRUE(v);
    // The verifier works out the id from the public key by itself; the published signer_id has to
    // agree with it.
    EXPECT_EQ(v->KeyID(), ident->Find("signer_id")->AsString());
    // Checked on the raw text before decoding. Encoding a decoded message again could change the
    // bytes and so hide what was really signed.
    auto ok = protocol::VerifyRaw(&*v, r.body);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text()) << r.body;
    auto p = protocol::DecodeCertPollResponse(r.body);
    EXPECT_TRUE(p) << r.body;
    // After a decoding failure the caller gets an empty message, so the test goes on to its own
    // expectations with the failure already recorded.
    return p ? *p : protocol::CertPollResponse{};
  }

  zel::testing::FakeIssuer issuer_;
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::milliseconds pending_answer_for_{0};
  std::string peer_ = "10.1.2.3";
  std::unique_ptr<approval::Service> svc_;
  std::optional<keys::AnswerSigner> key_;
  // Declared last and so destroyed first, ahead of the service and the signing key it was built
  // with. Keep it below them.
  std::unique_ptr<Api> api_;
};

TEST_F(ApiTest, EnrollmentAnswersWithACodeUntilApproved) {
  DeviceKey k;
  auto r = Call("POST", "/v1/devices/enroll", EnrollBody(k));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::Parse(r.body);
  EXPECT_FALSE(v->Find("approved")->AsBool());
  const std::string code = v->Find("verification_code")->AsString();
  EXPECT_EQ(code.size(), 9u);
  auto expires = ParseRFC3339(v->Find("expires_at")->AsString());
  ASSERT_TRUE(expires);
  // The difference has to be exactly 600 seconds, so expires_at must keep whatever fraction of a
  // second now_ has.
  EXPECT_EQ(expires->Sub(now_), std::chrono::seconds(600));
  EXPECT_EQ(r.log_note, k.id().substr(0, 12));

  // The device is approved by its code here and by its id in Approved; ApproveDevice takes either.
  ASSERT_TRUE(svc_->ApproveDevice(code, audit::Actor::Admin("ops"), "alice"));
  auto again = json::Parse(Call("POST", "/v1/devices/enroll", EnrollBody(k)).body);
  EXPECT_TRUE(again->Find("approved")->AsBool());
  // The member is absent, not empty, once there is nothing left to verify.
  EXPECT_EQ(again->Find("verification_code"), nullptr);

  ASSERT_TRUE(svc_->RevokeDevice(k.id(), audit::Actor::Admin("t")));
  // The same body that was answered with 200 before: enrolling again does not bring a revoked
  // device back.
  auto revoked = Call("POST", "/v1/devices/enroll", EnrollBody(k));
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(revoked.body, R"({"error":"device revoked"})");
}

// The link is the pages' address and the token the service drew; it is
// given while the device waits, and only where the pages have an address.
TEST_F(ApiTest, APendingDevicesAnswerLinksToItsSignInPage) {
  approval::Settings s;
  // Signing in on a page is a setting of the service, the address of the pages one of the Api. The
  // link needs both, and the first enrollment below has just the setting.
  s.sign_in = std::string(config::kSignInWait);
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
  Make(OptionsFrom(config::Defaults()));
  DeviceKey k;
  auto r = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, k));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(r.body)->Find("signin_url"), nullptr);

  api_->SetPagesURL("https://zel.example.com");
  // The device is already waiting, and enrolling again gives it the link that the first answer had
  // to leave out.
  r = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, k));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = json::Parse(r.body)->Find("signin_url")->AsString();
  const std::string prefix = "https://zel.example.com/ui/enroll/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // What follows the prefix is the bare token. Looking it up has to lead back to this device, not
  // merely to some waiting one.
  auto d = svc_->SigninDevice(url.substr(prefix.size()));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->id, k.id());
  // The log line never carries it.
  EXPECT_EQ(url.find(r.log_note), std::string::npos);

  ASSERT_TRUE(svc_->ApproveDevice(k.id(), audit::Actor::Admin("ops"), "alice"));
  r = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, k));
  EXPECT_EQ(json::Parse(r.body)->Find("signin_url"), nullptr) << r.body;
}

TEST_F(ApiTest, EnrollmentIsCheckedForProofOfTheDeviceKey) {
  DeviceKey k, stranger;
  // client_note is a member the server need not know. It is signed too, so the check has to run
  // over the body as received; rebuilding the text from known fields would refuse newer clients.
  auto first = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, k, R"({"client_note":"new"})"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(json::Parse(first.body)->Find("verification_code"), nullptr);

  // Unsigned again: still pending, and no code for whoever asked.
  auto plain = Call("POST", "/v1/devices/enroll", EnrollBody(k));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, R"({"approved":false,"device_id":")" + k.id() +
                            R"(","message":"this device is waiting for approval; its verification code was shown )"
                            R"(when it enrolled. Enrolling again with a current zel renews the code"})");

  // The body names k's id and public key but carries the stranger's signature. A bad signature is
  // an error of its own and is not treated like a missing one.
  auto forged = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, stranger));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, R"({"error":"enrollment signature: does not verify with the device key"})");

  // After the unsigned and the forged attempt the real device can still renew its code.
  auto renewed = Call("POST", "/v1/devices/enroll", SignedEnrollBody(k, k));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(json::Parse(renewed.body)->Find("verification_code"), nullptr);

  approval::Settings strict;
  strict.require_proof = true;
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, strict, Clock());
  Make(OptionsFrom(config::Defaults()));
  // k is already on file from the steps above, so the strict service is tried with a key it has
  // never seen.
  DeviceKey fresh;
  auto unsigned_new = Call("POST", "/v1/devices/enroll", EnrollBody(fresh));
  EXPECT_EQ(unsigned_new.status, 401);
  EXPECT_EQ(unsigned_new.body, R"({"error":"enrollment must be signed by the device key; update zel"})");
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", SignedEnrollBody(fresh, fresh)).status, 200);
}

TEST_F(ApiTest, MalformedEnrollmentsAreRefusedInTheirOwnWords) {
  // The error text is compared whole. In "not base64" the first illegal character is the space, at
  // index 3 counted from zero, which is the 3 in the expected message.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"", "body must be a JSON object"},
      {"[]", "body must be a JSON object"},
      {"null", "body must be a JSON object"},
      {"7", "body must be a JSON object"},
      {R"({"device_id":5})", R"(invalid enrollment: json: cannot decode number into field "device_id" of type string)"},
      {R"({"public_key":"not base64"})", "invalid enrollment: illegal base64 data at input byte 3"},
      {R"({"public_key":[]})",
       R"(invalid enrollment: json: cannot decode array into field "public_key" of type []byte)"},
      // The first bad field in the order the fields are read.
      {R"({"os_type":1,"os_version":2,"fallback_reason":3,"device_id":4})",
       R"(invalid enrollment: json: cannot decode number into field "device_id" of type string)"},
      {R"({"os_type":1,"name":2,"key_source":3})",
       R"(invalid enrollment: json: cannot decode number into field "key_source" of type string)"},
  };
  // Nine bodies come from one address while steady_ stands still, and malformed ones count against
  // the enrollment limit too, so the default limit has to let nine through at once. In the last
  // two cases device_id and key_source are named although they stand last in their bodies: the
  // order of reading decides, not the order of writing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/v1/devices/enroll", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::Parse(r.body)->Find("error")->AsString(), c.error);
  }
}

TEST_F(ApiTest, CertificateRequestsArePendingThenApprovedWithSignedAnswers) {
  DeviceKey k;
  Approved(k);
  auto created = Call("POST", "/v1/cert/request", RequestBody(k));
  ASSERT_EQ(created.status, 202) << created.body;
  auto first = Verified(created);
  EXPECT_EQ(first.Status, "pending");
  EXPECT_TRUE(first.RequestID.starts_with("req_"));
  EXPECT_TRUE(first.Certificate.empty());

  const std::string poll = "/v1/cert/poll/" + first.RequestID;
  auto p1 = Call("GET", poll);
  EXPECT_EQ(p1.status, 200);
  EXPECT_EQ(Verified(p1).Status, "pending");
  // An unchanged request is answered from the cache: byte for byte the same.
  now_ = now_.Add(std::chrono::seconds(3));
  // The bound is zero here, so the request itself is read again; what is kept is the signed
  // answer. The wall clock has moved three seconds and must not show in it.
  EXPECT_EQ(Call("GET", poll).body, p1.body);

  ASSERT_TRUE(svc_->Approve(first.RequestID, "t", audit::Actor::Admin("t")));
  auto p2 = Call("GET", poll);
  auto approved = Verified(p2);
  EXPECT_EQ(approved.Status, "approved");
  // The fake issuer's marker is derived from the serial it was asked to sign, so this ties the
  // certificate in the answer to the one issuance that took place.
  EXPECT_EQ(approved.Certificate, zel::testing::FakeIssuer::Marker(issuer_.specs.at(0).serial));
  EXPECT_FALSE(approved.ExpiresAt.IsZero());

  auto missing = Call("GET", "/v1/cert/poll/req_unknown");
  EXPECT_EQ(missing.status, 404);
  // The whole body is compared, which shows that this error comes without a signature; Verified
  // would fail on it.
  EXPECT_EQ(missing.body, R"({"error":"request not found"})");
}

// A decided answer is served without the database; a pending one is
// served again for at most the bound, so a decision made elsewhere shows
// by then.
TEST_F(ApiTest, PollsAreAnsweredFromKeptAnswersWithinTheirBound) {
  // Has to come before Make, which copies the bound into the options.
  pending_answer_for_ = std::chrono::milliseconds(500);
  Make(OptionsFrom(config::Defaults()));
  DeviceKey k;
  Approved(k);
  auto created = Call("POST", "/v1/cert/request", RequestBody(k));
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = Verified(created).RequestID;
  const std::string poll = "/v1/cert/poll/" + id;

  // Nobody has polled yet. The pending answer kept from here on is the one given to the request
  // itself, at steady time zero.
  ASSERT_TRUE(svc_->Approve(id, "t", audit::Actor::Admin("t")));
  steady_ += std::chrono::milliseconds(499);
  EXPECT_EQ(Verified(Call("GET", poll)).Status, "pending");
  // This brings the age to exactly 500 ms, and the request is read again. A kept pending answer is
  // therefore served while it is younger than the bound, and no longer at the bound itself.
  steady_ += std::chrono::milliseconds(1);
  auto approved = Call("GET", poll);
  EXPECT_EQ(Verified(approved).Status, "approved");

  // The decided answer is not read again: the row, set back behind its
  // back, does not show.
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
    r->status = store::RequestStatus::kPending;
    return tx.UpdateRequest(*r);
  }));
  // A whole day is far beyond the 500 ms bound, yet the answer stays: the bound applies to pending
  // answers and not to decided ones.
  steady_ += std::chrono::hours(24);
  EXPECT_EQ(Call("GET", poll).body, approved.body);
  // Forgotten (changed through this process), it is read again.
  api_->Forget(id);
  // Checks just that the old answer is gone. The row was put back by hand with its status alone,
  // so nothing more is asked of the new answer.
  EXPECT_NE(Verified(Call("GET", poll)).Status, "approved");
}

// Following the store, an answer kept for as long as the bound allows is
// forgotten the moment its request changes, however it was changed: an
// approval recorded (more needed), the decision, an approval voided.
TEST_F(ApiTest, AFollowingApiForgetsAKeptAnswerTheMomentItsRequestChanges) {
  approval::Settings s;
  config::Rule two;
  two.name = "two";
  two.hosts = {"*"};
  two.approvals = 2;
  s.rules = {two};
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
  // steady_ does not move until the last lines of this test, so each change of status before that
  // has to come from the kept answer being forgotten and not from its age.
  pending_answer_for_ = std::chrono::seconds(60);
  Make(OptionsFrom(config::Defaults()));
  // Belongs to the Api just built: a later call to Make would give one that does not follow the
  // store.
  api_->FollowChanges(*store_);
  DeviceKey k;
  Approved(k);
  auto ask = [&] {
    auto created = Call("POST", "/v1/cert/request", RequestBody(k));
    EXPECT_EQ(created.status, 202) << created.body;
    return Verified(created).RequestID;
  };
  auto status = [&](const std::string& id) { return Verified(Call("GET", "/v1/cert/poll/" + id)).Status; };

  const std::string id = ask();
  EXPECT_EQ(status(id), "pending");
  ASSERT_TRUE(svc_->Approve(id, "ann", audit::Actor::Admin("ann")));
  // One approval of the two needed is reported as "signing", which is how a client can tell it
  // from an untouched request.
  EXPECT_EQ(status(id), "signing");
  ASSERT_TRUE(svc_->VoidApprovalsOf("ann", audit::Actor::Admin("ops")));
  EXPECT_EQ(status(id), "pending");
  // Ann has to approve again because her first approval was voided. With ben's that makes two, and
  // the request is decided.
  ASSERT_TRUE(svc_->Approve(id, "ann", audit::Actor::Admin("ann")));
  ASSERT_TRUE(svc_->Approve(id, "ben", audit::Actor::Admin("ben")));
  EXPECT_EQ(status(id), "approved");

  // Another handle on the same file is another process's: unheard, its
  // change waits for the bound.
  const std::string other = ask();
  EXPECT_EQ(status(other), "pending");
  auto elsewhere = Open();
  // Changes the same row in the same file, but through its own handle, so the store that the Api
  // follows has nothing to report.
  ASSERT_TRUE(elsewhere->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto r, tx.GetRequest(other));
    r->status = store::RequestStatus::kDenied;
    return tx.UpdateRequest(*r);
  }));
  EXPECT_EQ(status(other), "pending");
  // Exactly the bound of 60 seconds after the answer was kept, which is when it is read again.
  steady_ += std::chrono::seconds(60);
  EXPECT_EQ(status(other), "denied");
}

// A login the rule does not grant is refused before anyone is asked; the
// owner's own name and the listed ones are granted.
TEST_F(ApiTest, ALoginNotGrantedIsForbiddenAtOnce) {
  approval::Settings s;
  config::Rule prod;
  prod.name = "prod";
  prod.hosts = {"db*"};
  // {owner} stands for the owner of the device, here alice, as the list of granted logins in the
  // refusal below shows.
  prod.logins = {"{owner}", "deploy"};
  s.rules = {prod};
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
  Make(OptionsFrom(config::Defaults()));
  DeviceKey k;
  Approved(k);
  auto refused = Call("POST", "/v1/cert/request", RequestBody(k, "root"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"j({"error":"login root is not granted to alice on db1 (rule prod grants: alice, deploy)"})j");
  for (const char* user : {"alice", "deploy"}) {
    auto ok = Call("POST", "/v1/cert/request", RequestBody(k, user));
    EXPECT_EQ(ok.status, 202) << user << ": " << ok.body;
  }
  // The two granted logins left a request each; the refused one left none that an approver could
  // come across.
  EXPECT_EQ(svc_->Requests(false)->size(), 2u);
}

// A Gateway that binds names the host in the signed answer and refuses
// hosts it does not know with 403 before anyone is asked; one that does not
// bind names none, and its certificates name the bare login.
TEST_F(ApiTest, TheAnswerNamesTheHostOnlyWhenCertificatesAreBoundToIt) {
  // Both passes share one store and one issuer. The second adds the same server again and enrolls
  // a new device key, and the issuer's list goes on growing.
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind);
    approval::Settings s;
    s.hosts.bind = bind;
    svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
    Make(OptionsFrom(config::Defaults()));
    // Added in capitals with a trailing dot, while the requests say db1. The match, and the plain
    // "db1" in the answer, show that names are brought to one form.
    ASSERT_TRUE(svc_->AddServer({"DB1.", {22}}, audit::Actor::Admin("t")));
    DeviceKey k;
    Approved(k);
    auto created = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
    ASSERT_TRUE(svc_->Approve(created.RequestID, "t", audit::Actor::Admin("t")));
    auto approved = Verified(Call("GET", "/v1/cert/poll/" + created.RequestID));
    EXPECT_EQ(approved.Status, "approved");
    EXPECT_EQ(approved.Host, bind ? "db1" : "");
    // The last entry and not the first, since in the second pass the first still belongs to the
    // bound certificate. Bound, the principal is "alice@db1"; unbound, it is "alice".
    EXPECT_EQ(issuer_.specs.back().principals, std::vector<std::string>{bind ? "alice@db1" : "alice"});

    // Made anew, since sending the earlier body again would be refused as a replay before it could
    // show anything about the host.
    auto body = json::Parse(RequestBody(k));
    body->AsObject()["target_host"] = "db9";
    auto unlisted = Call("POST", "/v1/cert/request", *json::Write(*body));
    EXPECT_EQ(unlisted.status, bind ? 403 : 202) << unlisted.body;
    if (bind) {
      EXPECT_EQ(
          unlisted.body,
          R"({"error":"host db9 is not a server of this Gateway; an admin adds it with zel-gateway server add db9"})");
    }
  }
}

TEST_F(ApiTest, DeniedAndExpiredAnswersSayWhy) {
  DeviceKey k;
  Approved(k);
  // Both requests are made at the same moment. One is decided by hand, and the other is left alone
  // for time to decide.
  auto denied = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
  auto expired = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
  ASSERT_TRUE(svc_->Deny(denied.RequestID, "change freeze", "t", audit::Actor::Admin("t")));
  auto d = Verified(Call("GET", "/v1/cert/poll/" + denied.RequestID));
  EXPECT_EQ(d.Status, "denied");
  EXPECT_EQ(d.Message, "change freeze");
  // Nobody acts on the second request. Six minutes on the wall clock are past its wait, and the
  // poll reports that.
  now_ = now_.Add(std::chrono::minutes(6));
  auto e = Verified(Call("GET", "/v1/cert/poll/" + expired.RequestID));
  EXPECT_EQ(e.Status, "expired");
}

// A withdrawal of request `id` as device `k` would send it, signed by
// `signer` at `at`.
std::string CancelBody(const DeviceKey& k, const DeviceKey& signer, const std::string& id, const Time& at) {
  // The device id always comes from `k` and the signature from `signer`. Passing two different
  // keys gives a message that names one device and is signed by another.
  protocol::CertCancel c;
  c.RequestID = id;
  c.DeviceKeyID = k.id();
  // The protocol code builds the text and hands it to the callback, so it never holds the device's
  // private key.
  EXPECT_TRUE(protocol::SignCertCancel(
      c, at, [&](std::span<const std::uint8_t> text) -> Result<Bytes> { return signer.Sign(text); }));
  return *protocol::EncodeCertCancel(c);
}

TEST_F(ApiTest, OnlyTheRequestingDeviceWithdrawsAnUndecidedRequest) {
  DeviceKey k, other;
  Approved(k);
  Approved(other);
  const std::string id = Verified(Call("POST", "/v1/cert/request", RequestBody(k))).RequestID;
  const std::string path = "/v1/cert/cancel/" + id;

  // Strangers and other devices are told the same, and change nothing.
  struct Refused {
    const char* name;
    std::string path, body;
    int status;
  };
  // 401 is for the wrong key, 400 for a message that does not fit, and 404 for an unknown request.
  // The "req_other" row gets 400 and not 404, so a path that disagrees with the signed id is
  // noticed before the request is looked up.
  const Refused refused[] = {
      {"another device's own signature", path, CancelBody(other, other, id, now_), 401},
      {"signed by another device", path, CancelBody(k, other, id, now_), 401},
      {"signed before the request existed", path, CancelBody(k, k, id, now_.Add(-std::chrono::minutes(10))), 400},
      {"signed in the future", path, CancelBody(k, k, id, now_.Add(std::chrono::minutes(10))), 400},
      {"another request in the path", "/v1/cert/cancel/req_other", CancelBody(k, k, id, now_), 400},
      {"no such request", "/v1/cert/cancel/req_none", CancelBody(k, k, "req_none", now_), 404},
      {"not a withdrawal", path, R"({"type":"cert_request","request_id":")" + id + R"("})", 400},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("POST", c.path, c.body).status, c.status);
  }
  // Read after the whole table, so one look covers all the refused attempts.
  EXPECT_EQ(Verified(Call("GET", "/v1/cert/poll/" + id)).Status, "pending");

  // Sent later in the wait, the withdrawal made when the request came in.
  const std::string body = CancelBody(k, k, id, now_);
  // Two minutes keep the request within its wait; in the test of expired answers six minutes are
  // too long.
  now_ = now_.Add(std::chrono::minutes(2));
  auto ok = Call("POST", path, body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto answer = Verified(ok);
  EXPECT_EQ(answer.RequestID, id);
  EXPECT_EQ(answer.Status, "withdrawn");
  EXPECT_EQ(answer.Message, "withdrawn by its requester");
  EXPECT_EQ(ok.log_note, k.id().substr(0, 12));
  EXPECT_EQ(Verified(Call("GET", "/v1/cert/poll/" + id)).Status, "withdrawn");

  // Final: nobody decides it, and it is not withdrawn twice.
  auto late = svc_->Approve(id, "t", audit::Actor::Admin("t"));
  ASSERT_FALSE(late);
  // The error matches both kinds: callers that ask just whether the request is decided need not
  // know about withdrawals, and others can tell them apart.
  EXPECT_TRUE(late.error().Is(approval::ErrDecided));
  EXPECT_TRUE(late.error().Is(approval::ErrWithdrawn));
  EXPECT_EQ(late.error().Text(), "request " + id + " is already withdrawn");
  // Has to stand before the second request below, whose approval does issue a certificate.
  EXPECT_TRUE(issuer_.specs.empty());
  // The very body that succeeded before. Its signature is still good, so the state of the request
  // is what refuses it.
  EXPECT_EQ(Call("POST", path, body).status, 409);

  // A decided request stays as decided.
  const std::string approved = Verified(Call("POST", "/v1/cert/request", RequestBody(k))).RequestID;
  ASSERT_TRUE(svc_->Approve(approved, "t", audit::Actor::Admin("t")));
  // Signed by the right device at the present time, so nothing but the approval stands in its way.
  auto after = Call("POST", "/v1/cert/cancel/" + approved, CancelBody(k, k, approved, now_));
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(Verified(Call("GET", "/v1/cert/poll/" + approved)).Status, "approved");

  // A zero start time asks for the trail from its beginning. The limit of 100 leaves ample room
  // for the few events made here, so the count below is not cut short.
  auto trail = svc_->Audit(Time(), 100);
  ASSERT_TRUE(trail);
  int withdrawals = 0;
  for (const store::AuditEvent& e : *trail) {
    if (e.action != audit::kRequestWithdrawn) continue;
    ++withdrawals;
    EXPECT_EQ(e.subject, id);
    // The audit trail names the device by 16 characters of its id, where the log note above has
    // 12.
    EXPECT_EQ(e.actor, "device:" + k.id().substr(0, 16));
  }
  // One entry for the one that succeeded: neither the refused attempts nor the two answered with
  // 409 are recorded as withdrawals.
  EXPECT_EQ(withdrawals, 1);
}

TEST_F(ApiTest, PollsSaySigningWhileApprovalsRemainAndARuleMayWantAReason) {
  approval::Settings s;
  config::Rule two;
  // No hosts are listed, and the rule still applies to db1, as the refusal below shows by naming
  // it.
  two.name = "two";
  two.approvals = 2;
  two.require_reason = true;
  s.rules = {two};
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
  Make(OptionsFrom(config::Defaults()));
  DeviceKey k;
  Approved(k);
  auto refused = Call("POST", "/v1/cert/request", RequestBody(k));
  EXPECT_EQ(refused.status, 400);
  // Looks for a part of the text, so what stands around the sentence may change without breaking
  // this test.
  EXPECT_NE(refused.body.find("a reason is required to connect as alice to db1 (rule two)"), std::string::npos)
      << refused.body;

  auto body = json::Parse(RequestBody(k));
  body->AsObject()["reason"] = "ticket 7";
  auto created = Verified(Call("POST", "/v1/cert/request", *json::Write(*body)));
  EXPECT_EQ(created.Status, "pending");
  const std::string poll = "/v1/cert/poll/" + created.RequestID;
  // Both approvals have the same actor, t, but different approver names. It is the names, ann and
  // ben, that make them two.
  ASSERT_TRUE(svc_->Approve(created.RequestID, "ann", audit::Actor::Admin("t")));
  EXPECT_EQ(Verified(Call("GET", poll)).Status, "signing");
  ASSERT_TRUE(svc_->Approve(created.RequestID, "ben", audit::Actor::Admin("t")));
  EXPECT_EQ(Verified(Call("GET", poll)).Status, "approved");
}

TEST_F(ApiTest, RefusalsCarryTheStatusAndTextTheClientUnderstands) {
  DeviceKey k, stranger, pending;
  Approved(k);
  ASSERT_EQ(Call("POST", "/v1/devices/enroll", EnrollBody(pending)).status, 200);
  // Kept as a string because the "replayed" case has to send exactly this request a second time.
  const std::string body = RequestBody(k);
  ASSERT_EQ(Call("POST", "/v1/cert/request", body).status, 202);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"unknown device", RequestBody(stranger), 401, "device not registered"},
      {"pending device", RequestBody(pending), 403, "device not approved"},
      {"replayed", body, 409, "request replayed"},
      {"bad user", RequestBody(k, "root;id"), 400, "invalid target_user"},
      {"not JSON", "{", 400, ""},
      {"bad base64", R"({"public_key":"%%%"})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/v1/cert/request", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v && v->Find("error")) << r.body;
    // An empty text in the table means that the wording is left open; the status and the presence
    // of an error member are still checked.
    if (!c.error.empty()) {
      EXPECT_EQ(v->Find("error")->AsString(), c.error);
    }
  }
  // A known path with the wrong method is told apart from a path that does not exist.
  EXPECT_EQ(Call("GET", "/v1/cert/request").status, 405);
  EXPECT_EQ(Call("GET", "/v1/nothing").status, 404);
}

TEST_F(ApiTest, CertificateRequestsAreRateLimitedPerDevice) {
  Options o = OptionsFrom(config::Defaults());
  // Six a minute is one token every ten seconds, and a burst of two is what a device can spend at
  // once. The 10 in Retry-After and the ten-second step below both follow from this.
  o.rate_per_minute = 6;
  o.rate_burst = 2;
  Make(o);
  DeviceKey k, other;
  Approved(k);
  Approved(other);
  // A stranger's forged requests for the device do not spend its tokens.
  for (int i = 0; i < 5; ++i) {
    std::string forged = RequestBody(other);
    auto v = json::Parse(forged);
    // The body was signed by the other device and now claims to be from k, so its signature does
    // not verify. Five of these are more than the burst of two: had they cost k's tokens, its
    // first real request would get 429.
    v->AsObject()["device_key_id"] = k.id();
    EXPECT_EQ(Call("POST", "/v1/cert/request", *json::Write(*v)).status, 401);
  }
  EXPECT_EQ(Call("POST", "/v1/cert/request", RequestBody(k)).status, 202);
  EXPECT_EQ(Call("POST", "/v1/cert/request", RequestBody(k)).status, 202);
  auto limited = Call("POST", "/v1/cert/request", RequestBody(k));
  EXPECT_EQ(limited.status, 429);
  bool retry = false;
  // The header's value is checked along with its name: 60 seconds divided by 6 tokens makes 10 to
  // wait.
  for (auto& [h, v] : limited.headers) retry |= h == "Retry-After" && v == "10";
  EXPECT_TRUE(retry);
  // Other devices are not held back; the device gets a token back in time.
  EXPECT_EQ(Call("POST", "/v1/cert/request", RequestBody(other)).status, 202);
  // Moves steady_ and not now_, since the limiter counts on the steady clock. Ten seconds give
  // back one token, enough for the one request that follows.
  steady_ += std::chrono::seconds(10);
  EXPECT_EQ(Call("POST", "/v1/cert/request", RequestBody(k)).status, 202);
}

TEST_F(ApiTest, EnrollmentsAreRateLimitedPerAddressBeforeAnythingIsWritten) {
  Options o = OptionsFrom(config::Defaults());
  // The same arithmetic as for devices, one token every ten seconds and two at once, but counted
  // by peer address, as a new device has no identity yet.
  o.enroll_per_minute = 6;
  o.enroll_burst = 2;
  Make(o);
  DeviceKey a, b, c;
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", EnrollBody(a)).status, 200);
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", "not json").status, 400);  // a malformed knock pays too
  // The good enrollment and the malformed one have used up the burst, so b is refused although its
  // own body is fine.
  auto limited = Call("POST", "/v1/devices/enroll", EnrollBody(b));
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find("too many enrollments from this address; try again later"), std::string::npos)
      << limited.body;
  bool retry = false;
  for (auto& [h, v] : limited.headers) retry |= h == "Retry-After" && v == "10";
  EXPECT_TRUE(retry);
  // Only a is on file: the refusal came before b was stored.
  EXPECT_EQ(svc_->Devices()->size(), 1u);
  // Another address is not held back; this one gets a token back in time.
  peer_ = "10.9.9.9";
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", EnrollBody(b)).status, 200);
  // Back at the first address, whose tokens are still spent; it takes the ten seconds below to get
  // one again.
  peer_ = "10.1.2.3";
  steady_ += std::chrono::seconds(10);
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", EnrollBody(c)).status, 200);
}

// The answers outside the certificate path, byte for byte as the client
// reads them (the protocol's encoders write them).
TEST_F(ApiTest, AnswersAreWrittenByteForByte) {
  // ZEL_VERSION is a string literal joined to its neighbours when the code is compiled, so the
  // expectation follows the version being built.
  EXPECT_EQ(Call("GET", "/v1/health").body,
            R"({"service":"zel-gateway","status":"ok","version":")" ZEL_VERSION R"("})");
  // The order of members is part of what is compared, and it is not alphabetical here, so an
  // encoder that sorts them would fail.
  EXPECT_EQ(Call("GET", "/v1/gateway/identity").body, R"({"signer_id":")" + key_->SignerID() + R"(","public_key":")" +
                                                          Base64Encode(key_->PublicKey()) +
                                                          R"(","key_type":"ed25519","source":"software"})");
  EXPECT_EQ(Call("GET", "/v1/nothing").body, R"({"error":"not found"})");

  DeviceKey k;
  auto r = Call("POST", "/v1/devices/enroll", EnrollBody(k));
  // The code cannot be known beforehand, so it is taken from the answer and put back into the
  // expected text; the rest is compared as written.
  auto code = json::Parse(r.body)->Find("verification_code")->AsString();
  EXPECT_EQ(r.body, R"({"approved":false,"device_id":")" + k.id() + R"(","expires_at":")" +
                        FormatRFC3339(now_.Add(std::chrono::seconds(600))) + R"(","verification_code":")" + code +
                        R"("})");
  ASSERT_TRUE(svc_->ApproveDevice(code, audit::Actor::Admin("ops"), "alice"));
  EXPECT_EQ(Call("POST", "/v1/devices/enroll", EnrollBody(k)).body,
            R"({"approved":true,"device_id":")" + k.id() + R"("})");

  // The limit is set after the other answers were checked. Even the health check is refused to an
  // older client.
  Options o = OptionsFrom(config::Defaults());
  o.min_version = "0.5.0";
  Make(o);
  EXPECT_EQ(Call("GET", "/v1/health", "", {{"X-ZEL-Client", "zel-cli/0.4.9"}}).body,
            R"({"error":"client too old","min_version":"0.5.0"})");
}

TEST_F(ApiTest, OldClientsAreRefusedAndOnlyOlderOnesAreToldWhatComes) {
  Options o = OptionsFrom(config::Defaults());
  o.min_version = "0.5.0";
  o.announce_version = "0.6.0";
  o.announce_deadline = "2027-01-31";
  Make(o);
  auto old = Call("GET", "/v1/health", "", {{"X-ZEL-Client", "zel-cli/0.4.9"}});
  EXPECT_EQ(old.status, 426);
  EXPECT_EQ(json::Parse(old.body)->Find("min_version")->AsString(), "0.5.0");
  // A version the Gateway cannot read is not judged.
  EXPECT_EQ(Call("GET", "/v1/health", "", {{"X-ZEL-Client", "zel-cli/dev"}}).status, 200);

  // The client prints whatever notice it gets, so the Gateway alone decides
  // who is older: an up-to-date client must not hear that it is behind.
  struct Case {
    const char* client;
    bool announced;
  };
  // Numbers are compared part by part: 0.5.10 is behind 0.6.0 and 0.10.0 is ahead of it, while a
  // comparison as text would put 0.10.0 behind. 0.4.9 is below the minimum and gets the notice
  // along with its refusal, and a release candidate of the announced version is not called old.
  constexpr Case kCases[] = {
      {"zel-cli/0.4.9", true},   {"zel-cli/0.5.0", true},      {"zel-cli/0.5.10", true},
      {"zel-cli/0.6.0", false},  {"zel-cli/0.6.0-rc1", false}, {"zel-cli/0.7.0", false},
      {"zel-cli/0.10.0", false}, {"zel-cli/dev", false},       {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.client);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty name stands for a client that sends no version header at all, not for one that
    // sends an empty header.
    if (*c.client != '\0') headers.emplace_back("X-ZEL-Client", c.client);
    auto r = Call("GET", "/v1/health", "", headers);
    // Counted and not just noted, so a notice sent twice would fail too.
    int announced = 0;
    for (auto& [h, v] : r.headers) {
      if (h == "X-ZEL-Update") {
        ++announced;
        EXPECT_EQ(v, "min=0.6.0; deadline=2027-01-31");
      }
    }
    EXPECT_EQ(announced, c.announced ? 1 : 0);
  }
}

TEST_F(ApiTest, ServerListIsForApprovedDevices) {
  DeviceKey k;
  Approved(k);
  // The ports are given with the larger one first. The answer keeps that order, puts the first
  // into "port", and adds "ports" just for the server that has more than one.
  ASSERT_TRUE(svc_->AddServer({"db1", {2222, 22}}, audit::Actor::Admin("t")));
  ASSERT_TRUE(svc_->AddServer({"web", {22}}, audit::Actor::Admin("t")));
  auto r = Call("GET", "/v1/servers", "", {{"X-Device-Key-ID", k.id()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"servers":[{"hostname":"db1","port":2222,"ports":[2222,22]},{"hostname":"web","port":22}]})");
  EXPECT_EQ(Call("GET", "/v1/servers").status, 401);
  // An id of plausible length that no device enrolled with gets the same status as no id at all.
  EXPECT_EQ(Call("GET", "/v1/servers", "", {{"X-Device-Key-ID", std::string(64, 'a')}}).status, 401);
}

// The host CA's key is published signed like a poll answer, so a client
// pins it with the identity it already trusts.
TEST_F(ApiTest, TheHostCAIsPublishedSignedAndMissingIsNotFound) {
  // The default options carry no host CA key, and the answer then is 404 and not an empty key.
  EXPECT_EQ(Call("GET", "/v1/gateway/host-ca").status, 404);
  Options o = OptionsFrom(config::Defaults());
  o.host_ca_line =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl zel-gateway-host-ca";
  Make(o);
  auto r = Call("GET", "/v1/gateway/host-ca");
  ASSERT_EQ(r.status, 200) << r.body;
  // Verified cannot be used here, since it decodes a poll answer. The signing key is the same one,
  // which is the point of this check.
  auto v = protocol::NewVerifier(key_->KeyType(), key_->PublicKey());
  ASSERT_TRUE(v);
  EXPECT_TRUE(protocol::VerifyRaw(&*v, r.body)) << r.body;
  auto a = protocol::DecodeHostCAAnswer(r.body);
  ASSERT_TRUE(a) << r.body;
  EXPECT_EQ(a->Type, protocol::MessageTypeHostCA);
  // The line is published whole, with the comment that follows the key.
  EXPECT_EQ(a->PublicKey, o.host_ca_line);
  std::string forged = r.body;
  // Three characters are swapped for three others inside a string, so the text remains well-formed
  // JSON and the signature is what has to fail.
  forged.replace(forged.find("zel-gateway-host-ca"), 3, "evl");
  EXPECT_FALSE(protocol::VerifyRaw(&*v, forged));
}

TEST_F(ApiTest, AnswersNameTheDecidingRuleAndTheReuseWindow) {
  config::Rule burst;
  burst.name = "burst";
  // An approval under this rule opens a window of 600 seconds that covers three requests, the
  // approved one included.
  burst.reuse = std::chrono::seconds(600);
  burst.reuse_max = 3;
  approval::Settings s;
  s.rules = {burst};
  svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
  Make(OptionsFrom(config::Defaults()));
  DeviceKey k;
  Approved(k);
  auto first = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
  EXPECT_EQ(first.Status, "pending");
  // While the request is undecided the answer names neither a rule nor a window, even though just
  // one rule is set.
  EXPECT_TRUE(first.Rule.empty());
  EXPECT_TRUE(first.Reuse.IsZero());
  ASSERT_TRUE(svc_->Approve(first.RequestID, "t", audit::Actor::Admin("t")));
  auto opened = Verified(Call("GET", "/v1/cert/poll/" + first.RequestID));
  EXPECT_EQ(opened.Rule, "burst");
  EXPECT_EQ(opened.Reuse.FirstRequest, first.RequestID);
  // Three in all, less the one just approved, leaves two; the covered request below brings it down
  // to one.
  EXPECT_EQ(opened.Reuse.Remaining, 2);
  // Compared in whole seconds, so a fraction lost on the way through the message does not matter.
  EXPECT_EQ(opened.Reuse.Until.Unix(), now_.Add(std::chrono::seconds(600)).Unix());

  // Covered: approved in the answer to the request itself.
  auto covered = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
  EXPECT_EQ(covered.Status, "approved");
  EXPECT_FALSE(covered.Certificate.empty());
  EXPECT_EQ(covered.Rule, "burst");
  // The window goes on being named after the request that opened it, not after the one it has just
  // covered.
  EXPECT_EQ(covered.Reuse.FirstRequest, first.RequestID);
  EXPECT_EQ(covered.Reuse.Remaining, 1);

  // The grant is ended by the id of its first request. One use and all of the time were left, so
  // the pending answer below comes from this call and not from the window running out.
  ASSERT_TRUE(svc_->EndGrant(first.RequestID, audit::Actor::Admin("t")));
  auto after = Verified(Call("POST", "/v1/cert/request", RequestBody(k)));
  EXPECT_EQ(after.Status, "pending");
  ASSERT_TRUE(svc_->Deny(after.RequestID, "not now", "t", audit::Actor::Admin("t")));
  auto denied = Verified(Call("GET", "/v1/cert/poll/" + after.RequestID));
  EXPECT_EQ(denied.Rule, "burst");
  // A denial names the rule that decided but opens no window.
  EXPECT_TRUE(denied.Reuse.IsZero());
}

}  // namespace
}  // namespace zel::server::api
