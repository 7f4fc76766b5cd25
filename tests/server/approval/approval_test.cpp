// Devices, requests and decisions on a real SQLite file, with a clock the
// tests move.

#include "server/approval/approval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "json/reader.h"
#include "protocol/records.h"
#include "protocol/ssh_wire.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

// Puts a Service on the store from the base fixture, with an issuer that keeps each CertSpec it is
// handed, so a test can check what would be signed and how often. The usual path is Approved() to
// get a device in, Msg() to build a signed request, then CreateRequest and Approve or Deny with
// `boss_` and `admin_`.
class ApprovalTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function. The macro stops here
    // too, before `store_` is dereferenced.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    svc_ = std::make_unique<Service>(*store_, issuer_, Settings{}, Clock());
    // Devices belong to alice; root approves.
    Person("alice", {}, false);
    Person("root");
  }

  // A person the Gateway knows, put straight into the store: an approver
  // in `groups`, or (approves false) one who only owns devices.
  void Person(const std::string& name, std::vector<std::string> groups = {}, bool approves = true) {
    // Also used on a name that is already stored: the two-approver test puts alice a second time,
    // now as an approver, and that write has to succeed. A failed assertion ends this helper only;
    // the calling test runs on.
    store::Approver a;
    a.name = name;
    a.approves = approves;
    a.groups = std::move(groups);
    ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(a); }));
  }

  // An unsigned enrollment: `body` stays unset. That is enough for a first enrollment and for
  // asking about an approved device; renewing a code goes through Signed().
  Enrollment EnrollmentOf(const DeviceKey& k) {
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = "laptop";
    e.hostname = "laptop";
    e.os_type = "linux";
    return e;
  }

  // `e` as a current client sends it: signed by `k` at the test's now.
  Enrollment Signed(Enrollment e, const DeviceKey& k) {
    // The initialiser is positional, so its order must follow the fields of EnrollRequest. The
    // last two are left empty here. Signing has to come before encoding, because the service gets
    // the signed request as the parsed JSON in `body`.
    protocol::EnrollRequest r{e.os_type,         e.device_id,  e.name,     e.hostname,
                              e.os_version,      e.public_key, e.key_type, e.key_source,
                              e.fallback_reason, {},           {}};
    EXPECT_TRUE(protocol::SignEnrollRequest(r, now_, [&](auto text) -> Result<Bytes> { return k.Sign(text); }));
    e.body = json::Parse(protocol::EncodeEnrollRequest(r)).value();
    return e;
  }

  // Enrolls and approves the key.
  void Approved(const DeviceKey& k) {
    // Runs on `svc_`, but the approval lands in the shared store, so other Service objects on the
    // same file see it too. It approves as `ops_`, which leaves root free to decide the device's
    // requests afterwards.
    auto e = svc_->Enroll(EnrollmentOf(k), "127.0.0.1");
    ASSERT_TRUE(e) << e.error().Text();
    auto a = svc_->ApproveDevice(e->code, ops_, "alice");
    ASSERT_TRUE(a) << a.error().Text();
  }

  // Each call makes a new ephemeral key, so two messages from one device are two separate requests
  // and not a replay. Reusing a returned message is how the tests provoke ErrReplayed.
  protocol::CertRequestMsg Msg(const DeviceKey& k, const std::string& user = "alice") {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = user;
    m.DeviceKeyID = k.id();
    // The signature covers the ephemeral public key and nothing else. Tests can therefore change
    // the host, reason or timestamp afterwards without signing again, while a change to PublicKey
    // breaks the signature.
    auto sig = crypto::Ed25519Sign(k.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    return m;
  }

  // Lists the action names of the audit trail. Callers count entries in it and do not depend on
  // their order.
  std::vector<std::string> Actions() {
    auto events = svc_->Audit(Time(), 1000);
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    for (auto& e : *events) out.push_back(e.action);
    return out;
  }

  // Declared before `svc_`, so it is destroyed after the service that was built on it. Its `specs`
  // list grows over a whole test; compare sizes when only a part matters.
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Actor admin_ = Actor::Admin("root");
  // Approves devices: whoever approves a device approves none of its requests.
  Actor ops_ = Actor::Admin("ops");
  // The person whose decision counts, passed apart from the Actor that carries it out. A decision
  // by carol through `admin_` is stored with "carol" in decided_by, while the audit event for an
  // issued certificate names the actor, "admin:root".
  std::string boss_ = "root";
};

TEST_F(ApprovalTest, EnrollmentGivesACodeThatApprovesTheDeviceUntilItExpires) {
  DeviceKey k;
  auto first = svc_->Enroll(EnrollmentOf(k), "10.0.0.7");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->approved);
  // Four characters, a dash and four more, the shape of "0000-0000" used in the next test.
  EXPECT_EQ(first->code.size(), 9u);
  EXPECT_TRUE(first->code_expires.Equal(now_.Add(std::chrono::minutes(10))));

  // Enrolling again with proof renews the code; the old one no longer finds it.
  now_ = now_.Add(std::chrono::minutes(9));
  auto again = svc_->Enroll(Signed(EnrollmentOf(k), k), "10.0.0.7");
  ASSERT_TRUE(again);
  // Codes could by chance come out equal, and then the old one would rightly still work, so the
  // check is skipped in that case.
  if (again->code != first->code) {
    auto old = svc_->ApproveDevice(first->code, ops_, "alice");
    ASSERT_FALSE(old);
    EXPECT_TRUE(old.error().Is(ErrNotFound));
  }
  // The code was renewed at minute 9 and runs for 10, so minute 19 is its exact end. The end
  // itself already counts as expired.
  now_ = now_.Add(std::chrono::minutes(10));
  auto late = svc_->ApproveDevice(again->code, ops_, "alice");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrExpired)) << late.error().Text();

  auto renewed = svc_->Enroll(Signed(EnrollmentOf(k), k), "10.0.0.7");
  ASSERT_TRUE(renewed);
  auto ok = svc_->ApproveDevice(renewed->code, ops_, "alice");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(StatusWord(ok->status), "approved");
  EXPECT_EQ(ok->decided_by, "admin:ops");

  // Once approved, an unsigned enrollment just reports the state: approved, and no code, since
  // nothing is left to approve. Approving again by device id gives ErrDecided.
  auto after = svc_->Enroll(EnrollmentOf(k), "10.0.0.7");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->approved);
  EXPECT_TRUE(after->code.empty());
  EXPECT_TRUE(svc_->ApproveDevice(k.id(), ops_, "alice").error().Is(ErrDecided));
}

TEST_F(ApprovalTest, DevicesAreNamedByIdOrUnambiguousPrefix) {
  DeviceKey a, b;
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(a), "127.0.0.1"));
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(b), "127.0.0.1"));
  struct Case {
    std::string arg;
    const Code* want;
  };
  // Malformed arguments give ErrInvalid and well-formed ones that match nothing give ErrNotFound.
  // The 64-digit row switches from zeros to ones should device `a` happen to have the all-zero id,
  // so it can never name a real device by accident.
  const Case cases[] = {
      {"abc", &ErrInvalid},         // too short for a prefix
      {"ABCDEF0123", &ErrInvalid},  // not lower-case hex
      {"'; DROP TABLE devices; --", &ErrInvalid},
      {std::string(64, '0') == a.id() ? std::string(64, '1') : std::string(64, '0'), &ErrNotFound},
      {"0000-0000", &ErrNotFound},  // no such code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = svc_->ApproveDevice(c.arg, ops_, "alice");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
  // Both devices are still pending here, so the prefix has to pick out the right one of two.
  auto by_prefix = svc_->ApproveDevice(a.id().substr(0, 12), ops_, "alice");
  ASSERT_TRUE(by_prefix) << by_prefix.error().Text();
  EXPECT_EQ(by_prefix->id, a.id());
}

TEST_F(ApprovalTest, EnrollmentRefusesKeysThatDoNotMatch) {
  DeviceKey k;
  // Each variant breaks one thing in an otherwise valid enrollment: an id of the right length that
  // does not belong to the key, a key type that does not fit the key, and a key one byte short.
  Enrollment wrong_id = EnrollmentOf(k);
  wrong_id.device_id = std::string(64, 'a');
  Enrollment p256 = EnrollmentOf(k);
  p256.key_type = "p256";
  Enrollment short_key = EnrollmentOf(k);
  short_key.public_key.pop_back();
  for (const Enrollment& e : {wrong_id, p256, short_key}) {
    auto r = svc_->Enroll(e, "127.0.0.1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalid));
  }
  // Texts from the device lose control characters before they are stored.
  Enrollment noisy = EnrollmentOf(k);
  // Only the escape byte and the newline are dropped. The printable rest of the colour sequence,
  // "[31m", stays in the name, harmless without its escape byte.
  noisy.name = "lap\x1b[31mtop\n";
  auto r = svc_->Enroll(noisy, "127.0.0.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device.name, "lap[31mtop");
}

TEST_F(ApprovalTest, RequestsAreCheckedAsTheyArrive) {
  DeviceKey approved, pending, revoked, stranger;
  // One device for each state a request can meet. `stranger` is never enrolled, so the service has
  // no record of it at all.
  Approved(approved);
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(pending), "127.0.0.1"));
  Approved(revoked);
  ASSERT_TRUE(svc_->RevokeDevice(revoked.id(), admin_));

  auto bad_sig = Msg(approved);
  bad_sig.Signature[0] ^= 1;
  // Takes the ephemeral key of a second message but keeps the signature of the first. Both parts
  // are genuine; only the pairing is wrong.
  auto other_key = Msg(approved);
  other_key.PublicKey = Msg(approved).PublicKey;  // signature over another key
  auto stale = Msg(approved);
  stale.Timestamp = now_.Add(-std::chrono::minutes(3));
  auto future = Msg(approved);
  future.Timestamp = now_.Add(std::chrono::minutes(3));
  auto no_time = Msg(approved);
  no_time.Timestamp = Time();
  auto ages_ago = Msg(approved);  // further back than a duration reaches
  // About 950 years before 1970. A signed 64-bit count of nanoseconds reaches only some 292 years
  // either way, so the age check must refuse this without relying on a plain subtraction that
  // would overflow.
  ages_ago.Timestamp = Time::FromUnix(-30'000'000'000LL);
  auto bad_host = Msg(approved);
  // A host with a leading dash could be read by ssh as a command-line option, so it is refused
  // although the device's signature is valid.
  bad_host.TargetHost = "-oProxyCommand=x";
  auto short_eph = Msg(approved);
  // The signature was made over 32 bytes and no longer fits either. ErrInvalid, not
  // ErrBadSignature, is expected, so the length has to be judged first.
  short_eph.PublicKey.resize(31);

  struct Case {
    const char* name;
    protocol::CertRequestMsg msg;
    const Code* want;
  };
  const Case cases[] = {
      {"unknown device", Msg(stranger), &ErrUnknownDevice},
      {"pending device", Msg(pending), &ErrDeviceNotApproved},
      {"revoked device", Msg(revoked), &ErrDeviceRevoked},
      {"bad signature", bad_sig, &ErrBadSignature},
      {"signature over another key", other_key, &ErrBadSignature},
      {"user with a comma", Msg(approved, "alice,root"), &ErrInvalid},
      {"user with a space", Msg(approved, "al ice"), &ErrInvalid},
      {"empty user", Msg(approved, ""), &ErrInvalid},
      {"option as host", bad_host, &ErrInvalid},
      {"stale timestamp", stale, &ErrInvalid},
      {"timestamp ages ago", ages_ago, &ErrInvalid},
      {"future timestamp", future, &ErrInvalid},
      {"no timestamp", no_time, &ErrInvalid},
      {"short ephemeral key", short_eph, &ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_->CreateRequest(c.msg, "10.0.0.9");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
  // None of the refused messages may leave a request behind, not even one that is already closed.
  EXPECT_TRUE(svc_->Requests(false)->empty());

  auto ok = svc_->CreateRequest(Msg(approved), "10.0.0.9");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(StatusWord(ok->status), "pending");
  EXPECT_EQ(ok->id.size(), 4u + 32u);
  EXPECT_EQ(ok->address, "10.0.0.9");
}

TEST_F(ApprovalTest, ACapturedRequestIsNotAcceptedAgain) {
  DeviceKey k;
  Approved(k);
  auto msg = Msg(k);
  ASSERT_TRUE(svc_->CreateRequest(msg, "10.0.0.9"));
  // The same body again, and again with a fresh timestamp (the device's
  // signature does not cover it), and again after a restart.
  auto same = svc_->CreateRequest(msg, "10.0.0.66");
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(ErrReplayed));
  // Thirty minutes is well past the life of the first request, so its key must be remembered for
  // longer than the request stays open.
  now_ = now_.Add(std::chrono::minutes(30));
  msg.Timestamp = now_;
  // A second handle and a new Service share nothing in memory with `svc_`. Only what was written
  // to the file can tell this service that the key was used.
  auto store2 = Open();
  Service restarted(*store2, issuer_, Settings{}, Clock());
  auto later = restarted.CreateRequest(msg, "10.0.0.66");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrReplayed));
  // Passing false also lists requests that are no longer open: the first one is past its time and
  // still counted. The two replays added nothing.
  EXPECT_EQ(svc_->Requests(false)->size(), 1u);
}

TEST_F(ApprovalTest, ADecisionIsFinalAndTheCertificateIssuedOnce) {
  // Bound to its host: the principal names it.
  Settings bound;
  // With binding on, the certificate's principal becomes "alice@db1" and not just the user name.
  bound.hosts.bind = true;
  svc_ = std::make_unique<Service>(*store_, issuer_, bound, Clock());
  ASSERT_TRUE(svc_->AddServer({"db1", {22}}, admin_));
  DeviceKey k;
  Approved(k);
  // Two requests from one device, one for each outcome, so that denial and approval can both be
  // tested for finality.
  auto denied = svc_->CreateRequest(Msg(k), "10.0.0.9");
  auto approved = svc_->CreateRequest(Msg(k), "10.0.0.9");
  ASSERT_TRUE(denied && approved);

  auto d = svc_->Deny(denied->id, "not during the freeze", boss_, admin_);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->message, "not during the freeze");
  auto late_approve = svc_->Approve(denied->id, boss_, admin_);
  ASSERT_FALSE(late_approve);
  EXPECT_TRUE(late_approve.error().Is(ErrDecided));
  EXPECT_EQ(late_approve.error().Text(), "request " + denied->id + " is already denied");

  auto a = svc_->Approve(approved->id, boss_, admin_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(StatusWord(a->status), "approved");
  EXPECT_FALSE(a->certificate.empty());
  // A decided request refuses both a repeat and the opposite decision. An id that does not exist
  // gives ErrNotFound instead.
  EXPECT_TRUE(svc_->Approve(approved->id, boss_, admin_).error().Is(ErrDecided));
  EXPECT_TRUE(svc_->Deny(approved->id, "", boss_, admin_).error().Is(ErrDecided));
  EXPECT_TRUE(svc_->Approve("req_nope", boss_, admin_).error().Is(ErrNotFound));

  // One spec in all, although Approve was called several times: neither the denied request nor the
  // repeated approval may reach the issuer.
  ASSERT_EQ(issuer_.specs.size(), 1u);
  const CertSpec& spec = issuer_.specs[0];
  EXPECT_EQ(spec.key_id, approved->id);
  EXPECT_EQ(spec.principals, std::vector<std::string>{"alice@db1"});
  // Must be fatal: the span below has a fixed extent of 32, and building it from a shorter buffer
  // would be undefined behaviour.
  ASSERT_EQ(approved->public_key.size(), 32u);
  EXPECT_EQ(spec.subject_key,
            protocol::Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32>(approved->public_key.data(), 32)));
  // The start lies a minute in the past, which tolerates a host whose clock runs slightly behind.
  // Approved at 12:00, the certificate holds from 11:59 to 12:05.
  EXPECT_TRUE(spec.valid_after.Equal(now_.Add(-std::chrono::minutes(1))));
  EXPECT_TRUE(spec.valid_before.Equal(now_.Add(std::chrono::minutes(5))));
  EXPECT_EQ(spec.extensions, (std::vector<std::string>{"permit-pty", "permit-port-forwarding"}));
  EXPECT_TRUE(spec.source_address.empty());

  // Reads the request back from the store, so the certificate and serial must have been saved with
  // the decision and not only returned by Approve.
  auto got = svc_->GetRequest(approved->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->certificate, a->certificate);
  EXPECT_EQ(got->serial, static_cast<std::int64_t>(spec.serial));

  auto actions = Actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "certificate.issued"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "request.denied"), 1);
  auto events = *svc_->Audit(Time(), 1000);
  auto issued = std::find_if(events.begin(), events.end(), [](auto& e) { return e.action == "certificate.issued"; });
  EXPECT_EQ(issued->details.at("principal").AsString(), "alice@db1");
  EXPECT_EQ(issued->details.at("key_id").AsString(), approved->id);
  EXPECT_EQ(issued->actor, "admin:root");
}

TEST_F(ApprovalTest, UndecidedRequestsExpire) {
  DeviceKey k;
  Approved(k);
  // Three requests, each to be expired by a different route: being read, being decided too late,
  // and the sweep.
  auto polled = svc_->CreateRequest(Msg(k), "10.0.0.9");
  auto decided_late = svc_->CreateRequest(Msg(k), "10.0.0.9");
  auto swept = svc_->CreateRequest(Msg(k), "10.0.0.9");
  ASSERT_TRUE(polled && decided_late && swept);

  // A little before the 5 minutes zel waits, so the requester hears of it.
  now_ = now_.Add(std::chrono::seconds(269));
  // The default limit is 270 seconds, 30 short of the 300 that zel waits. At 269 the request is
  // still open; at 270 exactly it has expired.
  EXPECT_EQ(StatusWord(svc_->GetRequest(polled->id)->status), "pending");
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(StatusWord(svc_->GetRequest(polled->id)->status), "expired");

  auto a = svc_->Approve(decided_late->id, boss_, admin_);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrExpired));
  // The expiry itself was recorded, and it is final.
  EXPECT_EQ(StatusWord(svc_->GetRequest(decided_late->id)->status), "expired");
  EXPECT_TRUE(svc_->Deny(decided_late->id, "", boss_, admin_).error().Is(ErrExpired));

  // The sweep reports only what it expired itself. The other two were already recorded as expired
  // by GetRequest and Approve, so they must not show up a second time; the three audit entries
  // below confirm one each.
  auto due = svc_->Sweep();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->expired, std::vector<std::string>{swept->id});
  EXPECT_TRUE(svc_->Requests(true)->empty());
  EXPECT_TRUE(issuer_.specs.empty());
  auto actions = Actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "request.expired"), 3);
}

TEST_F(ApprovalTest, RevokingADeviceDeniesItsPendingRequests) {
  DeviceKey k, other;
  Approved(k);
  Approved(other);
  auto mine = svc_->CreateRequest(Msg(k), "10.0.0.9");
  // A second device with its own open request shows that the revocation reaches no further than
  // the revoked device.
  auto theirs = svc_->CreateRequest(Msg(other), "10.0.0.9");
  ASSERT_TRUE(mine && theirs);
  ASSERT_TRUE(svc_->RevokeDevice(k.id(), admin_));
  auto r = svc_->GetRequest(mine->id);
  EXPECT_EQ(StatusWord(r->status), "denied");
  EXPECT_EQ(r->message, "device revoked");
  EXPECT_EQ(StatusWord(svc_->GetRequest(theirs->id)->status), "pending");
  EXPECT_TRUE(svc_->RevokeDevice(k.id(), admin_).error().Is(ErrDecided));
  // A revoked device cannot come back with the same key.
  EXPECT_TRUE(svc_->Enroll(EnrollmentOf(k), "127.0.0.1").error().Is(ErrDeviceRevoked));
  EXPECT_TRUE(svc_->ApproveDevice(k.id(), ops_, "alice").error().Is(ErrDeviceRevoked));
  EXPECT_TRUE(svc_->ServersFor(k.id()).error().Is(ErrDeviceRevoked));
}

// Deciders on separate handles of the same file (as the server and admin
// commands are), racing on one request: exactly one decision wins, and the
// certificate is made at most once.
TEST_F(ApprovalTest, ConcurrentDecidersDecideOnce) {
  DeviceKey k;
  Approved(k);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto req = svc_->CreateRequest(Msg(k), "10.0.0.9");
    ASSERT_TRUE(req);
    // `specs` keeps growing across the rounds, so each round compares against its size at the
    // start.
    const std::size_t issued_before = issuer_.specs.size();
    std::atomic<int> approvals = 0, denials = 0, refusals = 0;
    std::vector<std::thread> threads;
    // The deciders are stored in the first round only, and before any thread starts, so this setup
    // does not take part in the race.
    for (int t = 0; round == 0 && t < 8; ++t) Person("t" + std::to_string(t));
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop changes it while the threads run. The rest is
      // shared by reference and outlives them, since they are joined in the same round. The clock
      // is not moved meanwhile.
      threads.emplace_back([&, t] {
        auto handle = Open();
        Service svc(*handle, issuer_, Settings{}, Clock());
        Actor who = Actor::Admin("t" + std::to_string(t));
        // Even threads approve and odd ones deny, four of each, so either outcome can win a round.
        auto r = t % 2 == 0 ? svc.Approve(req->id, who.Person(), who) : svc.Deny(req->id, "no", who.Person(), who);
        if (r) {
          (t % 2 == 0 ? approvals : denials)++;
        } else {
          EXPECT_TRUE(r.error().Is(ErrDecided)) << r.error().Text();
          refusals++;
        }
      });
    }
    // Joining comes first: only then are the counters final and `specs` free of writers.
    for (auto& th : threads) th.join();
    EXPECT_EQ(approvals + denials, 1);
    EXPECT_EQ(refusals, 7);
    auto final = svc_->GetRequest(req->id);
    EXPECT_EQ(final->status, approvals == 1 ? store::RequestStatus::kApproved : store::RequestStatus::kDenied);
    // One new certificate if an approval won, none if a denial did. A losing approver must not
    // have had one made.
    EXPECT_EQ(issuer_.specs.size() - issued_before, static_cast<std::size_t>(approvals.load()));
    // Seven refused decisions must not move the version: it has the same value whoever wins and
    // however the threads interleave.
    EXPECT_EQ(final->version, 2);
  }
}

TEST_F(ApprovalTest, ServersNeedAnApprovedDevice) {
  DeviceKey k, pending;
  Approved(k);
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(pending), "127.0.0.1"));
  ASSERT_TRUE(svc_->AddServer({"db1", {2222, 22}}, admin_));
  // Refused in turn for having no port, for a port above 65535, and for a space in the name.
  // ServersFor below then lists db1 alone.
  EXPECT_TRUE(svc_->AddServer({"db2", {}}, admin_).error().Is(ErrInvalid));
  EXPECT_TRUE(svc_->AddServer({"db2", {70000}}, admin_).error().Is(ErrInvalid));
  EXPECT_TRUE(svc_->AddServer({"db 2", {22}}, admin_).error().Is(ErrInvalid));
  auto list = svc_->ServersFor(k.id());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Ports come back in the order they were given, not sorted.
  EXPECT_EQ((*list)[0].ports, (std::vector<std::int64_t>{2222, 22}));
  EXPECT_TRUE(svc_->ServersFor(pending.id()).error().Is(ErrDeviceNotApproved));
  EXPECT_TRUE(svc_->ServersFor(std::string(64, 'f')).error().Is(ErrUnknownDevice));
  ASSERT_TRUE(svc_->RemoveServer("db1", admin_));
  EXPECT_TRUE(svc_->RemoveServer("db1", admin_).error().Is(ErrNotFound));
}

TEST_F(ApprovalTest, PinnedCertificatesNameTheRequestersAddress) {
  Settings s;
  s.pin_source_address = true;
  s.extensions = {"permit-pty", "permit-agent-forwarding"};
  s.validity = std::chrono::seconds(120);
  Service svc(*store_, issuer_, s, Clock());
  DeviceKey k;
  // The approval goes through `svc_` and the request through the local `svc`; they meet in the
  // store.
  Approved(k);
  auto req = svc.CreateRequest(Msg(k), "192.0.2.10");
  ASSERT_TRUE(req);
  ASSERT_TRUE(svc.Approve(req->id, boss_, admin_));
  ASSERT_EQ(issuer_.specs.size(), 1u);
  EXPECT_EQ(issuer_.specs[0].source_address, "192.0.2.10");
  // The configured list replaces the default one. Had it been added to the two defaults, there
  // would be more than two entries.
  EXPECT_EQ(issuer_.specs[0].extensions.size(), 2u);
  EXPECT_TRUE(issuer_.specs[0].valid_before.Equal(now_.Add(std::chrono::seconds(120))));
}

// Records what the service tells.
class Recorder : public Listener {
 public:
  // Stores the event name and the id it concerns: the request's id if there is one, else the
  // device's, as in "device.pending <id>". The lock covers calls from different threads; tests
  // read `events` once the service call has returned.
  void Notify(const Notice& n) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(n.event) + " " + (n.request.id.empty() ? n.device.id : n.request.id));
  }
  std::mutex mu_;
  std::vector<std::string> events;
};

// A service under approval rules.
class PolicyTest : public ApprovalTest {
 protected:
  // Sets only the name and host patterns; the other fields keep their defaults, such as a single
  // approval. Inside this class `Rule` means this function, so the type has to be written
  // config::Rule.
  static config::Rule Rule(std::string name, std::vector<std::string> hosts) {
    config::Rule r;
    r.name = std::move(name);
    r.hosts = std::move(hosts);
    return r;
  }
  // Replaces the service but keeps the store. Call it before Request(), because the service made
  // in SetUp has neither the rules nor the listener.
  void Use(std::vector<config::Rule> rules) {
    Settings s;
    s.rules = std::move(rules);
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    svc_->SetListener(&told_);
  }
  // A request to `host` from an approved device owned by "alice".
  store::Request Request(const std::string& host, const std::string& reason = "") {
    // The device is enrolled on the first call only, so `told_` holds a single "device.pending"
    // ahead of the first "request.created", however many requests follow.
    if (!enrolled_) {
      auto e = svc_->Enroll(EnrollmentOf(key_), "127.0.0.1");
      EXPECT_TRUE(e);
      EXPECT_TRUE(svc_->ApproveDevice(e->code, ops_, "alice"));
      enrolled_ = true;
    }
    auto m = Msg(key_);
    m.TargetHost = host;
    m.Reason = reason;
    auto r = svc_->CreateRequest(m, "10.0.0.9");
    EXPECT_TRUE(r) << r.error().Text();
    // A failed result is not dereferenced; the test goes on with an empty request after the
    // failure is reported.
    return r ? *r : store::Request{};
  }
  // The status as a client sees it, which is finer than StatusWord: a request with one of two
  // approvals is "pending" there but "signing" here. Reading it is not passive, since GetRequest
  // records an escalation or expiry that has come due.
  std::string Wire(const std::string& id) { return std::string(WireStatus(*svc_->GetRequest(id))); }

  DeviceKey key_;
  bool enrolled_ = false;
  Recorder told_;
};

TEST_F(PolicyTest, TheFirstMatchingRuleDecidesAndNoMatchTakesTheDefault) {
  config::Rule prod = Rule("production", {"*.PROD.example.com"});
  prod.users = {"root", "deploy*"};
  prod.approvals = 2;
  // Order matters. For web.prod.example.com, deploy-bot matches "deploy*" and stops at production,
  // while alice fails its user list and falls through to anything-prod. "db?" takes exactly one
  // more character, so db12 reaches the default. The upper-case pattern shows that host case is
  // ignored.
  Use({Rule("db", {"db?"}), prod, Rule("anything-prod", {"*.prod.example.com"})});
  struct Case {
    const char* host;
    const char* user;
    const char* rule;
  } cases[] = {
      {"db1", "alice", "db"},
      {"web.prod.example.com", "deploy-bot", "production"},
      {"WEB.prod.example.com", "root", "production"},
      {"web.prod.example.com", "alice", "anything-prod"},
      {"db12", "alice", "default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleFor(svc_->settings().rules, c.host, c.user).name, c.rule) << c.host << " " << c.user;
  }
  auto r = Request("web.prod.example.com");
  EXPECT_EQ(r.rule, "anything-prod");
  EXPECT_EQ(r.approvals_needed, 1);
}

TEST_F(PolicyTest, TwoApproversFromTheGroupsButNeverTheDevicesOwner) {
  config::Rule prod = Rule("production", {"*.prod"});
  prod.approvals = 2;
  prod.groups = {"sre", "dba"};
  prod.validity = std::chrono::seconds(60);
  Use({prod});
  auto r = Request("db.prod");
  ASSERT_EQ(r.rule, "production");

  // The owner is made an approver in a listed group, so the refusal below can only come from
  // owning the device.
  Person("alice", {"sre"});
  Person("bob", {"sre"});
  Person("carol", {"dba", "web"});
  Person("dave", {"web"});
  Person("erin", {"sre"});
  const std::string alice = "alice", bob = "bob", carol = "carol", dave = "dave";
  EXPECT_TRUE(svc_->Approve(r.id, alice, admin_).error().Is(ErrSelfApproval));
  EXPECT_TRUE(svc_->Approve(r.id, dave, admin_).error().Is(ErrNotInGroup));
  EXPECT_TRUE(svc_->Deny(r.id, "no", dave, admin_).error().Is(ErrNotInGroup));
  EXPECT_TRUE(svc_->Approve(r.id, "", admin_).error().Is(ErrNotApprover));

  // The first of two approvals is counted but decides nothing: the request stays open and no
  // certificate is made. A second one from bob is refused, so one person cannot fill both places.
  auto first = svc_->Approve(r.id, bob, admin_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(StatusWord(first->status), "pending");
  EXPECT_EQ(first->approvals, 1);
  EXPECT_EQ(Wire(r.id), "signing");
  EXPECT_TRUE(issuer_.specs.empty());
  EXPECT_TRUE(svc_->Approve(r.id, bob, admin_).error().Is(ErrAlreadyApproved));

  // Membership in any one listed group is enough: carol qualifies through dba, bob through sre.
  auto second = svc_->Approve(r.id, carol, admin_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(StatusWord(second->status), "approved");
  EXPECT_EQ(second->decided_by, "carol");
  ASSERT_EQ(issuer_.specs.size(), 1u);
  // The rule's 60 seconds take the place of the default five minutes.
  EXPECT_TRUE(issuer_.specs[0].valid_before.Equal(now_.Add(std::chrono::seconds(60))));
  EXPECT_EQ(svc_->Approvals(r.id)->size(), 2u);
  // erin is in sre and has not approved yet, so the refusal rests on the request being decided.
  EXPECT_TRUE(svc_->Approve(r.id, "erin", admin_).error().Is(ErrDecided));

  // Every step names the rule in the audit trail.
  auto events = svc_->Audit(Time(), 100);
  int with_rule = 0;
  for (const auto& e : *events) {
    // The issued-certificate event is left out of this check. Any other event about the request
    // must carry the rule, so the count of 3 also shows that refused attempts add none.
    if (e.subject != r.id || e.action == "certificate.issued") continue;
    auto rule = e.details.find("rule");
    ASSERT_NE(rule, e.details.end()) << e.action;
    EXPECT_EQ(rule->second.AsString(), "production");
    ++with_rule;
  }
  EXPECT_EQ(with_rule, 3);  // created, one approval, approved
  // The first approval is not announced; listeners hear of the request when it is created and when
  // it is decided.
  EXPECT_EQ(told_.events, (std::vector<std::string>{"device.pending " + key_.id(), "request.created " + r.id,
                                                    "request.decided " + r.id}));
}

TEST_F(PolicyTest, ALowRiskRuleIssuesAtOnceAndAReasonCanBeRequired) {
  config::Rule sandbox = Rule("sandbox", {"*.sandbox"});
  sandbox.auto_approve = true;
  config::Rule audited = Rule("audited", {"*"});
  audited.require_reason = true;
  // The sandbox rule has to stand first, because "*" in the second matches every host.
  Use({sandbox, audited});

  auto quick = Request("box.sandbox");
  EXPECT_EQ(StatusWord(quick.status), "approved");
  EXPECT_EQ(quick.decided_by, "policy:sandbox");
  EXPECT_FALSE(quick.certificate.empty());

  // Built by hand because Request() expects success. The device is already enrolled and approved
  // through the call above.
  auto m = Msg(key_);
  m.TargetHost = "db1";
  auto refused = svc_->CreateRequest(m, "10.0.0.9");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrReasonRequired));
  EXPECT_NE(refused.error().Text().find("--reason"), std::string::npos);
  // Blank is no reason; the key was not spent by the refusal.
  m.Reason = " \t ";
  EXPECT_TRUE(svc_->CreateRequest(m, "10.0.0.9").error().Is(ErrReasonRequired));
  // Twenty characters before the padding, two of them control characters, leave 618 after
  // cleaning, and the result is held to kMaxReason. The space after the newline survives, hence
  // "incident 7".
  m.Reason = "fix \x1b[31mincident\n 7" + std::string(600, 'x');
  auto ok = svc_->CreateRequest(m, "10.0.0.9");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->reason.starts_with("fix [31mincident 7xx"));
  EXPECT_EQ(ok->reason.size(), kMaxReason);
  EXPECT_EQ(svc_->GetRequest(ok->id)->reason, ok->reason);
}

TEST_F(PolicyTest, EscalationThenExpiryOnTheClock) {
  config::Rule prod = Rule("production", {"*"});
  prod.groups = {"sre"};
  prod.escalate_after = std::chrono::seconds(60);
  prod.escalate_to = "leads";
  prod.pending_timeout = std::chrono::seconds(120);
  Use({prod});
  // All three start at second 0, to escalate at 60 and expire at 120. One is moved on by polling,
  // one by the sweep, and one is decided in between.
  auto polled = Request("db1");
  auto swept = Request("db2");
  auto approved = Request("db3");
  Person("lena", {"leads"});
  const std::string lead = "lena";
  // Before the escalation lena's group has no say; the same call succeeds once the request has
  // escalated.
  EXPECT_TRUE(svc_->Approve(approved.id, lead, admin_).error().Is(ErrNotInGroup));

  now_ = now_.Add(std::chrono::seconds(59));
  EXPECT_EQ(Wire(polled.id), "pending");
  EXPECT_TRUE(svc_->Sweep()->escalated.empty());
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Wire(polled.id), "escalated");
  auto swept_now = svc_->Sweep();
  ASSERT_TRUE(swept_now);
  // The polled one escalated on its poll, once.
  EXPECT_EQ(swept_now->escalated.size(), 2u);
  EXPECT_EQ(Wire(swept.id), "escalated");
  // Now the escalation group may decide.
  auto a = svc_->Approve(approved.id, lead, admin_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(StatusWord(a->status), "approved");

  // The timeout runs from creation and is not restarted by the escalation: this is second 119, and
  // the next step reaches 120.
  now_ = now_.Add(std::chrono::seconds(59));
  EXPECT_EQ(Wire(polled.id), "escalated");
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Wire(polled.id), "expired");
  // Only one is left for the sweep: the polled request has just expired on its read, and the third
  // was approved.
  EXPECT_EQ(svc_->Sweep()->expired, std::vector<std::string>{swept.id});

  auto actions = Actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "request.escalated"), 3);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "request.expired"), 2);
  std::vector<std::string> escalations;
  for (const std::string& e : told_.events) {
    if (e.starts_with("request.escalated")) escalations.push_back(e);
  }
  // Listeners are told of each escalation once, whether a poll or the sweep brought it about.
  EXPECT_EQ(escalations.size(), 3u);
}

TEST_F(PolicyTest, APendingEnrolmentIsTold) {
  // No rules are needed here; the call is what attaches the listener.
  Use({});
  DeviceKey k;
  ASSERT_TRUE(svc_->Enroll(EnrollmentOf(k), "127.0.0.1"));
  EXPECT_EQ(told_.events, std::vector<std::string>{"device.pending " + k.id()});
  // The device is still pending, so it is the owner's name that gets this refused.
  EXPECT_TRUE(svc_->ApproveDevice(k.id(), admin_, "bad\nname").error().Is(ErrUnknownOwner));
}

}  // namespace
}  // namespace zel::server::approval
