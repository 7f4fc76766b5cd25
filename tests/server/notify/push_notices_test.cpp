// Push notices through a real push service on loopback, which reads each
// message as the browser would: only approvers who may decide a request
// are sent it, a subscription the service calls gone is deleted, and one
// asked to wait is tried again.

#include "server/notify/push_notices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "json/reader.h"
#include "server/push/base64url.h"
#include "server/push/push_test_util.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"
#include "support/http_server.h"

namespace zel::server::notify {
namespace {

using namespace std::chrono_literals;

// One browser key for every subscription; each approver's endpoint is
// /push/<name>, answered with the statuses given for it in turn (201 once
// they run out).
class PushService {
 public:
  explicit PushService(std::map<std::string, std::vector<int>> answers) : answers_(std::move(answers)) {
    browser_ = *push::generateP256();
    // Web Push uses a 16-byte authentication secret, shared by browser and sender, besides the
    // browser's P-256 key.
    auth_ = Bytes(16);
    EXPECT_TRUE(crypto::RandomBytes(auth_));
    server_.server().Post(R"(/push/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string who = req.matches[1];
      auto& queue = answers_[who];
      // Statuses are kept per approver, so one subscription's refusals do not shift the answers
      // another one gets.
      res.status = queue.empty() ? 201 : queue.front();
      if (!queue.empty()) queue.erase(queue.begin());
      // Zero seconds lets the second try come at once instead of slowing the test.
      if (res.status == 429) res.set_header("Retry-After", "0");
      auto m = push::testing::Decrypt(AsBytes(req.body), browser_, auth_);
      // A message that cannot be read is kept as text, so it still counts towards WaitFor and its
      // cause shows up in the failed comparison.
      got_[who].push_back(m ? m->plaintext : "undecryptable: " + m.error().Text());
      cv_.notify_all();
    });
    server_.Start();
  }
  store::PushSubscription For(const std::string& approver) const {
    const std::string endpoint = server_.URL() + "/push/" + approver;
    return {approver + "-phone", approver, endpoint, *push::publicPoint(browser_), auth_,
            Time::FromUnix(1),   Time(),   "test"};
  }
  // Waits (bounded) until `n` posts in all have come.
  std::map<std::string, std::vector<std::string>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The sum is over all approvers and includes posts that were refused, so a 429 and its retry
    // count as two.
    cv_.wait_for(lock, 10s, [&] {
      std::size_t all = 0;
      for (const auto& [who, list] : got_) all += list.size();
      return all >= n;
    });
    return got_;
  }

 private:
  zel::testing::LocalServer server_;
  push::P256Key browser_;
  Bytes auth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<int>> answers_;
  std::map<std::string, std::vector<std::string>> got_;
};

class PushNoticesTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only leaves that function; without this wrapper the code
    // below would go on to use a store that may not be there.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    config::Rule sre;
    sre.name = "prod";
    sre.groups = {"sre"};
    approval::Settings s;
    s.rules = {sre};
    svc_ = std::make_unique<approval::Service>(*store_, issuer_, s, Clock());
    // olga is in sre too, but asks: she never decides her own request.
    for (const char* name : {"alice", "bob", "dave", "olga"}) Person(name, {"sre"});
    Person("carol", {"dba"});
  }

  void Person(const std::string& name, std::vector<std::string> groups) {
    store::Approver a;
    a.name = name;
    a.groups = std::move(groups);
    ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
  }

  // Takes the whole way to a pending request: enroll the device, let an admin approve it for the
  // owner, then send a signed message. The fixture has one device key, so each call enrolls the
  // same device ID.
  Result<store::Request> Ask(const std::string& owner, const std::string& reason) {
    approval::Enrollment e;
    e.device_id = key_.id();
    e.public_key = Bytes(key_.pair.public_key.begin(), key_.pair.public_key.end());
    e.key_type = "ed25519";
    e.name = owner + "'s laptop";
    auto enrolled = svc_->Enroll(e, "127.0.0.1");
    // ASSERT macros return without a value and cannot be used in a function that returns a Result,
    // so failures here do not stop the steps that follow.
    EXPECT_TRUE(enrolled) << enrolled.error().Text();
    EXPECT_TRUE(svc_->ApproveDevice(enrolled->code, approval::Actor::Admin("ops"), owner));
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = owner;
    m.Reason = reason;
    m.DeviceKeyID = key_.id();
    // The device key signs the fresh public key that is to be certified, which ties the request to
    // the enrolled device.
    auto sig = crypto::Ed25519Sign(key_.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    // Taken from the fixture's time and not from the system clock.
    m.Timestamp = now_;
    return svc_->CreateRequest(m, "10.0.0.9");
  }

  // The service gets only a raw pointer and the caller owns the notifier. Tests therefore stop it
  // and set the listener back to null before it is destroyed.
  std::unique_ptr<PushNotifier> Notifier() {
    auto sender = push::Sender::New(*push::VapidKey::Generate(), {.subject = "mailto:ops@example.com"});
    EXPECT_TRUE(sender) << sender.error().Text();
    auto n = std::make_unique<PushNotifier>(*svc_, *store_, std::move(*sender),
                                            PushOptions{.pages = "https://zel.example.com", .first_pause = 1ms});
    svc_->SetListener(n.get());
    return n;
  }

  zel::testing::FakeIssuer issuer_;
  zel::testing::FakeDeviceKey key_;
  std::unique_ptr<approval::Service> svc_;
};

TEST_F(PushNoticesTest, OnlyApproversWhoMayDecideAreSentAndGoneSubscriptionsGo) {
  // bob's browser is gone; dave's push service asks to wait once.
  PushService service({{"bob", {410}}, {"dave", {429}}});
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    for (const char* name : {"alice", "bob", "carol", "dave", "olga"})
      ZEL_TRY(tx.PutPushSubscription(service.For(name)));
    return {};
  }));
  // Listening has to start before Ask, as the creation of the request is what sets off the pushes.
  // Ask also enrolls and approves a device meanwhile, but alice's single message shows that only
  // the request reaches her.
  auto pusher = Notifier();
  auto r = Ask("olga", "deploy fix");
  ASSERT_TRUE(r) << r.error().Text();

  // alice, bob (gone) and dave twice.
  auto got = service.WaitFor(4);
  pusher->Stop(5s);
  svc_->SetListener(nullptr);
  EXPECT_FALSE(got.contains("carol")) << "another group's approver";
  EXPECT_FALSE(got.contains("olga")) << "the requester";
  ASSERT_EQ(got["alice"].size(), 1u);
  EXPECT_EQ(got["dave"].size(), 2u);
  auto notice = json::Parse(got["alice"][0]);
  ASSERT_TRUE(notice) << got["alice"][0];
  EXPECT_EQ(notice->Find("title")->AsString(), "zel: olga wants olga@db1");
  EXPECT_EQ(notice->Find("body")->AsString(), "deploy fix");
  EXPECT_EQ(notice->Find("url")->AsString(), "https://zel.example.com/ui/requests/" + r->id);

  // Read after Stop, so that the notifier's own writes to the subscriptions are done.
  ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.ListPushSubscriptions("bob")->empty());
    auto alice = *tx.ListPushSubscriptions("alice");
    EXPECT_EQ(alice.size(), 1u);
    // An accepted push has to leave its time on the subscription. The emptiness test comes first
    // because the EXPECT above does not stop the test, and alice[0] must not be read from an empty
    // list.
    EXPECT_FALSE(alice.empty() || alice[0].last_ok.IsZero());
    return {};
  }));
}

TEST_F(PushNoticesTest, ARequestDecidedBeforeItsTurnIsNotSent) {
  PushService service({});
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutPushSubscription(service.For("alice")); }));
  auto r = Ask("olga", "");
  ASSERT_TRUE(r);
  ASSERT_TRUE(svc_->Deny(r->id, "not now", "bob", approval::Actor::Admin("ops")));
  // Created only after the denial, so the service's own notices have no listener and the one
  // handed in below is the only candidate.
  auto pusher = Notifier();
  // The copy in r dates from before the denial and still says pending, so the notifier has to look
  // up the current state to know that nothing is left to decide.
  pusher->Notify({approval::kNoticeRequestCreated, *r, {}});
  pusher->Stop(5s);
  svc_->SetListener(nullptr);
  // Waiting for 0 posts returns at once with whatever has come, so the check relies on Stop having
  // worked off the queue first.
  EXPECT_TRUE(service.WaitFor(0).empty());
}

}  // namespace
}  // namespace zel::server::notify
