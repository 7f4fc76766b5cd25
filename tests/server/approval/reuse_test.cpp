// Reuse windows and per-rule extensions: an approval that covers a short
// burst of requests from one device for one login on one host, on a real
// SQLite file with a clock the tests move.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

class ReuseTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    for (const char* name : {"alice", "root"}) {
      store::Approver a;
      a.name = name;
      a.approves = std::string_view(name) == "root";
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
    burst_.name = "burst";
    burst_.hosts = {"db*"};
    burst_.logins = {"{owner}", "deploy"};
    burst_.reuse = std::chrono::seconds(600);
    burst_.reuse_max = 3;
    Use({burst_});
  }

  void Use(std::vector<config::Rule> rules) {
    settings_.rules = std::move(rules);
    svc_ = std::make_unique<Service>(*store_, issuer_, settings_, Clock());
  }

  void Approved(const DeviceKey& k) {
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = e.hostname = "laptop";
    e.os_type = "linux";
    auto in = svc_->Enroll(e, "127.0.0.1");
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(svc_->ApproveDevice(in->code, Actor::Admin("ops"), "alice"));
  }

  protocol::CertRequestMsg Msg(const DeviceKey& k, const std::string& user = "alice", const std::string& host = "db1") {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = user;
    m.DeviceKeyID = k.id();
    auto sig = crypto::Ed25519Sign(k.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    return m;
  }

  store::Request Ask(Service& svc, const DeviceKey& k, const std::string& user = "alice",
                     const std::string& host = "db1") {
    auto r = svc.CreateRequest(Msg(k, user, host), "10.0.0.9");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Request{};
  }
  store::Request Ask(const DeviceKey& k, const std::string& user = "alice", const std::string& host = "db1") {
    return Ask(*svc_, k, user, host);
  }
  store::Request ApproveFirst(const DeviceKey& k) {
    auto first = Ask(k);
    EXPECT_EQ(first.status, store::RequestStatus::kPending);
    auto ok = svc_->Approve(first.id, "root", Actor::Admin("root"));
    EXPECT_TRUE(ok) << ok.error().Text();
    return ok ? *ok : store::Request{};
  }

  zel::testing::FakeIssuer issuer_;
  Settings settings_;
  config::Rule burst_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ReuseTest, AnApprovalCoversTheSameDeviceLoginAndHostUpToItsCap) {
  DeviceKey k, other;
  Approved(k);
  Approved(other);
  const store::Request first = ApproveFirst(k);
  EXPECT_EQ(first.reuse_first, first.id);
  EXPECT_EQ(first.reuse_remaining, 2);
  EXPECT_TRUE(first.reuse_until.Equal(now_.Add(std::chrono::seconds(600))));

  // The same device, login and host (in another spelling): at once, each
  // with a certificate of its own.
  auto second = Ask(k, "alice", "DB1.");
  ASSERT_EQ(second.status, store::RequestStatus::kApproved);
  EXPECT_EQ(second.decided_by, "reuse:" + first.id);
  EXPECT_EQ(second.reuse_first, first.id);
  EXPECT_EQ(second.reuse_remaining, 1);
  EXPECT_NE(second.serial, first.serial);
  EXPECT_EQ(second.certificate, zel::testing::FakeIssuer::Marker(second.serial));

  // Another login, host or device is not covered.
  EXPECT_EQ(Ask(k, "deploy").status, store::RequestStatus::kPending);
  EXPECT_EQ(Ask(k, "alice", "db2").status, store::RequestStatus::kPending);
  EXPECT_EQ(Ask(other).status, store::RequestStatus::kPending);

  auto third = Ask(k);
  EXPECT_EQ(third.status, store::RequestStatus::kApproved);
  EXPECT_EQ(third.reuse_remaining, 0);
  // The cap: three connections in all.
  EXPECT_EQ(Ask(k).status, store::RequestStatus::kPending);
  auto live = svc_->Grants();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());

  // Audited as covered by the first approval, and listed as approved.
  auto events = svc_->Audit(Time(), 1000);
  ASSERT_TRUE(events);
  int covered = 0;
  for (const auto& e : *events) {
    if (e.action != audit::kRequestCovered) continue;
    ++covered;
    EXPECT_EQ(e.actor, "gateway");
    EXPECT_EQ(e.details.at("covered_by").AsString(), first.id);
  }
  EXPECT_EQ(covered, 2);
  HistoryQuery q;
  q.decision = "approved";
  auto approved = svc_->History(q);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->size(), 3u);
}

TEST_F(ReuseTest, AWindowEndsWithItsTimeOrWhenEndedAndNeverOpensByDefault) {
  DeviceKey k;
  Approved(k);
  ApproveFirst(k);
  now_ = now_.Add(std::chrono::seconds(600));
  const store::Request waiting = Ask(k);
  EXPECT_EQ(waiting.status, store::RequestStatus::kPending);

  // The next approval opens a new window, which the waiting request joins.
  const store::Request again = ApproveFirst(k);
  EXPECT_EQ(svc_->GetRequest(waiting.id)->reuse_first, again.id);
  auto live = svc_->Grants();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].request_id, again.id);
  EXPECT_EQ((*live)[0].used, 2);
  auto ended = svc_->EndGrant(again.id, Actor::Approver("root", "10.0.0.1"));
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(ended->ended_by, "approver:root");
  EXPECT_EQ(Ask(k).status, store::RequestStatus::kPending);
  auto twice = svc_->EndGrant(again.id, Actor::Admin("root"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrNotFound));
  EXPECT_TRUE(svc_->EndGrant("req_none", Actor::Admin("root")).error().Is(ErrNotFound));

  // A rule that says nothing of reuse opens no window; nor does one whose
  // reuse was taken away since the window opened.
  config::Rule plain = burst_;
  plain.reuse = std::chrono::seconds(0);
  ApproveFirst(k);
  Use({plain});
  EXPECT_EQ(Ask(k).status, store::RequestStatus::kPending);
  const store::Request none = ApproveFirst(k);
  EXPECT_TRUE(none.reuse_first.empty());
  EXPECT_EQ(Ask(k).status, store::RequestStatus::kPending);
}

// Tools that ask at once all wait for the first approval: it covers them,
// in the order they came, up to the cap; another login still waits.
TEST_F(ReuseTest, ABurstWaitingForTheFirstApprovalIsCoveredByIt) {
  DeviceKey k;
  Approved(k);
  std::vector<store::Request> burst;
  for (int i = 0; i < 4; ++i) {
    burst.push_back(Ask(k));
    now_ = now_.Add(std::chrono::seconds(1));
  }
  const store::Request deploy = Ask(k, "deploy");
  ASSERT_TRUE(svc_->Approve(burst[1].id, "root", Actor::Admin("root")));
  auto status = [&](const store::Request& r) { return svc_->GetRequest(r.id)->status; };
  EXPECT_EQ(status(burst[0]), store::RequestStatus::kApproved);
  EXPECT_EQ(status(burst[2]), store::RequestStatus::kApproved);
  EXPECT_EQ(status(burst[3]), store::RequestStatus::kPending);  // past the cap of three
  EXPECT_EQ(status(deploy), store::RequestStatus::kPending);
  auto covered = *svc_->GetRequest(burst[2].id);
  EXPECT_EQ(covered.reuse_first, burst[1].id);
  EXPECT_EQ(covered.reuse_remaining, 0);
  EXPECT_EQ(covered.decided_by, "reuse:" + burst[1].id);
  EXPECT_NE(covered.serial, svc_->GetRequest(burst[0].id)->serial);
}

// A lock ends the windows it touches: lifting it does not bring them back.
TEST_F(ReuseTest, ALockEndsTheWindowsItTouches) {
  DeviceKey k;
  Approved(k);
  for (auto [kind, name] : {std::pair{LockKind::kHost, "DB1"}, std::pair{LockKind::kUser, "Alice"},
                            std::pair{LockKind::kDevice, "device"}}) {
    SCOPED_TRACE(name);
    ApproveFirst(k);
    auto deploy = Ask(k, "deploy");  // a second window on the same host, for another login
    ASSERT_TRUE(svc_->Approve(deploy.id, "root", Actor::Admin("root")));
    ASSERT_EQ(svc_->Grants()->size(), 2u);
    const std::string target = std::string(name) == "device" ? k.id() : name;
    ASSERT_TRUE(svc_->AddLock(kind, target, std::chrono::seconds(0), "incident", Actor::Admin("root")));
    ASSERT_TRUE(svc_->LiftLock(kind, target, Actor::Admin("root")));
    EXPECT_TRUE(svc_->Grants()->empty());
    EXPECT_EQ(Ask(k).status, store::RequestStatus::kPending);
  }
}

TEST_F(ReuseTest, TheDecidingRuleSetsTheExtensionsAndTheGlobalListStandsForTheRest) {
  DeviceKey k;
  Approved(k);
  config::Rule tty = burst_;
  tty.reuse = std::chrono::seconds(0);
  tty.extensions = std::vector<std::string>{"permit-pty", "permit-agent-forwarding"};
  Use({tty});
  ApproveFirst(k);
  ASSERT_FALSE(issuer_.specs.empty());
  EXPECT_EQ(issuer_.specs.back().extensions, *tty.extensions);

  // Port forwarding is allowed by default: ssh -L works.
  EXPECT_EQ(settings_.extensions, (std::vector<std::string>{"permit-pty", "permit-port-forwarding"}));
  Use({});
  ApproveFirst(k);
  EXPECT_EQ(issuer_.specs.back().extensions, settings_.extensions);
}

// Writers of every handle take turns, so a burst on many connections at
// once is counted exactly: each covered request has its own certificate
// and the cap is never passed.
TEST_F(ReuseTest, ParallelRequestsInAWindowAreCountedExactly) {
  config::Rule wide = burst_;
  wide.reuse_max = 6;
  Use({wide});
  DeviceKey k;
  Approved(k);
  const store::Request first = ApproveFirst(k);
  constexpr int kParallel = 10;
  std::mutex mu;
  std::vector<store::Request> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&] {
      auto handle = Open();
      Service svc(*handle, issuer_, settings_, Clock());
      store::Request r = Ask(svc, k);
      std::lock_guard lock(mu);
      got.push_back(std::move(r));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> serials{first.serial};
  std::set<std::int64_t> remaining;
  int approved = 0;
  for (const store::Request& r : got) {
    if (r.status != store::RequestStatus::kApproved) {
      EXPECT_EQ(r.status, store::RequestStatus::kPending);
      continue;
    }
    ++approved;
    serials.insert(r.serial);
    remaining.insert(r.reuse_remaining);
  }
  EXPECT_EQ(approved, 5);
  EXPECT_EQ(serials.size(), 6u);
  EXPECT_EQ(remaining, (std::set<std::int64_t>{0, 1, 2, 3, 4}));
  std::optional<store::Grant> g;
  ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(g, tx.GetGrant(first.id));
    return {};
  }));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->used, 6);
}

}  // namespace
}  // namespace zel::server::approval
