// Approvals under a rule that wants a passkey, on a real SQLite file with
// real ES256 assertions: only the approver's own passkey, user verified,
// answering the one challenge made for this request in this session, once.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"
#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"
#include "support/test_passkey.h"

namespace zel::server::approval {
namespace {

using zel::testing::TestPasskey;

// Puts requests under a passkey rule through Approve and checks who gets through, what is audited
// and what stays pending. Ask creates a request, Proof fetches a challenge from PasskeyOptions and
// has a test passkey answer it, and Approve checks that answer. The order matters, since a
// challenge is bound to one request and session and is spent by its first use. Some tests build a
// further Service on the same store, to see what holds under other settings.
constexpr std::string_view kRP = "localhost";
// The relying party id is the bare host, while the origin adds scheme and port. Assertions are
// made with both, so they have to agree with what SetRelyingParty was given.
constexpr std::string_view kOrigin = "http://localhost:8444";

// Sets up alice and bob as approvers with one passkey each, and olga, who may not approve but owns
// the device that asks.
class PasskeyApprovalTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // Comes first because the service below is built on store_, and a failure here stops the
    // set-up.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    config::Rule guarded;
    guarded.name = "guarded";
    // Ask's default host, prod1, meets this rule and needs a passkey; dev1 does not match it.
    guarded.hosts = {"prod*"};
    guarded.approve_with = std::string(config::kApproveWithPasskey);
    Settings s;
    s.rules = {guarded};
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    svc_->SetRelyingParty({std::string(kRP), {std::string(kOrigin)}});
    for (const char* name : {"alice", "bob", "olga"}) {
      store::Approver a;
      a.name = name;
      // `name` is a plain char pointer, so without the string_view the comparison would be of
      // addresses and not of text.
      a.approves = std::string_view(name) != "olga";
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
    Register("alice", alice_key_);
    Register("bob", bob_key_);
    Enrollment e;
    e.device_id = device_.id();
    e.public_key = Bytes(device_.pair.public_key.begin(), device_.pair.public_key.end());
    e.key_type = "ed25519";
    auto enrolled = svc_->Enroll(e, "127.0.0.1");
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    ASSERT_TRUE(svc_->ApproveDevice(enrolled->code, Actor::Admin("ops"), "olga"));
  }

  // Writes the passkey straight into the store, with no registration exchange, and with a last use
  // of Time() that the first test sees change.
  void Register(const std::string& name, const TestPasskey& k) {
    store::Passkey p{k.id(), name, k.CoseKey(), -7, 0, name + "'s key", now_, Time()};
    ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.AddPasskey(p); }));
  }

  // Each call makes a new key pair and has the device key sign its public half, so two calls for
  // one host give two separate requests. A failure is recorded and an empty request returned,
  // since a function with a return value cannot use ASSERT.
  store::Request Ask(const std::string& host = "prod1") {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = "olga";
    m.DeviceKeyID = device_.id();
    auto sig = crypto::Ed25519Sign(device_.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    auto r = svc_->CreateRequest(m, "10.0.0.9");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Request{};
  }

  // What alice's (or `key`'s) browser posts for request `id` in `session`.
  PasskeyProof Proof(const std::string& id, const std::string& approver, TestPasskey& key,
                     const std::string& session = "sess-a", TestPasskey::Flags flags = {}) {
    // The challenge is made for `approver` but answered by `key`; keeping them apart lets a test
    // answer alice's challenge with bob's passkey. Each call asks for a new challenge.
    auto c = svc_->PasskeyOptions(id, approver, session);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return {};
    auto made = key.Assert(kRP, kOrigin, c->challenge, flags);
    return {{key.id(), made.client_data_json, made.authenticator_data, made.signature, {}}, session};
  }

  // Counts over the whole trail, up to 1000 events, so callers compare running totals.
  int Count(std::string_view action) {
    auto events = svc_->Audit(Time(), 1000);
    return static_cast<int>(
        std::count_if(events->begin(), events->end(), [&](const store::AuditEvent& e) { return e.action == action; }));
  }

  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  zel::testing::FakeDeviceKey device_;
  TestPasskey alice_key_, bob_key_;
  const Actor alice_ = Actor::Approver("alice", "192.0.2.1");
};

TEST_F(PasskeyApprovalTest, TheApproversOwnUserVerifiedPasskeyApprovesAndItsCounterMoves) {
  store::Request r = Ask();
  ASSERT_TRUE(svc_->NeedsPasskey(r));
  PasskeyProof p = Proof(r.id, "alice", alice_key_);
  auto done = svc_->Approve(r.id, "alice", alice_, &p);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->status, store::RequestStatus::kApproved);

  auto events = svc_->Audit(Time(), 1000);
  auto approved = std::find_if(events->begin(), events->end(),
                               [](const store::AuditEvent& e) { return e.action == audit::kRequestApproved; });
  ASSERT_NE(approved, events->end());
  EXPECT_EQ(approved->details["factor"].AsString(), "passkey");
  ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
    auto k = tx.GetPasskey(alice_key_.id());
    // One assertion moves the count to 1 and the last use to now_, which shows that the approval
    // wrote the passkey back.
    EXPECT_EQ((*k)->sign_count, 1);
    EXPECT_TRUE((*k)->last_used.Equal(now_));
    return {};
  }));
  // A rule that does not ask for one is approved as before.
  store::Request plain = Ask("dev1");
  EXPECT_FALSE(svc_->NeedsPasskey(plain));
  EXPECT_TRUE(svc_->Approve(plain.id, "bob", Actor::Approver("bob", "192.0.2.2")));
}

TEST_F(PasskeyApprovalTest, AnApprovalWithoutTheRightAssertionIsRefusedAndAudited) {
  store::Request r = Ask();
  store::Request other = Ask();
  struct Case {
    const char* name;
    // A function and not a ready proof, so each challenge is made just before its use and the
    // expired case moves the clock only when its turn comes.
    std::function<std::optional<PasskeyProof>()> proof;
    const char* check;  // as the audit trail names it
  };
  const Case cases[] = {
      // The command line and a stolen cookie alike have none.
      {"no assertion", [&] { return std::nullopt; }, "none"},
      // A challenge for alice answered by bob's key.
      {"another approver's passkey", [&] { return std::optional(Proof(r.id, "alice", bob_key_)); }, "credential"},
      {"a challenge for another request", [&] { return std::optional(Proof(other.id, "alice", alice_key_)); },
       "binding"},
      {"a challenge for another session",
       [&] {
         PasskeyProof p = Proof(r.id, "alice", alice_key_, "sess-a");
         // The assertion is untouched; only the session it is presented from differs from the one
         // its challenge was made for.
         p.session = "sess-stolen";
         return std::optional(p);
       },
       "binding"},
      {"no user verification",
       [&] {
         return std::optional(Proof(r.id, "alice", alice_key_, "sess-a", {true, false}));
       },
       "user_verified"},
      {"a forged signature",
       [&] {
         PasskeyProof p = Proof(r.id, "alice", alice_key_);
         // Flipping one bit keeps the length and leaves the rest of the proof as made, so the
         // signature check is the one that fails.
         p.assertion.signature.back() ^= 1;
         return std::optional(p);
       },
       "signature"},
      {"an expired challenge",
       [&] {
         PasskeyProof p = Proof(r.id, "alice", alice_key_);
         // Moves the clock by exactly the challenge's life, with nothing added: a challenge has
         // already expired at that instant.
         now_ = now_.Add(kApprovalChallengeLife);
         return std::optional(p);
       },
       "expired"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.proof();
    auto out = svc_->Approve(r.id, "alice", alice_, p ? &*p : nullptr);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(ErrPasskeyRequired)) << out.error().Text();
    // Each refusal must add exactly one event: the first case expects a total of 1, the seventh 7.
    EXPECT_EQ(Count(audit::kPasskeyRefused), ++refused);
    auto events = svc_->Audit(Time(), 1000);
    EXPECT_EQ(events->back().details["check"].AsString(), c.check);
  }
  // The expired case moved the clock, so it is set again before bob gets a challenge of his own.
  now_ = Time::FromUnix(1'800'000'000);
  auto still = svc_->GetRequest(r.id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, store::RequestStatus::kPending);
  // Seven refused tries leave the request pending with no approval counted.
  EXPECT_EQ(still->approvals, 0);
  // Bob, the approver's peer, is not refused by anything alice did.
  PasskeyProof bobs = Proof(r.id, "bob", bob_key_, "sess-b");
  EXPECT_TRUE(svc_->Approve(r.id, "bob", Actor::Approver("bob", "192.0.2.2"), &bobs));
}

// Each service here shares the store with svc_ but lacks the rule named "guarded", so the need for
// a passkey has to come from the stored request and not from the current rules.
TEST_F(PasskeyApprovalTest, ARequestKeepsNeedingAPasskeyWhateverBecomesOfItsRule) {
  store::Request r = Ask();
  config::Rule renamed;
  renamed.name = "guarded-v2";
  renamed.hosts = {"prod*"};
  renamed.approve_with = std::string(config::kApproveWithPasskey);
  const std::vector<config::Rule> configs[] = {{renamed}, {}};  // renamed, then removed
  for (const auto& rules : configs) {
    SCOPED_TRACE(rules.empty() ? "rule removed" : "rule renamed");
    Settings s;
    s.rules = rules;
    Service restarted(*store_, issuer_, s, Clock());
    restarted.SetRelyingParty({std::string(kRP), {std::string(kOrigin)}});
    auto got = restarted.GetRequest(r.id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(restarted.NeedsPasskey(*got));
    auto cookie_only = restarted.Approve(r.id, "alice", alice_);
    ASSERT_FALSE(cookie_only);
    EXPECT_TRUE(cookie_only.error().Is(ErrPasskeyRequired)) << cookie_only.error().Text();
  }
  Service restarted(*store_, issuer_, Settings{}, Clock());
  restarted.SetRelyingParty({std::string(kRP), {std::string(kOrigin)}});
  // Proof would ask svc_ for the challenge, so its steps are spelled out here to have one service
  // both make the challenge and check the answer.
  auto c = restarted.PasskeyOptions(r.id, "alice", "sess-a");
  ASSERT_TRUE(c) << c.error().Text();
  auto made = alice_key_.Assert(kRP, kOrigin, c->challenge, {});
  PasskeyProof p{{alice_key_.id(), made.client_data_json, made.authenticator_data, made.signature, {}}, "sess-a"};
  auto done = restarted.Approve(r.id, "alice", alice_, &p);
  EXPECT_TRUE(done) << done.error().Text();
}

TEST_F(PasskeyApprovalTest, AChallengeIsSpentByItsFirstUseWhateverCameOfIt) {
  store::Request r = Ask();
  PasskeyProof p = Proof(r.id, "alice", alice_key_, "sess-a");
  PasskeyProof wrong_session = p;
  wrong_session.session = "sess-other";
  // Refused for its session, yet this try spends the challenge that `p` also answers.
  ASSERT_FALSE(svc_->Approve(r.id, "alice", alice_, &wrong_session));
  // The same assertion, now from its own session: its challenge is gone.
  auto again = svc_->Approve(r.id, "alice", alice_, &p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPasskeyRequired));

  // And a good approval's assertion approves nothing more.
  PasskeyProof good = Proof(r.id, "alice", alice_key_, "sess-a");
  ASSERT_TRUE(svc_->Approve(r.id, "alice", alice_, &good));
  // `r` is already decided, so the replay aims at a new pending request; the refusal is then about
  // the passkey and not about the request's state.
  store::Request next = Ask();
  auto replayed = svc_->Approve(next.id, "alice", alice_, &good);
  ASSERT_FALSE(replayed);
  EXPECT_TRUE(replayed.error().Is(ErrPasskeyRequired));
}

TEST_F(PasskeyApprovalTest, OptionsNameOnlyTheApproversPasskeysAndNeedOne) {
  store::Request r = Ask();
  // Asked as "Alice" but stored as "alice": the approver is found whatever the case. Bob's passkey
  // must not appear in the list.
  auto c = svc_->PasskeyOptions(r.id, "Alice", "sess-a");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->rp_id, kRP);
  EXPECT_EQ(c->credentials, std::vector<Bytes>{alice_key_.id()});
  EXPECT_EQ(c->challenge.size(), 32u);
  EXPECT_TRUE(svc_->PasskeyOptions("req_nope", "alice", "s").error().Is(ErrNotFound));
  EXPECT_TRUE(svc_->PasskeyOptions(r.id, "olga", "s").error().Is(ErrNotApprover));
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    // Checking `gone` makes sure a passkey was really removed; otherwise the refusal below would
    // have another cause. Bob remains an approver, so he gets ErrPasskeyRequired where olga gets
    // ErrNotApprover.
    ZEL_TRY_ASSIGN(bool gone, tx.RemovePasskey("bob", bob_key_.id()));
    EXPECT_TRUE(gone);
    return {};
  }));
  EXPECT_TRUE(svc_->PasskeyOptions(r.id, "bob", "s").error().Is(ErrPasskeyRequired));
}

// The request is for dev1, outside the guarded rule, so the demand comes from
// require_second_factor alone. Alice passes no assertion: having a passkey registered is enough
// here, and bob is refused once his is removed.
TEST_F(PasskeyApprovalTest, APasskeyIsTheSecondFactorADeciderMayBeRequiredToHave) {
  store::Request r = Ask("dev1");
  Settings strict;
  strict.require_second_factor = true;
  Service svc(*store_, issuer_, strict, Clock());
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(bool gone, tx.RemovePasskey("bob", bob_key_.id()));
    EXPECT_TRUE(gone);
    return {};
  }));
  EXPECT_TRUE(svc.Approve(r.id, "bob", Actor::Approver("bob", "192.0.2.2")).error().Is(ErrSecondFactorRequired));
  // Bob's refusal leaves the request pending, so alice can still decide the same one.
  auto done = svc.Approve(r.id, "alice", alice_);
  EXPECT_TRUE(done) << done.error().Text();
}

}  // namespace
}  // namespace zel::server::approval
