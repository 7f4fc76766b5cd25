// Enrolments from strangers: bounded in all and per network, told once per
// device that starts waiting, cleared once their codes have long run out,
// and their texts stored without characters a reader could not see.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

class Told : public Listener {
 public:
  void Notify(const Notice& n) override {
    std::lock_guard lock(mu_);
    devices.push_back(n.device.id);
  }
  std::mutex mu_;
  std::vector<std::string> devices;
};

class EnrollFloodTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    Settings s;
    s.max_pending = 5;
    s.max_pending_per_network = 3;
    s.code_ttl = std::chrono::seconds(600);
    s.expired_kept = std::chrono::seconds(3600);
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    svc_->SetListener(&told_);
  }

  static Enrollment EnrollmentOf(const DeviceKey& k, std::string name = "laptop") {
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = std::move(name);
    e.hostname = "laptop";
    e.os_type = "linux";
    return e;
  }

  Result<EnrollResult> Enroll(const std::string& address) {
    keys_.emplace_back();
    return svc_->Enroll(EnrollmentOf(keys_.back()), address);
  }

  std::size_t Stored() {
    auto all = svc_->Devices();
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  std::size_t AuditEvents() {
    auto events = svc_->Audit(Time(), 100000);
    EXPECT_TRUE(events);
    return events ? events->size() : 0;
  }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Told told_;
  std::deque<DeviceKey> keys_;
};

TEST_F(EnrollFloodTest, APrefixIsCappedOthersStillEnrollAndARefusalWritesNothing) {
  // One /24, from three addresses in it: the fourth device is refused.
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) ASSERT_TRUE(Enroll(a)) << a;
  const std::size_t events = AuditEvents();
  auto refused = Enroll("192.0.2.200");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyWaiting));
  EXPECT_NE(refused.error().Text().find("192.0.2.0/24"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(Stored(), 3u);
  EXPECT_EQ(AuditEvents(), events);
  EXPECT_EQ(told_.devices.size(), 3u);

  // One IPv6 /64 likewise; a mapped IPv4 address counts in its /24.
  EXPECT_TRUE(Enroll("2001:db8:0:1::1"));
  EXPECT_TRUE(Enroll("::ffff:198.51.100.1"));
  // Five wait in all: every network is refused now.
  refused = Enroll("203.0.113.9");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTooManyWaiting));
  EXPECT_EQ(Stored(), 5u);

  // A device that waits keeps its place: enrolling again (proving nothing)
  // is answered, and is not a new place nor a new notice.
  auto again = svc_->Enroll(EnrollmentOf(keys_.front()), "192.0.2.1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(told_.devices.size(), 5u);

  // Deciding one frees its place.
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    store::Approver a;
    a.name = "alice";
    return tx.PutApprover(a);
  }));
  ASSERT_TRUE(svc_->ApproveDevice(keys_.front().id(), Actor::Admin("root"), "alice"));
  EXPECT_TRUE(Enroll("203.0.113.9"));

  // Once codes run out, the places are free again.
  now_ = now_.Add(std::chrono::seconds(601));
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) EXPECT_TRUE(Enroll(a)) << a;
}

TEST_F(EnrollFloodTest, PendingDevicesWhoseCodesRanOutLongAgoAreCleared) {
  ASSERT_TRUE(Enroll("192.0.2.1"));
  now_ = now_.Add(std::chrono::seconds(1800));
  ASSERT_TRUE(Enroll("198.51.100.1"));

  // The first code ran out at 600 s; it is kept for an hour after that,
  // counted to the minute.
  now_ = now_.Add(std::chrono::seconds(600 + 3600 - 60 - 1800));
  auto swept = svc_->Sweep();
  ASSERT_TRUE(swept) << swept.error().Text();
  EXPECT_EQ(swept->devices_cleared, 0);
  now_ = now_.Add(std::chrono::seconds(120));
  swept = svc_->Sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->devices_cleared, 1);
  ASSERT_EQ(Stored(), 1u);
  EXPECT_EQ((*svc_->Devices())[0].id, keys_.back().id());
  auto events = svc_->Audit(Time(), 100);
  EXPECT_EQ(events->back().action, "device.cleared");
  EXPECT_EQ(events->back().details.at("count").AsDouble(), 1);

  // A sweep within the same minute clears nothing more, and writes nothing.
  const std::size_t n = AuditEvents();
  EXPECT_EQ(svc_->Sweep()->devices_cleared, 0);
  EXPECT_EQ(AuditEvents(), n);
  // The user of a cleared device enrolls again as new.
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(keys_.front()), "192.0.2.1"));
  EXPECT_EQ(Stored(), 2u);
}

// Enrolments that change nothing (refused, or unsigned for a known device)
// are audited so a flood is seen, but only as many as the places within a
// code's lifetime: past that they leave nothing behind.
TEST_F(EnrollFloodTest, RefusalsAreAuditedUpToTheCapWithinACodesLifetime) {
  Settings s;
  s.max_pending = 3;
  s.require_proof = true;
  svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
  auto refusals = [&] {
    auto events = svc_->Audit(Time(), 1000);
    return std::count_if(events->begin(), events->end(),
                         [](const store::AuditEvent& e) { return e.action == "device.enroll_refused"; });
  };
  for (int i = 0; i < 10; ++i) {
    auto r = Enroll("192.0.2." + std::to_string(i));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnproven));
  }
  EXPECT_EQ(refusals(), 3);
  EXPECT_EQ(Stored(), 0u);
  // A code's lifetime later, they are recorded again.
  now_ = now_.Add(s.code_ttl + std::chrono::seconds(1));
  EXPECT_FALSE(Enroll("192.0.2.1"));
  EXPECT_EQ(refusals(), 4);
}

TEST_F(EnrollFloodTest, DeviceTextsAreStoredWithoutInvisibleCharacters) {
  DeviceKey k;
  Enrollment e = EnrollmentOf(k,
                              "lap\xE2\x80\xAEtop\xE2\x80\x8B\xE2\x81\xA6"
                              "x\xE2\x81\xA9\xEF\xBB\xBF\xF3\xA0\x80\x81\x1b[2J\xC2\x9B");
  e.hostname = "host\xE2\x80\x8D\xE2\x80\x8Fname";
  e.os_version =
      "6.1\xE2\x81\xA0-\xC2\xAD"
      "1";
  auto r = svc_->Enroll(e, "192.0.2.1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->device.name, "laptopx[2J");
  EXPECT_EQ(r->device.hostname, "hostname");
  EXPECT_EQ(r->device.os_version, "6.1-1");
  // Visible text beyond ASCII is kept.
  DeviceKey k2;
  r = svc_->Enroll(EnrollmentOf(k2, "Jürgen's \xF0\x9F\x94\x91 Mac"), "192.0.2.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device.name, "Jürgen's \xF0\x9F\x94\x91 Mac");
}

}  // namespace
}  // namespace zel::server::approval
