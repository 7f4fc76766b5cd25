// Devices confirmed by their owner at the sign-in link their enrolment
// showed: the link's token, how long it lasts, who becomes the owner, and
// what "wait" and "approve" leave for the approvers.

#include <gtest/gtest.h>

#include <deque>

#include "base/crypto.h"
#include "json/reader.h"
#include "protocol/records.h"
#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

class SigninTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    Use(config::kSignInWait);
    for (const char* name : {"alice", "bob", "carol"}) {
      store::Approver a;
      a.name = name;
      a.groups = {"sre"};
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
  }

  void Use(std::string_view sign_in) {
    Settings s;
    s.sign_in = std::string(sign_in);
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
  }

  // The holder's signed enrolment: it renews a pending device's code and link.
  Result<EnrollResult> Enroll(const DeviceKey& k, const std::string& name = "laptop") {
    protocol::EnrollRequest r;
    r.OSType = "linux";
    r.DeviceID = k.id();
    r.Name = name;
    r.Hostname = name;
    r.PublicKey = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    r.KeyType = "ed25519";
    r.KeySource = "software";
    EXPECT_TRUE(protocol::SignEnrollRequest(r, now_, [&](auto text) -> Result<Bytes> { return k.Sign(text); }));
    Enrollment e;
    e.device_id = r.DeviceID;
    e.public_key = r.PublicKey;
    e.key_type = r.KeyType;
    e.key_source = r.KeySource;
    e.name = e.hostname = name;
    e.os_type = r.OSType;
    e.body = json::Parse(protocol::EncodeEnrollRequest(r)).value();
    return svc_->Enroll(e, "192.0.2.10");
  }

  // Signed in to the pages with a local account.
  static Actor Person(const std::string& name) {
    return Actor::Approver(name, "192.0.2.20", audit::SignIn{"", "", "", "", "password"});
  }

  store::Device Stored(const std::string& id) {
    std::optional<store::Device> d;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(d, tx.GetDevice(id));
      return {};
    }));
    return d.value_or(store::Device{});
  }

  Result<store::Request> Ask(const DeviceKey& k, const std::string& user) {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = user;
    m.DeviceKeyID = k.id();
    m.Signature = k.Sign(m.PublicKey);
    m.Timestamp = now_;
    return svc_->CreateRequest(m, "192.0.2.10");
  }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  DeviceKey key_;
};

TEST_F(SigninTest, TheLinkFindsItsPendingDeviceOnlyWhileTheCodeIsValid) {
  auto e = Enroll(key_);
  ASSERT_TRUE(e) << e.error().Text();
  const std::string token = e->signin_token;
  // 32 random bytes in base64url; the store keeps only their digest.
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Stored(key_.id()).signin_digest, crypto::Sha256Hex(AsBytes(token)));

  auto found = svc_->SigninDevice(token);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->id, key_.id());
  EXPECT_EQ(found->code, e->code);
  // Anything else is no link: the digest, a near miss, another shape.
  std::string near = token;
  near[0] = near[0] == 'A' ? 'B' : 'A';
  for (const std::string& other : {std::string(), Stored(key_.id()).signin_digest, near, token + "A",
                                   token.substr(0, 42) + "=", std::string(43, '%')}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(svc_->SigninDevice(other).error().Is(ErrNotFound));
    EXPECT_TRUE(svc_->ConfirmDevice(other, Person("bob"), now_).error().Is(ErrNotFound));
  }

  now_ = now_.Add(Settings{}.code_ttl);
  EXPECT_TRUE(svc_->SigninDevice(token).error().Is(ErrExpired));
  EXPECT_TRUE(svc_->ConfirmDevice(token, Person("bob"), now_).error().Is(ErrExpired));
  EXPECT_TRUE(Stored(key_.id()).owner.empty());
}

TEST_F(SigninTest, EachEnrolmentAndEveryDecisionVoidsTheLinkBefore) {
  auto first = Enroll(key_);
  ASSERT_TRUE(first);
  auto again = Enroll(key_);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->signin_token.empty());
  EXPECT_NE(again->signin_token, first->signin_token);
  EXPECT_TRUE(svc_->SigninDevice(first->signin_token).error().Is(ErrNotFound));
  ASSERT_TRUE(svc_->SigninDevice(again->signin_token));

  // An unsigned enrolment of the known device changes nothing: no new link,
  // and the one shown stays.
  Enrollment stranger;
  stranger.device_id = key_.id();
  stranger.public_key = Bytes(key_.pair.public_key.begin(), key_.pair.public_key.end());
  stranger.key_type = "ed25519";
  auto unchanged = svc_->Enroll(stranger, "198.51.100.1");
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->signin_token.empty());
  EXPECT_TRUE(svc_->SigninDevice(again->signin_token));

  // Approved by its code: the link goes with the code.
  ASSERT_TRUE(svc_->ApproveDevice(again->code, Actor::Approver("alice", "192.0.2.30"), "bob"));
  EXPECT_TRUE(svc_->SigninDevice(again->signin_token).error().Is(ErrNotFound));
  EXPECT_TRUE(Stored(key_.id()).signin_digest.empty());
  // An approved device re-enrolling gets none.
  auto approved = Enroll(key_);
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->approved);
  EXPECT_TRUE(approved->signin_token.empty());

  // Revoked: likewise.
  DeviceKey other;
  auto pending = Enroll(other);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(svc_->RevokeDevice(other.id(), Actor::Admin("root")));
  EXPECT_TRUE(svc_->SigninDevice(pending->signin_token).error().Is(ErrNotFound));

  // With the setting off there is no link, and none made before works.
  DeviceKey third;
  auto before = Enroll(third);
  ASSERT_TRUE(before);
  Use(config::kSignInOff);
  EXPECT_TRUE(svc_->SigninDevice(before->signin_token).error().Is(ErrNotFound));
  EXPECT_TRUE(svc_->ConfirmDevice(before->signin_token, Person("bob"), now_).error().Is(ErrNotFound));
  auto off = Enroll(third);
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->signin_token.empty());
  EXPECT_TRUE(Stored(third.id()).signin_digest.empty());
  Use(config::kSignInWait);
  EXPECT_TRUE(svc_->SigninDevice(before->signin_token).error().Is(ErrNotFound));
}

// "wait": the person becomes the owner, once; an approver of devices who
// is not them approves it, for them and nobody else.
TEST_F(SigninTest, WaitNamesTheOwnerAndLeavesTheApprovalToSomeoneElse) {
  auto e = Enroll(key_);
  ASSERT_TRUE(e);
  const Actor bob =
      Actor::Approver("Bob", "192.0.2.20", audit::SignIn{"corp", "https://idp.example", "u-42", "Bob B.", "oidc"});
  // Naming the owner wants no fresh sign-in: an approver still decides.
  auto d = svc_->ConfirmDevice(e->signin_token, bob, now_.Add(-std::chrono::hours(8)));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->owner, "bob");
  EXPECT_EQ(d->status, store::DeviceStatus::kPending);
  EXPECT_EQ(Stored(key_.id()).owner, "bob");
  // The link is used up.
  EXPECT_TRUE(svc_->ConfirmDevice(e->signin_token, bob, now_).error().Is(ErrNotFound));

  auto events = svc_->Audit(Time(), 100);
  ASSERT_TRUE(events);
  const store::AuditEvent& ev = events->back();
  EXPECT_EQ(ev.action, audit::kDeviceConfirmed);
  EXPECT_EQ(ev.actor, "approver:bob");
  EXPECT_EQ(ev.subject, key_.id());
  for (const auto& [member, want] : std::vector<std::pair<std::string, std::string>>{{"owner", "bob"},
                                                                                     {"provider", "corp"},
                                                                                     {"issuer", "https://idp.example"},
                                                                                     {"subject", "u-42"},
                                                                                     {"display_name", "Bob B."},
                                                                                     {"factor", "oidc"}}) {
    auto it = ev.details.find(member);
    ASSERT_NE(it, ev.details.end()) << member;
    EXPECT_EQ(it->second.AsString(), want) << member;
  }
  EXPECT_FALSE(ev.details.at("approved").AsBool());

  // Bob may not approve his own device; alice may, but only for bob.
  EXPECT_TRUE(svc_->ApproveDevice(e->code, Actor::Approver("bob", "192.0.2.20"), "").error().Is(ErrSelfApproval));
  EXPECT_TRUE(svc_->ApproveDevice(e->code, Actor::Approver("bob", "192.0.2.20"), "carol").error().Is(ErrOwnedByOther));
  const Actor alice = Actor::Approver("alice", "192.0.2.30");
  EXPECT_TRUE(svc_->ApproveDeviceByCode(key_.id(), e->code, alice, "carol").error().Is(ErrOwnedByOther));
  auto approved = svc_->ApproveDeviceByCode(key_.id(), e->code, alice, "");
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->owner, "bob");
  EXPECT_EQ(approved->decided_by, "approver:alice");
}

TEST_F(SigninTest, ADeviceSomeoneElseConfirmedIsRefused) {
  auto e = Enroll(key_);
  ASSERT_TRUE(e);
  ASSERT_TRUE(svc_->ConfirmDevice(e->signin_token, Person("bob"), now_));
  auto renewed = Enroll(key_);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(svc_->ConfirmDevice(renewed->signin_token, Person("carol"), now_).error().Is(ErrOwnedByOther));
  EXPECT_TRUE(svc_->ConfirmDevice(renewed->signin_token, Person("mallory"), now_).error().Is(ErrUnknownOwner));
  EXPECT_EQ(Stored(key_.id()).owner, "bob");
  // The link still serves its owner.
  ASSERT_TRUE(svc_->ConfirmDevice(renewed->signin_token, Person("BOB"), now_));
}

// "approve": approved at once, by that person, who then may not approve
// the requests it makes.
TEST_F(SigninTest, ApproveApprovesAtOnceAndTheOwnerStillDecidesNothingOfTheirOwn) {
  Use(config::kSignInApprove);
  auto e = Enroll(key_);
  ASSERT_TRUE(e);
  // A session signed in long ago (a copied cookie, say) approves nothing
  // and uses nothing up; the wait wants no fresh sign-in.
  const Time stale = now_.Add(-kFreshConfirm - std::chrono::seconds(1));
  auto old = svc_->ConfirmDevice(e->signin_token, Person("bob"), stale);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(ErrSignInAgain)) << old.error().Text();
  EXPECT_EQ(Stored(key_.id()).status, store::DeviceStatus::kPending);
  EXPECT_TRUE(Stored(key_.id()).owner.empty());
  auto d = svc_->ConfirmDevice(e->signin_token, Person("bob"), now_.Add(-kFreshConfirm));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->status, store::DeviceStatus::kApproved);
  EXPECT_EQ(d->decided_by, "approver:bob");
  EXPECT_EQ(d->owner, "bob");
  EXPECT_TRUE(d->code.empty());
  EXPECT_TRUE(svc_->Audit(Time(), 100)->back().details.at("approved").AsBool());
  HistoryQuery q;
  q.decision = "device";
  auto history = svc_->History(q);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().event.action, audit::kDeviceConfirmed);

  auto r = Ask(key_, "bob");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(svc_->Approve(r->id, "bob", Actor::Approver("bob", "192.0.2.20")).error().Is(ErrSelfApproval));
  auto done = svc_->Approve(r->id, "carol", Actor::Approver("carol", "192.0.2.40"));
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, store::RequestStatus::kApproved);
}

}  // namespace
}  // namespace zel::server::approval
