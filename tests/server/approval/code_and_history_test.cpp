// A device approved by the code its user reads out, and the history of
// decisions, on a real SQLite file with a clock the tests move.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/approval/approval.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

// Drives a real Service over the fixture's store, with a fake issuer and the movable clock now_,
// to check approval of devices by code and the decision history. Enroll leaves a device waiting
// with its code, and Ask builds on it to produce a signed request from an approved device. The
// tests then decide, move now_ forward and read results back through the audit trail, the device
// list or History. now_ has to move before the call meant to see the new time, since events are
// judged by their order and age.
class CodeAndHistoryTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    // Devices belong to bob, who may ask for the logins the tests use.
    Settings s;
    config::Rule any;
    any.name = "any";
    any.logins = {"deploy", "root"};
    s.rules = {any};
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    // Bob can own devices but decides nothing, while alice and root may approve. Alice therefore
    // can approve a device for bob without approving her own.
    for (auto [name, approves] : {std::pair{"bob", false}, std::pair{"alice", true}, std::pair{"root", true}}) {
      store::Approver a;
      a.name = name;
      a.approves = approves;
      ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
    }
  }

  struct Enrolled {
    crypto::Ed25519KeyPair key;
    std::string id, code;
  };
  // Makes a new key pair on every call, so two devices with the same name still differ: the id is
  // the SHA-256 of the public key in hex.
  Enrolled Enroll(const std::string& name = "laptop") {
    Enrolled out{*crypto::GenerateEd25519(), {}, {}};
    Enrollment e;
    e.device_id = out.id = crypto::Sha256Hex(out.key.public_key);
    e.public_key = Bytes(out.key.public_key.begin(), out.key.public_key.end());
    e.key_type = "ed25519";
    e.name = name;
    auto r = svc_->Enroll(e, "127.0.0.1");
    EXPECT_TRUE(r) << r.error().Text();
    out.code = r->code;
    return out;
  }

  // A pending request for user@host from an approved device.
  store::Request Ask(const std::string& user, const std::string& host) {
    // Each request gets its own device, so every Ask also leaves a device approval by admin root
    // in the history.
    Enrolled d = Enroll();
    EXPECT_TRUE(svc_->ApproveDevice(d.code, admin_, "bob"));
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = user;
    m.DeviceKeyID = d.id;
    // The device's long-term key signs the ephemeral public key, which ties the request to the
    // device named in DeviceKeyID.
    auto sig = crypto::Ed25519Sign(d.key.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    // Taken from the test clock, not the system's, so the request is as fresh as the service sees
    // it.
    m.Timestamp = now_;
    auto r = svc_->CreateRequest(m, "127.0.0.1");
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }

  // Reads from the zero time, so moving the clock never hides earlier events; the order Audit
  // gives them in is kept.
  std::vector<store::AuditEvent> Events(std::string_view action) {
    std::vector<store::AuditEvent> out;
    auto events = svc_->Audit(Time(), 1000);
    EXPECT_TRUE(events);
    for (auto& e : *events) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  // Asks the service again instead of relying on the answer of the call under test, so a refusal
  // that still changed the device would show.
  std::string Status(const std::string& id) {
    auto devices = svc_->Devices();
    EXPECT_TRUE(devices);
    for (const store::Device& d : *devices) {
      if (d.id == id) return std::string(StatusWord(d.status));
    }
    return "none";
  }

  // Declared before svc_, which is built on it, so it is destroyed after the service.
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Actor admin_ = Actor::Admin("root");
  Actor alice_ = Actor::Approver("alice", "192.0.2.7");
};

TEST_F(CodeAndHistoryTest, ADeviceIsApprovedOnlyByItsOwnValidCode) {
  Enrolled d = Enroll("bob's phone");
  Enrolled other = Enroll();
  // Picks a second constant in case the device was given the first one, so this code is wrong
  // whatever was handed out.
  const std::string wrong = d.code == "0000-0000" ? "1111-1111" : "0000-0000";

  // The rows also pin the order of checks: an empty code with an empty owner is a wrong code, and
  // an unknown device with an empty owner is not found, so the owner is judged last.
  const struct {
    std::string id, code, owner;
    const Code* want;
  } refused[] = {
      {d.id, wrong, "bob", &ErrWrongCode},
      {d.id, other.code, "bob", &ErrWrongCode},  // a real code, of another device
      {d.id, "", "", &ErrWrongCode},
      {d.id, d.code, "\nbob", &ErrUnknownOwner},
      {d.id, d.code, std::string(65, 'b'), &ErrUnknownOwner},
      {d.id, d.code, "", &ErrUnknownOwner},
      {d.id, d.code, "carol", &ErrUnknownOwner},  // nobody the Gateway knows
      {d.id, d.code, "Alice", &ErrSelfApproval},  // the approver herself, in any case
      {"no-such-device", d.code, "", &ErrNotFound},
  };
  // All rows run against the same waiting device, and its right code must still work afterwards:
  // refusals neither use up the code nor lock the device.
  for (const auto& c : refused) {
    auto r = svc_->ApproveDeviceByCode(c.id, c.code, alice_, c.owner);
    ASSERT_FALSE(r) << c.code;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.code << ": " << r.error().Text();
    EXPECT_EQ(Status(d.id), "pending");
  }
  // Each wrong code is on the audit trail, by whom and for which device.
  auto wrongs = Events("device.code_refused");
  // Only the first three rows count here; a bad owner or an unknown device is not recorded as a
  // refused code.
  ASSERT_EQ(wrongs.size(), 3u);
  EXPECT_EQ(wrongs[0].actor, "approver:alice");
  EXPECT_EQ(wrongs[0].address, "192.0.2.7");
  EXPECT_EQ(wrongs[0].subject, d.id);
  EXPECT_EQ(wrongs[0].details.at("name").AsString(), "bob's phone");

  auto ok = svc_->ApproveDeviceByCode(d.id, d.code, alice_, "bob");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(StatusWord(ok->status), "approved");
  EXPECT_EQ(ok->decided_by, "approver:alice");
  EXPECT_EQ(ok->owner, "bob");
  EXPECT_EQ(Status(d.id), "approved");
  auto approved = Events("device.approved");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_TRUE(approved[0].details.at("by_code").AsBool());

  // Once approved (or revoked) it no longer waits, and nothing more is audited.
  auto again = svc_->ApproveDeviceByCode(d.id, d.code, alice_, "bob");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNotFound));
  // This device was still waiting when revoked, so its code was never used, yet it no longer
  // works.
  ASSERT_TRUE(svc_->RevokeDevice(other.id, admin_));
  auto revoked = svc_->ApproveDeviceByCode(other.id, other.code, alice_, "bob");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().Is(ErrNotFound));
  EXPECT_EQ(Events("device.code_refused").size(), 3u);
}

TEST_F(CodeAndHistoryTest, AnExpiredCodeApprovesNothingRightOrWrong) {
  Enrolled d = Enroll();
  // Exactly one lifetime after enrolment, not a moment more: the code is already expired at the
  // boundary itself.
  now_ = now_.Add(svc_->settings().code_ttl);
  // The wrong code also answers expired, so expiry is checked before the code is compared, and no
  // refused code is audited.
  for (const std::string& code : {d.code, std::string("9999-9999")}) {
    auto r = svc_->ApproveDeviceByCode(d.id, code, alice_, "bob");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrExpired)) << r.error().Text();
  }
  EXPECT_EQ(Status(d.id), "pending");
  EXPECT_TRUE(Events("device.code_refused").empty());
}

// An empty text leaves that filter out.
HistoryQuery Q(std::string decision, std::string user = "", std::string host = "", std::string approver = "",
               std::size_t limit = 200) {
  HistoryQuery q;
  q.decision = std::move(decision);
  q.user = std::move(user);
  q.host = std::move(host);
  q.approver = std::move(approver);
  q.limit = limit;
  return q;
}
HistoryQuery Since(Time t, HistoryQuery q) {
  q.since = t;
  return q;
}

TEST_F(CodeAndHistoryTest, HistoryListsDecisionsNewestFirstAndFilters) {
  const std::string alice = "alice";
  const store::Request old = Ask("deploy", "db1");
  ASSERT_TRUE(svc_->Approve(old.id, alice, alice_));
  now_ = now_.Add(std::chrono::hours(48));
  // The approval below happens at this very instant and must be listed, so the lower bound is
  // inclusive.
  const Time since = now_;
  const store::Request approved = Ask("deploy", "db1");
  ASSERT_TRUE(svc_->Approve(approved.id, alice, alice_));
  now_ = now_.Add(std::chrono::seconds(1));
  const store::Request denied = Ask("root", "db2");
  ASSERT_TRUE(svc_->Deny(denied.id, "not today", "root", admin_));
  now_ = now_.Add(std::chrono::seconds(1));
  const store::Request expired = Ask("deploy", "web1");
  // One second past the timeout of the last request. The others are decided by now, so the sweep
  // expires just this one.
  now_ = now_.Add(svc_->settings().pending_timeout + std::chrono::seconds(1));
  ASSERT_TRUE(svc_->Sweep());
  Enrolled phone = Enroll();
  // A refused code is itself a history row of kind "device". Being the latest event, it is the one
  // expected on top, though the phone is never approved.
  ASSERT_TRUE(svc_->ApproveDeviceByCode(phone.id, "0000-000x", alice_, "bob").error().Is(ErrWrongCode));

  // Every row in the answer, as "decision subject".
  auto rows = [&](HistoryQuery q) {
    // A zero start means the test's own window, which leaves out the decision made 48 hours
    // earlier.
    if (q.since.IsZero()) q.since = since;
    std::vector<std::string> out;
    auto got = svc_->History(q);
    EXPECT_TRUE(got) << got.error().Text();
    for (const HistoryRow& r : *got) out.push_back(r.decision + " " + r.event.subject);
    return out;
  };
  using V = std::vector<std::string>;
  const std::string approved_row = "approved " + approved.id, denied_row = "denied " + denied.id,
                    expired_row = "expired " + expired.id, phone_row = "device " + phone.id;
  // Ask() approves each device too: three device rows the filters must keep apart.
  auto all = rows(Q(""));
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], phone_row);
  EXPECT_EQ(std::count(all.begin(), all.end(), "approved " + old.id), 0);  // before `since`
  EXPECT_EQ(rows(Q("approved")), V{approved_row});
  EXPECT_EQ(rows(Q("denied")), V{denied_row});
  EXPECT_EQ(rows(Q("expired")), V{expired_row});
  // The limit of 1 is needed because the approvals made by Ask are "device" rows too; newest first
  // leaves the phone.
  EXPECT_EQ(rows(Q("device", "", "", "", 1)), V{phone_row});
  EXPECT_EQ(rows(Q("nonsense")), V{});
  // Denials and expiries record no target: it comes from the request.
  EXPECT_EQ(rows(Q("", "root", "", "")), V{denied_row});
  EXPECT_EQ(rows(Q("", "", "web1", "")), V{expired_row});
  // Filters must all match: the expired request shares the user deploy but went to web1, so it
  // drops out.
  EXPECT_EQ(rows(Q("", "deploy", "db1", "")), V{approved_row});
  // An approver by whole actor or by name; device rows name no target.
  EXPECT_EQ(rows(Q("denied", "", "", "admin:root")), V{denied_row});
  EXPECT_EQ(rows(Q("denied", "", "", "root")), V{denied_row});
  EXPECT_EQ(rows(Q("", "deploy", "", "alice")), V{approved_row});
  EXPECT_EQ(rows(Q("device", "", "", "approver:alice")), V{phone_row});
  // Part of a name does not match: "lice" must not find alice.
  EXPECT_EQ(rows(Q("", "", "", "lice")), V{});
  EXPECT_EQ(rows(Q("", "", "", "", 2)), (V{all[0], all[1]}));
  // Starts at Unix second 1 because a zero time would be replaced by the helper's window and hide
  // the old approval.
  EXPECT_EQ(rows(Since(Time::FromUnix(1), Q("approved"))), (V{approved_row, "approved " + old.id}));

  auto got = svc_->History(Since(since, Q("denied")));
  ASSERT_TRUE(got);
  const HistoryRow& row = got->at(0);
  EXPECT_EQ(row.user, "root");
  EXPECT_EQ(row.host, "db2");
  EXPECT_EQ(row.device, denied.device_id);
  EXPECT_EQ(row.event.details.at("reason").AsString(), "not today");
}

}  // namespace
}  // namespace zel::server::approval
