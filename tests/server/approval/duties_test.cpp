// Separation of duties on a real SQLite file: owners are known people,
// nobody approves their own access, approvals count only while their
// approvers may still give them, and logins are granted by the rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/crypto.h"
#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

class DutiesTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    config::Rule two;
    two.name = "two";
    two.approvals = 2;
    two.groups = {"sre"};
    settings_.rules = {two};
    Use(settings_);
    for (const char* sre : {"alice", "bob", "carol", "dave"}) Person(sre, {"sre"});
    Person("olga", {}, false);
  }

  void Use(const Settings& s) { svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock()); }

  void Person(const std::string& name, std::vector<std::string> groups = {}, bool approves = true) {
    store::Approver a;
    a.name = name;
    a.approves = approves;
    a.groups = std::move(groups);
    ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
  }

  // A device of `owner` approved by `by`.
  DeviceKey& Device(const std::string& owner, const Actor& by) {
    keys_.emplace_back();
    DeviceKey& k = keys_.back();
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.name = owner + "'s laptop";
    auto enrolled = svc_->Enroll(e, "127.0.0.1");
    EXPECT_TRUE(enrolled) << enrolled.error().Text();
    auto approved = svc_->ApproveDevice(enrolled->code, by, owner);
    EXPECT_TRUE(approved) << approved.error().Text();
    return k;
  }

  Result<store::Request> Ask(const DeviceKey& k, const std::string& user, const std::string& host = "db1") {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = user;
    m.DeviceKeyID = k.id();
    auto sig = crypto::Ed25519Sign(k.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    return svc_->CreateRequest(m, "10.0.0.9");
  }

  int Count(std::string_view action) {
    auto events = svc_->Audit(Time(), 1000);
    return static_cast<int>(
        std::count_if(events->begin(), events->end(), [&](const store::AuditEvent& e) { return e.action == action; }));
  }

  Settings settings_;
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  std::deque<DeviceKey> keys_;
  const Actor admin_ = Actor::Admin("ops");
};

// The attack as found: an approver enrolls a laptop, approves it himself,
// then approves his own request. Each step is refused; so is approving the
// requests of a device one approved for someone else.
TEST_F(DutiesTest, NobodyApprovesTheirOwnDeviceOrTheRequestsOfOneTheyApproved) {
  DeviceKey own;
  Enrollment e;
  e.device_id = own.id();
  e.public_key = Bytes(own.pair.public_key.begin(), own.pair.public_key.end());
  e.key_type = "ed25519";
  auto enrolled = svc_->Enroll(e, "127.0.0.1");
  ASSERT_TRUE(enrolled);
  const Actor bob_web = Actor::Approver("Bob", "192.0.2.1");
  EXPECT_TRUE(svc_->ApproveDevice(enrolled->code, bob_web, "bob").error().Is(ErrSelfApproval));
  EXPECT_TRUE(svc_->ApproveDevice(enrolled->code, bob_web, "BOB").error().Is(ErrSelfApproval));

  // Alice approves bob's device; neither bob nor alice may approve its requests.
  ASSERT_TRUE(svc_->ApproveDevice(enrolled->code, Actor::Approver("alice", "192.0.2.2"), "bob"));
  auto r = Ask(own, "bob");
  ASSERT_TRUE(r) << r.error().Text();
  for (const char* who : {"bob", "Bob", "alice", "ALICE"}) {
    auto refused = svc_->Approve(r->id, who, admin_);
    ASSERT_FALSE(refused) << who;
    EXPECT_TRUE(refused.error().Is(ErrSelfApproval)) << who << ": " << refused.error().Text();
  }
  ASSERT_TRUE(svc_->Approve(r->id, "carol", admin_));
  auto done = svc_->Approve(r->id, "dave", admin_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, store::RequestStatus::kApproved);
}

TEST_F(DutiesTest, OnePersonFillsOneSlotWhateverTheSpelling) {
  DeviceKey& k = Device("olga", admin_);
  auto r = Ask(k, "olga");
  ASSERT_TRUE(r);
  ASSERT_TRUE(svc_->Approve(r->id, "carol", admin_));
  EXPECT_TRUE(svc_->Approve(r->id, "CAROL", admin_).error().Is(ErrAlreadyApproved));
  EXPECT_TRUE(svc_->Approve(r->id, "Carol", admin_).error().Is(ErrAlreadyApproved));
  EXPECT_EQ(svc_->Approvals(r->id)->size(), 1u);
  EXPECT_TRUE(svc_->Approve(r->id, "nobody", admin_).error().Is(ErrNotApprover));
  EXPECT_TRUE(svc_->Approve(r->id, "olga", admin_).error().Is(ErrNotApprover));  // owns devices, decides nothing
}

// An approval counts only while its approver may still give it: removed,
// or out of the rule's groups since, it is not counted at the deciding
// approval; removal also takes it back at once.
TEST_F(DutiesTest, ApprovalsOfApproversGoneOrOutOfTheGroupDoNotCount) {
  DeviceKey& k = Device("olga", admin_);
  auto left = Ask(k, "olga");
  auto removed = Ask(k, "olga");
  ASSERT_TRUE(left && removed);
  ASSERT_TRUE(svc_->Approve(left->id, "alice", admin_));
  ASSERT_TRUE(svc_->Approve(removed->id, "bob", admin_));

  // Alice leaves sre: her approval no longer counts towards the two.
  Person("alice", {"web"});
  auto after = svc_->Approve(left->id, "carol", admin_);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->status, store::RequestStatus::kPending);
  EXPECT_EQ(after->approvals, 1);
  ASSERT_EQ(svc_->Approve(left->id, "dave", admin_)->status, store::RequestStatus::kApproved);

  // Bob is removed: his approval goes, the count with it, on the trail.
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN([[maybe_unused]] bool gone, tx.RemoveApprover("bob"));
    return {};
  }));
  auto voided = svc_->VoidApprovalsOf("BOB", admin_);
  ASSERT_TRUE(voided) << voided.error().Text();
  EXPECT_EQ(*voided, std::vector<std::string>{removed->id});
  EXPECT_EQ(svc_->GetRequest(removed->id)->approvals, 0);
  EXPECT_TRUE(svc_->Approvals(removed->id)->empty());
  EXPECT_EQ(Count(audit::kRequestApprovalVoided), 1);
  // A decided request keeps its approvals.
  EXPECT_EQ(svc_->Approvals(left->id)->size(), 3u);
  ASSERT_EQ(svc_->Approve(removed->id, "carol", admin_)->status, store::RequestStatus::kPending);
}

TEST_F(DutiesTest, RulesGrantLoginsAndEveryOtherIsRefusedBeforeAnyoneIsAsked) {
  config::Rule prod;
  prod.name = "prod";
  prod.hosts = {"db*"};
  prod.logins = {"{owner}", "deploy"};
  config::Rule sandbox;
  sandbox.name = "sandbox";
  sandbox.hosts = {"*.sandbox"};
  sandbox.auto_approve = true;
  settings_.rules = {prod, sandbox};
  Use(settings_);
  DeviceKey& k = Device("Olga", admin_);
  struct Case {
    const char* user;
    const char* host;
    bool granted;
  } cases[] = {
      {"olga", "db1", true},
      {"deploy", "db1", true},
      {"root", "db1", false},
      {"alice", "db1", false},
      {"Olga", "db1", false},  // logins are exact
      {"olga", "box.sandbox", true},
      {"root", "box.sandbox", false},  // auto-approval obeys it too
      {"deploy", "box.sandbox", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "@" + c.host);
    auto r = Ask(k, c.user, c.host);
    if (c.granted) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrLoginNotGranted)) << r.error().Text();
    }
  }
  EXPECT_EQ(Ask(k, "root").error().Text(), "login root is not granted to olga on db1 (rule prod grants: olga, deploy)");
  EXPECT_EQ(issuer_.specs.size(), 1u);  // only olga@box.sandbox
  EXPECT_EQ(svc_->Requests(false)->size(), 3u);
}

// A device approved before owners were required has none: it keeps every
// login on a Gateway that does not bind hosts, and gets none on one that
// does until an admin names its owner. A device whose owner was removed
// gets none anywhere.
TEST_F(DutiesTest, ADeviceWithoutAKnownOwnerIsGrantedNothingOnABoundGateway) {
  DeviceKey& k = Device("olga", admin_);
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto d, tx.GetDevice(k.id()));
    d->owner.clear();
    return tx.PutDevice(*d);
  }));
  EXPECT_TRUE(Ask(k, "root"));
  settings_.hosts.bind = true;
  Use(settings_);
  ASSERT_TRUE(svc_->AddServer({"db1", {22}}, admin_));
  auto refused = Ask(k, "olga");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrLoginNotGranted));
  EXPECT_NE(refused.error().Text().find("zel-gateway device owner " + k.id().substr(0, 16) + " NAME"),
            std::string::npos);

  EXPECT_TRUE(svc_->SetDeviceOwner(k.id(), "nobody", admin_).error().Is(ErrUnknownOwner));
  auto owned = svc_->SetDeviceOwner(k.id().substr(0, 12), "OLGA", admin_);
  ASSERT_TRUE(owned) << owned.error().Text();
  EXPECT_EQ(owned->owner, "olga");
  EXPECT_TRUE(Ask(k, "olga"));
  EXPECT_EQ(Count(audit::kDeviceOwnerSet), 1);

  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN([[maybe_unused]] bool gone, tx.RemoveApprover("olga"));
    return {};
  }));
  settings_.hosts.bind = false;
  Use(settings_);
  EXPECT_TRUE(Ask(k, "olga").error().Is(ErrLoginNotGranted));
}

TEST_F(DutiesTest, DeviceApproversAndTheSecondFactorAreSettings) {
  settings_.device_approver_groups = {"it"};
  settings_.require_second_factor = true;
  Use(settings_);
  Person("ian", {"it"});
  store::Approver alice;
  alice.name = "alice";
  alice.groups = {"sre"};
  alice.totp_sealed = Bytes{1, 2, 3};
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(alice); }));
  DeviceKey k;
  Enrollment e;
  e.device_id = k.id();
  e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
  e.key_type = "ed25519";
  auto enrolled = svc_->Enroll(e, "127.0.0.1");
  ASSERT_TRUE(enrolled);
  // An admin without an account, and one outside the group, may not.
  EXPECT_TRUE(svc_->ApproveDevice(enrolled->code, admin_, "olga").error().Is(ErrNotApprover));
  EXPECT_TRUE(svc_->ApproveDevice(enrolled->code, Actor::Approver("alice", "x"), "olga").error().Is(ErrNotInGroup));
  // Ian is in the group but has no second factor, which is required.
  EXPECT_TRUE(
      svc_->ApproveDevice(enrolled->code, Actor::Approver("ian", "x"), "olga").error().Is(ErrSecondFactorRequired));
  store::Approver ian;
  ian.name = "ian";
  ian.groups = {"it"};
  ian.totp_sealed = Bytes{1, 2, 3};
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(ian); }));
  ASSERT_TRUE(svc_->ApproveDevice(enrolled->code, Actor::Approver("ian", "x"), "olga"));

  auto r = Ask(k, "olga");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(svc_->Approve(r->id, "carol", admin_).error().Is(ErrSecondFactorRequired));
  EXPECT_TRUE(svc_->Deny(r->id, "no", "carol", admin_).error().Is(ErrSecondFactorRequired));
}

}  // namespace
}  // namespace zel::server::approval
