// Revocation that reaches a real sshd: a Gateway on a loopback port issues
// certificates, a throwaway sshd reads its RevokedKeys from what the Gateway
// serves at /v1/krl, and a lock or a device's revocation takes a live
// certificate back there.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "json/reader.h"
#include "protocol/messages.h"
#include "protocol/records.h"
#include "server/cmd/state.h"
#include "server/gateway/gateway.h"
#include "support/sshd.h"

namespace zel::server::gateway {
namespace {

// Runs a Gateway and an sshd in one process's fixture and drives a certificate through its whole
// life. SetUp leaves both running, with one device enrolled, approved and owned by alice. A test
// then calls Ask to request a certificate over HTTP, Approve to write it beside its key, and
// LogsIn to try it against sshd. Revocations are made directly on the Gateway's service and reach
// sshd only through FetchList, which overwrites the file sshd was started with, so a test must
// call it before expecting a refusal.
class RevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("zel-revocation-");
    ASSERT_TRUE(d) << d.error().Text();
    tmp_.emplace(std::move(*d));
    ASSERT_TRUE(cmd::InitState(Path("state"), "ed25519"));
    // Alice's device may ask for the login of the user running the test.
    user_ = zel::testing::CurrentUser();
    // The policy is appended after InitState has made the state and before OpenState, because the
    // opened config is moved into the Gateway below; text added later would not be in it.
    std::string config = ReadFile(Path("state/config.toml")).value_or("");
    config += "\n[[policy]]\nname = \"any\"\nlogins = [\"{owner}\", \"" + user_ + "\"]\n";
    ASSERT_TRUE(WriteFile(Path("state/config.toml"), config, 0600));
    auto st = cmd::OpenState(Path("state"));
    ASSERT_TRUE(st) << st.error().Text();
    auto key = cmd::LoadSigningKey((*st)->paths);
    ASSERT_TRUE(key);
    cmd::State& s = **st;
    const std::string ca_line = s.ca->UserCA().PublicKeyLine();
    auto gw = Gateway::Open({std::move(s.config), s.paths.config, std::move(s.store), std::move(s.issuer),
                             std::move(s.service), std::move(s.accounts), std::move(*key)},
                            {});
    ASSERT_TRUE(gw) << gw.error().Text();
    state_ = std::move(*st);  // the issuer stands on its CA
    gw_ = std::move(*gw);
    ASSERT_TRUE(gw_->Listen(http::Options{}));

    ASSERT_TRUE(WriteFile(Path("revoked.krl"), "", 0644));
    // The list comes in before sshd starts: sshd refuses public key logins for everyone when its
    // RevokedKeys file cannot be read.
    ASSERT_TRUE(FetchList());
    sshd_.emplace(ca_line, zel::testing::SshdOptions{.host_name = "127.0.0.1", .revoked_keys = Path("revoked.krl")});
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    user_ = zel::testing::CurrentUser();

    approval::Enrollment e;
    e.device_id = device_.id();
    e.public_key = Bytes(device_.pair.public_key.begin(), device_.pair.public_key.end());
    e.key_type = "ed25519";
    e.name = "laptop";
    // A new state wants the enrolment signed by the device key.
    protocol::EnrollRequest signed_body;
    signed_body.DeviceID = e.device_id;
    signed_body.Name = e.name;
    signed_body.PublicKey = e.public_key;
    signed_body.KeyType = e.key_type;
    ASSERT_TRUE(protocol::SignEnrollRequest(signed_body, Time::Now(), [&](auto text) -> Result<Bytes> {
      auto sig = crypto::Ed25519Sign(device_.pair.private_key, text);
      if (!sig) return Fail(sig.error());
      return Bytes(sig->begin(), sig->end());
    }));
    // The body is the same signed message parsed back from its encoding, so its fields and
    // signature agree with those set on the enrollment.
    e.body = json::Parse(protocol::EncodeEnrollRequest(signed_body)).value();
    auto enrolled = service().Enroll(e, "127.0.0.1");
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    // The device belongs to alice; sre decides.
    for (auto [name, approves] : {std::pair{"alice", false}, std::pair{"sre", true}}) {
      store::Approver a;
      a.name = name;
      a.approves = approves;
      ASSERT_TRUE(gw_->store().Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
    // This ownership is what ties the certificates to alice: a request names only the device and
    // the login, yet a lock on her must find them.
    ASSERT_TRUE(service().ApproveDevice(device_.id(), approval::Actor::Admin("ops"), "alice"));
    // A new state binds certificates to hosts: the host is a server.
    ASSERT_TRUE(service().AddServer({"127.0.0.1", {sshd_->port()}}, admin_));
  }

  void TearDown() override {
    // A failed assertion in SetUp can end it before sshd exists, hence the check on sshd_.
    if (HasFailure() && sshd_) std::fprintf(stderr, "--- sshd ---\n%s\n", sshd_->Log().c_str());
  }

  std::string Path(const std::string& name) const { return tmp_->Path() + "/" + name; }
  approval::Service& service() { return gw_->service(); }

  zel::http::Response Call(std::string method, std::string path, std::string body = "") {
    zel::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(gw_->port()) + path;
    req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
    req.body = std::move(body);
    auto r = zel::http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // A transport error is recorded as a test failure and yields a default response, so callers
    // can go on to read status and body.
    return r ? *r : zel::http::Response{};
  }

  // What the host's fetcher does: the list into sshd's RevokedKeys.
  bool FetchList() {
    auto r = Call("GET", "/v1/krl?host=127.0.0.1");
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string* type = zel::http::FindHeader(r.headers, "Content-Type");
    EXPECT_TRUE(type != nullptr && *type == "application/octet-stream");
    // Only a 200 replaces the file; on another status sshd keeps the list it had.
    return r.status == 200 && WriteFile(Path("revoked.krl"), r.body, 0644).has_value();
  }

  // Asks for a certificate for key `name` (made by ssh-keygen) over HTTP:
  // the status, and the request's ID when it was taken.
  std::pair<int, std::string> Ask(const std::string& name) {
    std::string out;
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path(name)}, &out)) << out;
    std::string pub = ReadFile(Path(name) + ".pub").value_or("");
    // The .pub line reads "ssh-ed25519 BLOB comment", and the blob is what lies between the first
    // and the last space. This needs a comment without spaces, such as ssh-keygen's default
    // user@host.
    auto blob = Base64Decode(pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1));
    EXPECT_TRUE(blob && blob->size() > 32);
    protocol::CertRequestMsg m;
    // An Ed25519 blob is two length-prefixed strings, 4 + 11 bytes for the type and 4 + 32 for the
    // key, 51 in all; the last 32 are the raw key.
    m.PublicKey = Bytes(blob->end() - 32, blob->end());
    m.TargetHost = "127.0.0.1";
    m.TargetUser = user_;
    m.DeviceKeyID = device_.id();
    // The device key signs the raw bytes of the new SSH key, which ties the request to the
    // enrolled device.
    auto sig = crypto::Ed25519Sign(device_.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = Time::Now();
    auto r = Call("POST", "/v1/cert/request", *protocol::EncodeCertRequest(m));
    auto answer = json::Parse(r.body);
    std::string id;
    if (r.status == 202) id = answer->AsObject().at("request_id").AsString();
    // Set on a 403 alone, so after another status it still holds the earlier message.
    if (r.status == 403) last_error_ = answer->AsObject().at("error").AsString();
    return {r.status, id};
  }

  // Approves the request and writes its certificate beside key `name`.
  void Approve(const std::string& id, const std::string& name) {
    // Approval is given in the name of sre, the one approver SetUp allowed to decide. The
    // certificate comes back as binary and becomes a one-line OpenSSH file under the name LogsIn
    // expects.
    auto r = service().Approve(id, "sre", admin_);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(WriteFile(Path(name) + "-cert.pub",
                          "ssh-ed25519-cert-v01@openssh.com " + Base64Encode(r->certificate) + "\n", 0644));
  }

  bool LogsIn(const std::string& name) {
    std::string out;
    // IdentitiesOnly keeps keys from an agent out of the attempt, so the result speaks for this
    // key and certificate. The remote command is just true.
    return zel::testing::RunQuiet(
        {sshd_->ShimDir() + "/ssh", "-o", "CertificateFile=" + Path(name) + "-cert.pub", "-o", "IdentitiesOnly=yes",
         "-i", Path(name), "-p", std::to_string(sshd_->port()), user_ + "@127.0.0.1", "true"},
        &out);
  }

  struct DeviceKey {
    crypto::Ed25519KeyPair pair = *crypto::GenerateEd25519();
    std::string id() const { return crypto::Sha256Hex(pair.public_key); }
  };

  // Members are destroyed in reverse order, so the sshd and the Gateway go before the state whose
  // CA the issuer uses, and the directory holding their files goes after all three.
  std::optional<TempDir> tmp_;
  std::unique_ptr<cmd::State> state_;
  std::unique_ptr<Gateway> gw_;
  std::optional<zel::testing::Sshd> sshd_;
  std::string user_, last_error_;
  DeviceKey device_;
  approval::Actor admin_ = approval::Actor::Admin("root");
};

TEST_F(RevocationTest, ALockTakesALiveCertificateBackAndAnUnlockLetsRequestsIn) {
  auto [status, id] = Ask("first");
  ASSERT_EQ(status, 202);
  ASSERT_NO_FATAL_FAILURE(Approve(id, "first"));
  ASSERT_TRUE(LogsIn("first"));

  // The lock says "Alice" while the device's owner is "alice"; the one revoked certificate
  // expected below shows that case does not matter.
  auto locked = service().AddLock(approval::LockKind::kUser, "Alice", std::chrono::seconds(0), "offboarding", admin_);
  ASSERT_TRUE(locked) << locked.error().Text();
  EXPECT_EQ(locked->revoked.size(), 1u);
  // sshd checks the list it has: until the host fetches, the certificate works.
  EXPECT_TRUE(LogsIn("first"));
  ASSERT_TRUE(FetchList());
  EXPECT_FALSE(LogsIn("first"));
  EXPECT_NE(sshd_->Log().find("revoked"), std::string::npos) << sshd_->Log();

  // A lock also stops new requests, and its reason is passed on to the client in the error.
  EXPECT_EQ(Ask("second").first, 403);
  EXPECT_EQ(last_error_, "locked: offboarding");

  ASSERT_TRUE(service().LiftLock(approval::LockKind::kUser, "alice", admin_));
  auto [after, again] = Ask("third");
  ASSERT_EQ(after, 202);
  ASSERT_NO_FATAL_FAILURE(Approve(again, "third"));
  ASSERT_TRUE(FetchList());
  EXPECT_TRUE(LogsIn("third"));
  EXPECT_FALSE(LogsIn("first"));  // revoked stays revoked

  auto fetches = service().KrlFetches();
  ASSERT_TRUE(fetches);
  // The host has fetched three times by now, in SetUp, after the lock and after the unlock, but
  // has one entry. Its version is still 1: lifting the lock and issuing another certificate did
  // not raise it.
  ASSERT_EQ(fetches->size(), 1u);
  EXPECT_EQ((*fetches)[0].host, "127.0.0.1");
  EXPECT_EQ((*fetches)[0].version, 1);
}

TEST_F(RevocationTest, ARevokedDevicesLiveCertificateIsRefusedOnceTheHostHasTheList) {
  auto [status, id] = Ask("key");
  ASSERT_EQ(status, 202);
  ASSERT_NO_FATAL_FAILURE(Approve(id, "key"));
  ASSERT_TRUE(LogsIn("key"));
  // Read before the revocation, so the check below asks only that the version grew, whatever
  // number it began at.
  auto before = service().KrlVersion();

  ASSERT_TRUE(service().RevokeDevice(device_.id(), admin_));
  ASSERT_TRUE(FetchList());
  EXPECT_FALSE(LogsIn("key"));
  EXPECT_GT(*service().KrlVersion(), *before);
  // The %20 decodes to a space, which cannot be part of a host name; the request is refused
  // instead of being answered with a list.
  EXPECT_EQ(Call("GET", "/v1/krl?host=bad%20name").status, 400);
}

}  // namespace
}  // namespace zel::server::gateway
