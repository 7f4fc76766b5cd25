// Locks and revocation on a real SQLite file, with a clock the tests move:
// what a lock refuses and for how long, which certificates it and a device's
// revocation take back, and the list that names them.

#include "server/approval/revocation.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "protocol/ssh_wire.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"
#include "support/sshd.h"

namespace zel::server::approval {
namespace {

// A certificate issuer with a CA key of its own, for the list's section.
struct KeyedIssuer : zel::testing::FakeIssuer {
  KeyedIssuer() {
    // The default initialiser of ca_ has already run when this body starts, so the key pair is
    // there to be encoded. The span fixes the length at the 32 bytes of an Ed25519 public key.
    ca_public_key = protocol::Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32>(ca_.public_key.data(), 32));
  }
  crypto::Ed25519KeyPair ca_ = *crypto::GenerateEd25519();
};

using DeviceKey = zel::testing::FakeDeviceKey;

// Tests build state through the helpers in order: Approved first, since a device needs an owner
// and an approval, then Ask for a request left pending or Issued for one taken through to a
// certificate. Ask stamps requests from now_, so moving now_ between calls moves both sides of the
// exchange.
class RevocationTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    // Every device may ask for alice; ops approves devices, root requests.
    Settings s;
    config::Rule any;
    any.name = "any";
    any.logins = {"{owner}", "alice"};
    s.rules = {any};
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    // Alice and bob are stored so that they can own devices; root alone may approve requests. A
    // device approval names its owner from this list.
    for (auto [name, approves] : {std::pair{"alice", false}, std::pair{"bob", false}, std::pair{"root", true}}) {
      store::Approver a;
      a.name = name;
      a.approves = approves;
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
  }

  // Returns void because the ASSERT macros need it, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop when it fails.
  void Approved(const DeviceKey& k, const std::string& owner) {
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.name = "laptop";
    auto enrolled = svc_->Enroll(e, "127.0.0.1");
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    ASSERT_TRUE(svc_->ApproveDevice(e.device_id, ops_, owner));
  }

  // Each call makes a fresh key pair for the certificate and signs its public half with the
  // device's key. The login is alice whoever owns the device, so what tells two callers apart is
  // the device, its owner and the host. The result goes back unchecked because several tests
  // expect a refusal.
  Result<store::Request> Ask(const DeviceKey& k, const std::string& host = "db1") {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = "alice";
    m.DeviceKeyID = k.id();
    auto sig = crypto::Ed25519Sign(k.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    return svc_->CreateRequest(m, "127.0.0.1");
  }

  // A request approved: its certificate's serial.
  std::int64_t Issued(const DeviceKey& k, const std::string& host = "db1") {
    // Approval is by root, as admin_ and boss_ both are. Failures here are non-fatal and give 0,
    // since a function that returns a value can't use ASSERT.
    auto r = Ask(k, host);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return 0;
    auto a = svc_->Approve(r->id, boss_, admin_);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? a->serial : 0;
  }

  // The list as ssh-keygen reads it.
  std::string Listed() {
    // Goes through a file and the real ssh-keygen, so the bytes are judged by OpenSSH's own parser
    // and not by this project's code. A failure to build the list gives an empty string.
    auto krl = svc_->RevocationList();
    EXPECT_TRUE(krl) << krl.error().Text();
    if (!krl) return {};
    const std::string path = dir_->Path() + "/list.krl";
    EXPECT_TRUE(WriteFile(path, std::string(krl->bytes.begin(), krl->bytes.end()), 0600));
    std::string out;
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-Q", "-l", "-f", path}, &out)) << out;
    return out;
  }

  std::vector<store::AuditEvent> Events(std::string_view action) {
    std::vector<store::AuditEvent> out;
    auto all = svc_->Audit(Time(), 1000);
    EXPECT_TRUE(all);
    for (auto& e : all.value_or(std::vector<store::AuditEvent>{})) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  KeyedIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Actor admin_ = Actor::Admin("root");
  Actor ops_ = Actor::Admin("ops");
  std::string boss_ = "root";
};

TEST_F(RevocationTest, ALockRefusesRequestsUntilLiftedAndOthersGoOn) {
  DeviceKey mine, theirs;
  ASSERT_NO_FATAL_FAILURE(Approved(mine, "Alice"));
  ASSERT_NO_FATAL_FAILURE(Approved(theirs, "bob"));
  // The alias is what the last case locks; without this entry "primary" would have no server to
  // stand for.
  ASSERT_TRUE(svc_->AddServer({"db1", {22}, {"primary"}}, admin_));
  struct Case {
    LockKind kind;
    std::string name;
    std::string host;  // requested by `theirs`, which the lock leaves alone
  };
  // The names are spelled unlike the stored ones on purpose: "ALICE" for the owner given as
  // "Alice", the first 12 characters of a device id, "DB1." for db1. A host lock on db1 hits every
  // device, so in those cases the other device asks for db2.
  const Case kCases[] = {
      {LockKind::kUser, "ALICE", "db1"},
      {LockKind::kDevice, mine.id().substr(0, 12), "db1"},
      {LockKind::kHost, "DB1.", "db2"},
      {LockKind::kHost, "primary", "db2"},  // an alias locks its server
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(LockKindName(c.kind)) + " " + c.name);
    auto locked = svc_->AddLock(c.kind, c.name, std::chrono::seconds(0), "incident 42", admin_);
    ASSERT_TRUE(locked) << locked.error().Text();
    auto refused = Ask(mine);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrLocked));
    EXPECT_EQ(refused.error().Text(), "locked: incident 42");
    // In the user case this request also asks for the login alice, and it passes because bob owns
    // the device: a user lock goes by the owner, not by the login.
    EXPECT_TRUE(Ask(theirs, c.host)) << "another device or host";
    ASSERT_EQ(svc_->Locks()->size(), 1u);

    auto lifted = svc_->LiftLock(c.kind, c.name, admin_);
    ASSERT_TRUE(lifted) << lifted.error().Text();
    EXPECT_EQ(*lifted, 1);
    EXPECT_TRUE(Ask(mine)) << "after the unlock";
    EXPECT_TRUE(svc_->Locks()->empty());
    // Lifting what is no longer locked is an error, not a success with a count of 0.
    auto again = svc_->LiftLock(c.kind, c.name, admin_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrNotFound));
  }
  // Four cases, four events of each kind: the second, failed lift in each round leaves no event.
  EXPECT_EQ(Events("lock.added").size(), 4u);
  EXPECT_EQ(Events("lock.lifted").size(), 4u);

  // A device that does not exist is not locked; a lock needs a reason.
  EXPECT_TRUE(svc_->AddLock(LockKind::kDevice, std::string(64, 'f'), {}, "x", admin_).error().Is(ErrNotFound));
  // A reason of blanks alone counts as none.
  EXPECT_TRUE(svc_->AddLock(LockKind::kHost, "db1", {}, "  ", admin_).error().Is(ErrInvalid));
  EXPECT_TRUE(svc_->AddLock(LockKind::kHost, "bad host", {}, "x", admin_).error().Is(ErrInvalid));
}

TEST_F(RevocationTest, ALockForATimeEndsByItself) {
  DeviceKey k;
  ASSERT_NO_FATAL_FAILURE(Approved(k, "alice"));
  ASSERT_TRUE(svc_->AddLock(LockKind::kHost, "db1", std::chrono::hours(1), "patching", admin_));
  now_ = now_.Add(std::chrono::minutes(59));
  EXPECT_TRUE(Ask(k).error().Is(ErrLocked));
  // The end is exclusive: an hour's lock still refuses at 59 minutes and is gone at exactly 60.
  now_ = now_.Add(std::chrono::minutes(1));
  EXPECT_TRUE(Ask(k));
  EXPECT_TRUE(svc_->Locks()->empty());
}

TEST_F(RevocationTest, ALockRevokesLiveCertificatesAndHoldsBackPendingApprovals) {
  DeviceKey k, other;
  ASSERT_NO_FATAL_FAILURE(Approved(k, "alice"));
  ASSERT_NO_FATAL_FAILURE(Approved(other, "bob"));
  const std::int64_t live = Issued(k);
  const std::int64_t others = Issued(other);
  // Has to come before the lock, which would refuse the request itself.
  auto pending = Ask(k, "db2");
  ASSERT_TRUE(pending);
  // Two certificates are out by now, yet issuing does not move the version; revoking does.
  EXPECT_EQ(*svc_->KrlVersion(), 0);

  auto locked = svc_->AddLock(LockKind::kUser, "alice", {}, "left the company", admin_);
  ASSERT_TRUE(locked) << locked.error().Text();
  EXPECT_EQ(locked->revoked, std::vector<std::int64_t>{live});
  EXPECT_EQ(*svc_->KrlVersion(), 1);
  auto approve = svc_->Approve(pending->id, boss_, admin_);
  ASSERT_FALSE(approve);
  EXPECT_TRUE(approve.error().Is(ErrLocked));
  // The refusal is no decision, so the request stays pending.
  EXPECT_EQ(svc_->GetRequest(pending->id)->status, store::RequestStatus::kPending);

  const std::string listed = Listed();
  // The newline ends the match, so version 1 is not found in version 10, nor a serial in a longer
  // one that starts with it.
  EXPECT_NE(listed.find("# KRL version 1\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("serial: " + std::to_string(live) + "\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("serial: " + std::to_string(others) + "\n"), std::string::npos) << listed;
  auto revoked = Events("certificate.revoked");
  ASSERT_EQ(revoked.size(), 1u);
  // One event covers the whole lock and carries the serials as an array.
  EXPECT_EQ(revoked[0].details.at("serials").AsArray().size(), 1u);

  // Locking again revokes nothing more and leaves the version be.
  ASSERT_TRUE(svc_->AddLock(LockKind::kDevice, k.id(), {}, "and its laptop", admin_));
  EXPECT_EQ(*svc_->KrlVersion(), 1);

  // Once the certificate has expired it drops out of the list.
  now_ = now_.Add(Settings{}.validity);
  auto later = svc_->RevocationList();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->revoked, 0u);
  // The version counts changes by revocation, so it stays at 1 though the list is now empty.
  EXPECT_EQ(later->version, 1);
}

TEST_F(RevocationTest, RevokingADeviceRevokesItsLiveCertificatesOnly) {
  DeviceKey k, other;
  ASSERT_NO_FATAL_FAILURE(Approved(k, "alice"));
  ASSERT_NO_FATAL_FAILURE(Approved(other, "bob"));
  const std::int64_t a = Issued(k), b = Issued(k, "db2"), c = Issued(other);
  ASSERT_TRUE(svc_->RevokeDevice(k.id(), admin_));
  // Two certificates fall in one revocation, and the version rises by one, not two.
  EXPECT_EQ(*svc_->KrlVersion(), 1);
  auto krl = svc_->RevocationList();
  ASSERT_TRUE(krl);
  EXPECT_EQ(krl->revoked, 2u);
  const std::string listed = Listed();
  for (std::int64_t s : {a, b})
    EXPECT_NE(listed.find("serial: " + std::to_string(s) + "\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(std::to_string(c) + "\n"), std::string::npos) << listed;
  auto revoked = Events("certificate.revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].subject, k.id());
  EXPECT_EQ(revoked[0].details.at("reason").AsString(), "device revoked");

  // A device with nothing live leaves the list as it was.
  DeviceKey idle;
  ASSERT_NO_FATAL_FAILURE(Approved(idle, "alice"));
  ASSERT_TRUE(svc_->RevokeDevice(idle.id(), admin_));
  EXPECT_EQ(*svc_->KrlVersion(), 1);
}

}  // namespace
}  // namespace zel::server::approval
