// The storage behaviour every engine must have.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "server/store/serial.h"
#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// Runs the same storage tests against each engine the suite is given as its parameter. A test
// writes through W or store().Write, mostly with fixed times made by At, and then looks at the
// outcome in a later transaction, so it is committed state that is checked. GetParam().reopen()
// gives a further handle on the same data, for the tests about persistence and about several
// writers at once. Work given to store().Read returns a Result, so it uses EXPECT: ASSERT returns
// without a value and compiles only in functions returning void, such as the work given to W.
TEST_P(StoreSuite, DevicesRoundTripAndAreFoundByCodeOnlyWhilePending) {
  Device d = MakeDevice(std::string(64, 'a'), DeviceStatus::kPending, "1234-5678");
  d.fallback_reason = "platform";
  d.decided_by = "";
  d.signin_digest = std::string(64, 'd');
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(d));
    // This ID differs from d's only in its last character, so a short prefix finds both devices
    // and the full 64 characters find one.
    ASSERT_TRUE(tx.PutDevice(MakeDevice(std::string(63, 'a') + "b", DeviceStatus::kApproved)));
    Device decided = MakeDevice(std::string(64, 'c'), DeviceStatus::kApproved, "9999-0000");
    // The approved device keeps both a code and a link digest, so the lookups below can miss it
    // only because of its status.
    decided.signin_digest = std::string(64, 'e');
    ASSERT_TRUE(tx.PutDevice(decided));
  });

  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    // Two layers: the outer result says whether the read worked, the inner value whether there is
    // such a device. A missing device is an empty value, not an error.
    auto got = tx.GetDevice(d.id);
    EXPECT_TRUE(got && *got);
    const Device& g = **got;
    EXPECT_EQ(g.public_key, d.public_key);
    EXPECT_EQ(g.fallback_reason, "platform");
    EXPECT_EQ(g.os_version, d.os_version);
    EXPECT_EQ(g.status, DeviceStatus::kPending);
    EXPECT_TRUE(g.code_expires.Equal(d.code_expires));
    // A device not yet decided must come back with the zero Time, not with some real moment such
    // as the epoch.
    EXPECT_TRUE(g.decided_at.IsZero());

    auto by_code = tx.FindDeviceByCode("1234-5678");
    EXPECT_TRUE(by_code && *by_code && (*by_code)->id == d.id);
    // A code left on a device that is no longer pending finds nothing, nor
    // does the empty code.
    EXPECT_FALSE(*tx.FindDeviceByCode("9999-0000"));
    EXPECT_FALSE(*tx.FindDeviceByCode(""));
    // Likewise a sign-in link's digest: only a pending device's counts.
    auto by_link = tx.FindDeviceBySigninDigest(std::string(64, 'd'));
    EXPECT_TRUE(by_link && *by_link && (*by_link)->id == d.id && (*by_link)->signin_digest == d.signin_digest);
    EXPECT_FALSE(*tx.FindDeviceBySigninDigest(std::string(64, 'e')));
    EXPECT_FALSE(*tx.FindDeviceBySigninDigest(""));

    // Both IDs made of a's match; the one made of c's does not.
    EXPECT_EQ(tx.FindDevicesByPrefix("aaaa", 10)->size(), 2u);
    EXPECT_EQ(tx.FindDevicesByPrefix(std::string(64, 'a'), 10)->size(), 1u);
    // The prefix is data, not a pattern.
    EXPECT_TRUE(tx.FindDevicesByPrefix("%", 10)->empty());
    // In an SQL LIKE pattern "%" stands for any run of characters and "_" for any one, so an
    // engine that pasted the prefix in unescaped would return devices here.
    EXPECT_TRUE(tx.FindDevicesByPrefix("_", 10)->empty());
    EXPECT_EQ(tx.ListDevices()->size(), 3u);
    EXPECT_FALSE(*tx.GetDevice("nope"));
    return {};
  }));

  // The same ID is put again with new values. Clearing the code and setting the decision must
  // overwrite the stored fields, not be merged with them.
  d.status = DeviceStatus::kRevoked;
  d.code.clear();
  d.decided_at = At(1'800'000'100);
  d.decided_by = "admin:root";
  W([&](Tx& tx) { ASSERT_TRUE(tx.PutDevice(d)); });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto got = *tx.GetDevice(d.id);
    EXPECT_EQ(StatusWord(got->status), "revoked");
    EXPECT_EQ(got->decided_by, "admin:root");
    // Still three, because putting a known ID replaces the device and adds none.
    EXPECT_EQ(tx.ListDevices()->size(), 3u);
    return {};
  }));
}

// A flood of enrolments is bounded by these: the waiting devices counted
// in all and by network, read newest first a page at a time, and cleared
// once their codes have long run out, unless a request names them.
TEST_P(StoreSuite, WaitingDevicesAreCountedByNetworkListedNewestFirstAndCleared) {
  // The character c fills the whole ID and ends the code, so '2' gives an ID of 64 twos and the
  // code "1234-0002". No two devices share either, and the first character of an ID is enough to
  // name the device below.
  auto make = [](char c, std::int64_t enrolled, std::int64_t expires, std::string network) {
    Device d = MakeDevice(std::string(64, c), DeviceStatus::kPending, std::string("1234-000") + c);
    d.enrolled_at = At(enrolled);
    d.code_expires = At(expires);
    d.network = std::move(network);
    return d;
  };
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(make('1', 100, 1000, "192.0.2.0/24")));
    ASSERT_TRUE(tx.PutDevice(make('2', 300, 1200, "192.0.2.0/24")));
    ASSERT_TRUE(tx.PutDevice(make('3', 200, 1100, "2001:db8::/64")));
    ASSERT_TRUE(tx.PutDevice(make('4', 50, 500, "192.0.2.0/24")));  // code run out
    // Decided devices are not waiting, whatever their codes say.
    Device approved = make('5', 400, 5000, "192.0.2.0/24");
    approved.status = DeviceStatus::kApproved;
    ASSERT_TRUE(tx.PutDevice(approved));
    // An expired pending device a request names stays.
    ASSERT_TRUE(tx.PutDevice(make('6', 10, 400, "198.51.100.0/24")));
    // The request is what keeps device 6 through the clearing below, although its code ran out at
    // 400.
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_6", std::string(64, '6'), 20)));
  });

  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    // At 900 devices 1, 2 and 3 still have valid codes (1000, 1200 and 1100). 4 and 6 have run out
    // and 5 is approved. The empty network counts all networks together.
    EXPECT_EQ(*tx.CountWaitingDevices(At(900), ""), 3);
    EXPECT_EQ(*tx.CountWaitingDevices(At(900), "192.0.2.0/24"), 2);
    EXPECT_EQ(*tx.CountWaitingDevices(At(900), "2001:db8::/64"), 1);
    EXPECT_EQ(*tx.CountWaitingDevices(At(900), "203.0.113.0/24"), 0);
    // A code is valid before its expiry, not at it.
    EXPECT_EQ(*tx.CountWaitingDevices(At(1000), "192.0.2.0/24"), 1);

    // By enrolment time the order is 2 (300), 3 (200), 1 (100), so a page of two leaves out device
    // 1.
    auto page = tx.ListWaitingDevices(At(900), 2);
    EXPECT_TRUE(page);
    std::vector<std::string> ids;
    for (const Device& d : *page) ids.push_back(d.id.substr(0, 1));
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(tx.ListWaitingDevices(At(900), 10)->size(), 3u);

    // By ID, in parts past the size of one statement, unknown IDs left out.
    std::vector<std::string> want;
    // The 450 unknown IDs come first, so an engine that splits the list and reads only its first
    // part would miss the three real entries at the end.
    for (int i = 0; i < 450; ++i) want.push_back(std::string(64, 'f'));
    want.push_back(std::string(64, '3'));
    want.push_back(std::string(64, '1'));
    want.push_back(std::string(64, '3'));
    auto got = tx.GetDevices(want);
    EXPECT_TRUE(got);
    ids.clear();
    for (const Device& d : *got) ids.push_back(d.id.substr(0, 1));
    // Asked for as 3, 1, 3 and returned as 1, 3: a repeated ID gives one device, and the result is
    // in ID order rather than in the order asked.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(got->back().network, "2001:db8::/64");
    // An empty list is a valid question with an empty answer. An engine that builds an SQL list
    // from the IDs has to handle this case without a syntax error.
    EXPECT_TRUE(tx.GetDevices({})->empty());
    return {};
  }));

  W([&](Tx& tx) {
    // At 1050 the codes of 1 (1000) and 4 (500) have run out, while 2 (1200) and 3 (1100) still
    // hold. 5 is approved and 6 is named by req_6, so neither is touched.
    auto n = tx.DeleteExpiredPendingDevices(At(1050));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 2);  // 1 and 4
  });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto all = tx.ListDevices();
    EXPECT_TRUE(all);
    std::vector<std::string> left;
    for (const Device& d : *all) left.push_back(d.id.substr(0, 1));
    // Sorted here so that the check does not depend on the order in which ListDevices returns the
    // devices.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"2", "3", "5", "6"}));
    return {};
  }));
}

// Takes a request through insert and update and checks that the fields survive, that lists and
// counts follow the new status, and that an update of an unknown ID or a second insert of a known
// one fails.
TEST_P(StoreSuite, RequestsKeepEveryFieldAndCountTheirVersions) {
  const std::string dev(64, 'd');
  Request r = MakeRequest("req_1", dev, 1'800'000'000);
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    ASSERT_TRUE(tx.InsertRequest(r));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_2", dev, 1'800'000'010)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_3", dev, 1'800'000'020)));
  });

  // The local copy is changed in full and then written back, since UpdateRequest takes the whole
  // request and not just the fields that differ.
  r.status = RequestStatus::kApproved;
  r.decided_at = At(1'800'000'030);
  r.decided_by = "admin:root";
  r.serial = 7;
  r.certificate = Bytes{1, 2, 3};
  r.valid_after = At(1'799'999'970);
  r.valid_before = At(1'800'000'330);
  W([&](Tx& tx) { ASSERT_TRUE(tx.UpdateRequest(r)); });

  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto got = *tx.GetRequest("req_1");
    EXPECT_TRUE(got);
    EXPECT_EQ(StatusWord(got->status), "approved");
    // One insert and one update make version 2. The store does the counting; the test sets no
    // version.
    EXPECT_EQ(got->version, 2);
    EXPECT_EQ(got->public_key, r.public_key);
    EXPECT_EQ(got->certificate, r.certificate);
    EXPECT_EQ(got->serial, 7);
    EXPECT_EQ(got->address, "10.0.0.5");
    EXPECT_TRUE(got->valid_before.Equal(r.valid_before));
    EXPECT_TRUE(got->created_at.Equal(r.created_at));

    auto pending = *tx.ListRequests({.pending_only = true});
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.front().id, "req_3");  // newest first
    EXPECT_EQ(tx.ListRequests({})->size(), 3u);
    EXPECT_EQ(tx.ListRequests({.limit = 1})->size(), 1u);
    using Counts = std::vector<std::pair<RequestStatus, std::int64_t>>;
    // Grouped by status in a fixed order, approved before pending. A status that no request has
    // gets no entry at all, not one with a zero.
    EXPECT_EQ(*tx.CountRequests(), (Counts{{RequestStatus::kApproved, 1}, {RequestStatus::kPending, 2}}));

    // req_2 is due at 1'800'000'310, req_3 at ...320; req_1 is decided.
    EXPECT_EQ(*tx.DuePendingRequests(At(1'800'000'309)), std::vector<std::string>{});
    // The expiry second itself counts as due: 309 finds nothing, 310 finds req_2, and req_3
    // follows ten seconds later.
    EXPECT_EQ(*tx.DuePendingRequests(At(1'800'000'310)), std::vector<std::string>{"req_2"});
    EXPECT_EQ(tx.DuePendingRequests(At(1'900'000'000))->size(), 2u);
    return {};
  }));

  // An update never creates the request. An unknown ID has to be an error, or a decision could be
  // lost without notice.
  auto missing = store().Write([&](Tx& tx) { return tx.UpdateRequest(MakeRequest("req_x", dev, 1)); });
  EXPECT_FALSE(missing);
  // r still carries the ID req_1, which is stored already. The error has to be ErrConflict, so
  // that a caller can tell a duplicate from a broken store.
  auto dup = store().Write([&](Tx& tx) { return tx.InsertRequest(r); });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrConflict));
}

// Covers the fields a rule puts on a request, the approvals kept beside it, and how an escalation
// time moves the moment at which the request is due.
TEST_P(StoreSuite, RequestsKeepTheirRuleApprovalsAndEscalationAndDevicesTheirOwner) {
  const std::string dev(64, 'e');
  Device d = MakeDevice(dev, DeviceStatus::kApproved);
  d.owner = "alice";
  Request r = MakeRequest("req_p", dev, 1'800'000'000);
  r.rule = "production";
  r.reason = "deploy ticket 42";
  r.approvals_needed = 2;
  r.groups = {"sre", "dba"};
  r.escalate_to = "leads";
  r.approve_with = "passkey";
  r.escalate_at = At(1'800'000'060);
  r.validity_seconds = 120;
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(d));
    ASSERT_TRUE(tx.InsertRequest(r));
    // req_q has no rule, no approvals and no escalation, and serves as the plain case to compare
    // req_p with.
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_q", dev, 1'800'000'000)));
    ASSERT_TRUE(tx.AddApproval({"req_p", "bob", At(1'800'000'010)}));
    ASSERT_TRUE(tx.AddApproval({"req_p", "carol", At(1'800'000'020)}));
  });
  // One approval per approver and request.
  auto twice = store().Write([&](Tx& tx) { return tx.AddApproval({"req_p", "bob", At(1'800'000'030)}); });
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrConflict));

  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    EXPECT_EQ((*tx.GetDevice(dev))->owner, "alice");
    auto got = **tx.GetRequest("req_p");
    EXPECT_EQ(got.rule, "production");
    EXPECT_EQ(got.reason, "deploy ticket 42");
    EXPECT_EQ(got.approvals_needed, 2);
    EXPECT_EQ(got.groups, (std::vector<std::string>{"sre", "dba"}));
    EXPECT_EQ(got.escalate_to, "leads");
    EXPECT_EQ(got.approve_with, "passkey");
    // A field left unset comes back as the empty string, not as a failed read.
    EXPECT_EQ((*tx.GetRequest("req_q"))->approve_with, "");
    EXPECT_TRUE(got.escalate_at.Equal(r.escalate_at));
    EXPECT_TRUE(got.escalated_at.IsZero());
    EXPECT_EQ(got.validity_seconds, 120);
    auto approvals = *tx.ListApprovals("req_p");
    EXPECT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals.front().approver, "bob");
    EXPECT_TRUE(approvals.front().at.Equal(At(1'800'000'010)));
    EXPECT_TRUE(tx.ListApprovals("req_q")->empty());
    // Due for its escalation before its expiry; a request without one only
    // at its expiry.
    EXPECT_EQ(*tx.DuePendingRequests(At(1'800'000'059)), std::vector<std::string>{});
    // req_p is due at its escalation second, 60, long before its expiry. req_q was created at the
    // same moment but has no escalation, so it is not in the list yet.
    EXPECT_EQ(*tx.DuePendingRequests(At(1'800'000'060)), std::vector<std::string>{"req_p"});
    return {};
  }));

  // An approver's approvals of undecided requests can be taken back; those
  // of decided ones stay.
  Request decided = MakeRequest("req_d", dev, 1'800'000'000);
  // Inserted as already approved, so that bob's approval of it belongs to a decided request and
  // must outlive the removal below.
  decided.status = RequestStatus::kApproved;
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.InsertRequest(decided));
    ASSERT_TRUE(tx.AddApproval({"req_q", "bob", At(1'800'000'040)}));
    ASSERT_TRUE(tx.AddApproval({"req_d", "bob", At(1'800'000'040)}));
    // The answer names the requests that lost an approval, in ID order. req_d is missing from it
    // because it is decided.
    EXPECT_EQ(*tx.RemoveOpenApprovalsOf("bob"), (std::vector<std::string>{"req_p", "req_q"}));
    EXPECT_EQ(tx.RemoveOpenApprovalsOf("bob")->size(), 0u);
    // Only bob's approval is gone from req_p; carol's remains.
    EXPECT_EQ(tx.ListApprovals("req_p")->size(), 1u);
    EXPECT_EQ(tx.ListApprovals("req_d")->size(), 1u);
  });

  // An escalation that has happened is recorded by moving the time: escalate_at is cleared and
  // escalated_at set. If escalate_at stayed, the request would be due again at each later check.
  r.escalate_at = Time();
  r.escalated_at = At(1'800'000'060);
  // This count is stored as given and not worked out from the approvals. It reads back as 2
  // although only carol's approval of req_p is left.
  r.approvals = 2;
  W([&](Tx& tx) { ASSERT_TRUE(tx.UpdateRequest(r)); });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto got = **tx.GetRequest("req_p");
    EXPECT_EQ(got.approvals, 2);
    EXPECT_TRUE(got.escalate_at.IsZero());
    EXPECT_TRUE(got.escalated_at.Equal(At(1'800'000'060)));
    // At 100 the old escalation time of 60 has passed, but it was cleared, so req_p waits for its
    // expiry like any other request.
    EXPECT_EQ(*tx.DuePendingRequests(At(1'800'000'100)), std::vector<std::string>{});
    return {};
  }));
}

// Two writes of different kinds succeed and then the work returns an error. Both must be undone,
// and the caller must get the work's own error text back unchanged.
TEST_P(StoreSuite, FailedWorkLeavesNothingBehind) {
  auto r = store().Write([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.PutServer({"db1", {22}}));
    EXPECT_TRUE(tx.AppendAudit({0, At(1'800'000'000), "server.added", "admin:x", "local", "db1", {}}));
    return Fail(Error::New("changed my mind"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "changed my mind");
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.ListServers()->empty());
    EXPECT_TRUE(tx.ListAudit(Time(), 10)->empty());
    return {};
  }));
}

// RememberKey answers true the first time it sees a key and false from then on, whatever time is
// passed with it.
TEST_P(StoreSuite, EphemeralKeysAreAcceptedOnce) {
  Bytes a(32, 1), b(32, 2);
  W([&](Tx& tx) {
    EXPECT_TRUE(*tx.RememberKey(a, At(1)));
    EXPECT_FALSE(*tx.RememberKey(a, At(2)));
    EXPECT_TRUE(*tx.RememberKey(b, At(3)));
  });
  // A second handle shares no memory with the first, so the key is refused here only if it was
  // stored with the data.
  auto again = GetParam().reopen();
  ASSERT_TRUE(again->Write([&](Tx& tx) -> Result<void> {
    EXPECT_FALSE(*tx.RememberKey(a, At(4)));
    return {};
  }));
}

// Two separate rules guard certificates: a serial is used once and a request gets one certificate.
// Each is broken alone below, so that a failure shows which one is missing.
TEST_P(StoreSuite, CertificatesHaveUniqueSerialsAndOnePerRequest) {
  const std::string dev(64, 'e');
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_a", dev, 1)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_b", dev, 2)));
  });
  std::int64_t first = 0;
  W([&](Tx& tx) {
    first = *tx.NextSerial();
    EXPECT_GT(first, 0);
    ASSERT_TRUE(tx.InsertCertificate({first, "req_a", "alice", At(10), At(310), At(70)}));
  });
  // A fresh serial with a request that already has its certificate, so the conflict can come only
  // from the request.
  auto again = store().Write([&](Tx& tx) -> Result<void> {
    auto s = tx.NextSerial();
    if (!s) return Fail(s.error());
    return tx.InsertCertificate({*s, "req_a", "alice", At(10), At(310), At(70)});
  });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrConflict));
  // The reverse: req_b has no certificate yet, so the conflict can come only from the repeated
  // serial.
  auto reused = store().Write([&](Tx& tx) {
    return tx.InsertCertificate({first, "req_b", "bob", At(1), At(2), At(1)});
  });
  ASSERT_FALSE(reused);
  EXPECT_TRUE(reused.error().Is(ErrConflict));

  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto c = *tx.GetCertificate(first);
    EXPECT_TRUE(c);
    EXPECT_EQ(c->request_id, "req_a");
    EXPECT_EQ(c->principal, "alice");
    EXPECT_TRUE(c->valid_before.Equal(At(310)));
    // An unknown serial gives an empty value, not an error.
    EXPECT_FALSE(*tx.GetCertificate(first + 100));
    return {};
  }));

  // Serials drawn at once through separate handles (as separate processes
  // would) never repeat, and a rolled-back draw is not handed out twice
  // either way.
  constexpr int kThreads = 4, kEach = 25;
  // One list for each thread, all made before the threads start, so the threads can append without
  // a lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      auto handle = GetParam().reopen();
      for (int i = 0; i < kEach; ++i) {
        // Each draw has its own transaction, so the four threads' draws can interleave rather than
        // run as four long blocks.
        auto ok = handle->Write([&](Tx& tx) -> Result<void> {
          auto s = tx.NextSerial();
          if (!s) return Fail(s.error());
          got[t].push_back(*s);
          return {};
        });
        EXPECT_TRUE(ok) << ok.error().Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // A set drops repeats, so anything short of 4 × 25 = 100 means that a serial was handed out
  // twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // The serial held by the stored certificate must not be drawn again either.
  EXPECT_EQ(all.count(first), 0u);
}

// UnusedSerial draws from a source until it meets a serial that no certificate has. Here the
// source is scripted, which makes collisions certain; with random draws they would hardly occur.
TEST_P(StoreSuite, SerialsDrawnAgainPastTakenOnes) {
  const std::string dev(64, 'e');
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_a", dev, 1)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_b", dev, 2)));
    ASSERT_TRUE(tx.InsertCertificate({7, "req_a", "alice", At(10), At(310), At(70)}));
    // The largest permitted serial is taken as well, so the top of the range is part of the test.
    ASSERT_TRUE(tx.InsertCertificate({kMaxSerial, "req_b", "alice", At(10), At(310), At(70)}));
  });
  // A source that repeats what it gave: the taken serials are passed over,
  // and one that only repeats them is a failure, not a reuse.
  auto from = [](std::vector<std::int64_t> seq) {
    // Hands out the list in a circle: with two entries the draws are first, second, first and so
    // on. The list and the position are copied into the function, so each source starts at its own
    // beginning.
    return [seq, i = std::size_t{0}]() mutable -> Result<std::int64_t> { return seq[i++ % seq.size()]; };
  };
  W([&](Tx& tx) {
    // 7 and kMaxSerial are taken, so the third draw, 9, is the answer.
    auto s = UnusedSerial(tx, from({7, kMaxSerial, 9}));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, 9);
    // This source never gives a free serial, so the search must stop after a limited number of
    // draws and report a StorageError. Without a limit the test would hang here.
    auto none = UnusedSerial(tx, from({kMaxSerial, 7}));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().As<StorageError>());
  });
  // Random values cannot be compared with expected ones, so many draws are checked against the
  // range from 1 to kMaxSerial. Zero and negative numbers are outside it.
  for (int i = 0; i < 1000; ++i) {
    auto s = RandomSerial();
    ASSERT_TRUE(s);
    ASSERT_GE(*s, 1);
    ASSERT_LE(*s, kMaxSerial);
  }
}

// A server is identified by its name: putting the name again replaces the ports, and lists are
// sorted by name whatever the order of writing.
TEST_P(StoreSuite, ServersAreListedByName) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutServer({"web", {22}}));
    ASSERT_TRUE(tx.PutServer({"db1", {2222, 22}}));
    ASSERT_TRUE(tx.PutServer({"web", {2200}}));  // replaces
  });
  W([&](Tx& tx) {
    auto list = *tx.ListServers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "db1");
    // Ports keep the order they were given in, 2222 before 22, and are not sorted.
    EXPECT_EQ(list[0].ports, (std::vector<std::int64_t>{2222, 22}));
    EXPECT_EQ(list[1].ports, (std::vector<std::int64_t>{2200}));
    EXPECT_TRUE(*tx.RemoveServer("web"));
    // The answer tells whether there was anything to remove, so removing twice is no error.
    EXPECT_FALSE(*tx.RemoveServer("web"));
    EXPECT_EQ(tx.ListServers()->size(), 1u);
  });
}

// Aliases are looked up like names but belong to their server: they go when it is removed and are
// exchanged when it is replaced.
TEST_P(StoreSuite, ServersAreFoundByNameOrAliasAndTakeTheirAliasesWithThem) {
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutServer({"db1", {22}, {"db1.prod", "primary"}}));
    ASSERT_TRUE(tx.PutServer({"web", {22}, {"www"}}));
  });
  W([&](Tx& tx) {
    // The name and both aliases must lead to the same server, and it comes back under its own name
    // with its full list of aliases.
    for (const char* name : {"db1", "db1.prod", "primary"}) {
      auto s = *tx.FindServer(name);
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->name, "db1");
      EXPECT_EQ(s->aliases, (std::vector<std::string>{"db1.prod", "primary"}));
    }
    EXPECT_FALSE(*tx.FindServer("DB1"));  // stored spelling only
    EXPECT_FALSE(*tx.FindServer("db2"));
    auto list = *tx.ListServers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].aliases, std::vector<std::string>{"www"});
    // Replaced: the old aliases go.
    ASSERT_TRUE(tx.PutServer({"db1", {2222}, {"main"}}));
    EXPECT_FALSE(*tx.FindServer("primary"));
    EXPECT_EQ((*tx.FindServer("main"))->ports, std::vector<std::int64_t>{2222});
    EXPECT_TRUE(*tx.RemoveServer("web"));
    // Removing web must free www as well, or the alias would still lead to a server that is gone.
    EXPECT_FALSE(*tx.FindServer("www"));
  });
  // An alias is one server's: the key refuses a second holder.
  auto taken = store().Write([](Tx& tx) { return tx.PutServer({"web", {22}, {"main"}}); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(ErrConflict));
  // The refused write changed nothing: main still leads to db1.
  W([&](Tx& tx) { EXPECT_EQ((*tx.FindServer("main"))->name, "db1"); });
}

// Follows approvers and their web sessions through listing, replacing, idling and removal.
// Sessions hang on their approver, so the approvers are written first.
TEST_P(StoreSuite, ApproversKeepTheirGroupsAndTakeTheirSessionsWithThem) {
  Approver alice{"alice", "$argon2id$v=19$x", {"dba", "ops"}, Bytes{1, 2, 3}, 0, At(1'800'000'000)};
  Approver bob{"bob", "$argon2id$v=19$y", {}, {}, 0, At(1'800'000'001)};
  // A person who owns devices and approves nothing.
  Approver olga{"olga", "", {"dev"}, {}, 0, At(1'800'000'002), false};
  W([&](Tx& tx) {
    // bob is put before alice, so the order checked below can come only from sorting by name.
    ASSERT_TRUE(tx.PutApprover(bob));
    ASSERT_TRUE(tx.PutApprover(alice));
    ASSERT_TRUE(tx.PutApprover(olga));
    ASSERT_TRUE(tx.InsertWebSession({"s1", "alice", "127.0.0.1", At(1'800'000'010), At(1'800'000'010)}));
    ASSERT_TRUE(tx.InsertWebSession({"s2", "alice", "127.0.0.1", At(1'800'000'010), At(1'800'000'500)}));
    ASSERT_TRUE(tx.InsertWebSession({"s3", "bob", "::1", At(1'800'000'010), At(1'800'000'500)}));
  });
  W([&](Tx& tx) {
    auto list = *tx.ListApprovers();
    ASSERT_EQ(list.size(), 3u);
    // alice and bob leave out the last field and so approve by default; only olga has it set to
    // false.
    EXPECT_TRUE(list[0].approves && list[1].approves);
    EXPECT_FALSE(list[2].approves);
    EXPECT_EQ(list[2].groups, (std::vector<std::string>{"dev"}));
    EXPECT_EQ(list[0].name, "alice");
    EXPECT_EQ(list[0].groups, (std::vector<std::string>{"dba", "ops"}));
    EXPECT_EQ(list[0].totp_sealed, (Bytes{1, 2, 3}));
    EXPECT_TRUE(list[1].groups.empty());

    // Replacing changes the groups and the second factor's last step.
    alice.groups = {"ops"};
    alice.totp_last_step = 59'999'999;
    // Replacing an approver must keep the sessions, and s2 is read right after this. In SQLite an
    // INSERT OR REPLACE deletes the old row first, which would take the sessions along if they
    // cascade.
    ASSERT_TRUE(tx.PutApprover(alice));
    auto got = **tx.GetApprover("alice");
    EXPECT_EQ(got.groups, (std::vector<std::string>{"ops"}));
    EXPECT_EQ(got.totp_last_step, 59'999'999);
    EXPECT_FALSE(*tx.GetApprover("carol"));

    auto s = *tx.GetWebSession("s2");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->approver, "alice");
    EXPECT_TRUE(s->last_seen.Equal(At(1'800'000'500)));
    ASSERT_TRUE(tx.TouchWebSession("s1", At(1'800'000'600)));
    EXPECT_TRUE((*tx.GetWebSession("s1"))->last_seen.Equal(At(1'800'000'600)));
  });
  // DeleteStaleWebSessions takes two limits, the first for when a session was last seen and the
  // second for when it was made; falling behind either is enough. The second limit is before all
  // creation times in the first call, so there only idleness counts.
  W([&](Tx& tx) {
    // Idle before 1'800'000'550: s2 and s3 go; s1 was just touched.
    EXPECT_EQ(*tx.DeleteStaleWebSessions(At(1'800'000'550), At(1'800'000'000)), 2);
    EXPECT_TRUE(*tx.GetWebSession("s1"));
    // Made at 700, so s4 is within the creation limit of 100 in the next call, which therefore
    // removes s1 alone.
    ASSERT_TRUE(tx.InsertWebSession({"s4", "bob", "::1", At(1'800'000'700), At(1'800'000'700)}));
    // Made too long ago, however busy.
    EXPECT_EQ(*tx.DeleteStaleWebSessions(At(1'800'000'000), At(1'800'000'100)), 1);
    EXPECT_FALSE(*tx.GetWebSession("s1"));
    ASSERT_TRUE(tx.DeleteWebSessionsOf("bob"));
    EXPECT_FALSE(*tx.GetWebSession("s4"));
    ASSERT_TRUE(tx.InsertWebSession({"s5", "alice", "::1", At(1'800'000'700), At(1'800'000'700)}));
    // Removing alice must take s5 with her, or a signed-in browser would outlive the account.
    EXPECT_TRUE(*tx.RemoveApprover("alice"));
    EXPECT_FALSE(*tx.RemoveApprover("alice"));
    EXPECT_FALSE(*tx.GetWebSession("s5"));
    EXPECT_EQ(tx.ListApprovers()->size(), 2u);  // bob and olga
  });
  // A session must belong to an approver.
  auto orphan = store().Write([&](Tx& tx) -> Result<void> {
    return tx.InsertWebSession({"s6", "nobody", "::1", At(1'800'000'700), At(1'800'000'700)});
  });
  // Only the refusal is checked, not its kind, so engines may report it with different errors.
  EXPECT_FALSE(orphan);
}

TEST_P(StoreSuite, AuditEventsComeBackInOrderFromATime) {
  W([&](Tx& tx) {
    for (int i = 0; i < 5; ++i) {
      // The leading 0 is only a placeholder for the ID: the store numbers the events itself, in
      // the order they are added.
      AuditEvent e{0,
                   At(1'800'000'000 + i),
                   "request.created",
                   "device:abcd",
                   "10.0.0.1",
                   "req_" + std::to_string(i),
                   json::Object{{"target_user", "alice"}, {"n", i}}};
      auto appended = tx.AppendAudit(e);
      ASSERT_TRUE(appended) << appended.error().Text();
    }
  });
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    auto all = *tx.ListAudit(Time(), 100);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_EQ(all[0].subject, "req_0");
    EXPECT_EQ(all[0].address, "10.0.0.1");
    EXPECT_EQ(all[0].details.at("target_user").AsString(), "alice");
    // The starting time is included: of the events at 0 to 4 seconds, those at 3 and 4 come back.
    auto later = *tx.ListAudit(At(1'800'000'003), 100);
    EXPECT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].subject, "req_3");
    EXPECT_TRUE(later[0].at.Equal(At(1'800'000'003)));
    EXPECT_EQ(tx.ListAudit(Time(), 2)->size(), 2u);
    // Counts one kind of event from a time on, and that time is included here too.
    EXPECT_EQ(*tx.CountAudit("request.created", At(1'800'000'003)), 2);
    EXPECT_EQ(*tx.CountAudit("request.created", At(1'700'000'000)), 5);
    EXPECT_EQ(*tx.CountAudit("request.approved", At(1'700'000'000)), 0);
    return {};
  }));
}

// Notices left by one process are taken in order, each by exactly one of
// several takers on their own handles.
TEST_P(StoreSuite, OutgoingNoticesAreTakenInOrderEachByOneTaker) {
  // All 40 notices are committed before a taker starts, so for a taker an empty answer means that
  // nothing is left.
  W([&](Tx& tx) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(tx.AddOutgoing({0, "request.decided", "req_" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}",
                                  At(1'800'000'000 + i)}));
    }
  });
  std::mutex mu;
  std::vector<std::string> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto handle = GetParam().reopen();
      // Takes up to three at a time until a take comes back empty. 40 does not divide by three, so
      // short batches are met as well.
      for (;;) {
        std::vector<Outgoing> got;
        auto ok = handle->Write([&](Tx& tx) -> Result<void> {
          auto rows = tx.TakeOutgoing(3);
          if (!rows) return Fail(rows.error());
          // Moved out of the work and added to the shared list only after Write has succeeded, so
          // rows from a failed take, which stay in the store, are not counted as taken.
          got = std::move(*rows);
          return {};
        });
        EXPECT_TRUE(ok) << ok.error().Text();
        if (!ok || got.empty()) return;
        // Order is checked within one batch only; how the takers' batches follow each other is up
        // to the scheduler.
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].id, got[i].id);
        // taken is shared by the four threads, so the lock is held while appending.
        std::lock_guard lock(mu);
        for (const Outgoing& o : got) taken.push_back(o.subject);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::sort(taken.begin(), taken.end());
  // In a sorted list, equal neighbours are the sign of a notice taken twice. Together with the
  // count of 40 this shows that none was repeated and none lost.
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  EXPECT_EQ(taken.size(), 40u);
  W([&](Tx& tx) {
    auto none = tx.TakeOutgoing(10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(tx.AddOutgoing({0, "device.pending", "dev", "{}", At(1'800'000'100)}));
    auto one = *tx.TakeOutgoing(10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].event, "device.pending");
    EXPECT_EQ(one[0].body, "{}");
    EXPECT_TRUE(one[0].at.Equal(At(1'800'000'100)));
  });
}

// A read-then-write inside one write transaction cannot race with another:
// of many writers that each move a request out of "pending", exactly one
// finds it pending.
TEST_P(StoreSuite, WritersAreSerialisedAcrossHandles) {
  const std::string dev(64, 'f');
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_race", dev, 1)));
  });
  // Atomic because the threads raise it at the same time.
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto handle = GetParam().reopen();
      auto ok = handle->Write([&](Tx& tx) -> Result<void> {
        auto r = tx.GetRequest("req_race");
        if (!r) return Fail(r.error());
        // A writer that comes too late finds the request decided and leaves without an error, so
        // all six writes report success and only the counter tells them apart.
        if ((*r)->status != RequestStatus::kPending) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window
        Request changed = **r;
        changed.status = RequestStatus::kApproved;
        changed.decided_by = "t" + std::to_string(t);
        if (auto u = tx.UpdateRequest(changed); !u) return u;
        ++winners;
        return {};
      });
      EXPECT_TRUE(ok) << ok.error().Text();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    // One insert and a single update. A second winner would have raised this to 3, so the check
    // does not rest on the counter alone.
    EXPECT_EQ((*tx.GetRequest("req_race"))->version, 2);
    return {};
  }));
}

// The handle that wrote tells its own subscribers once the change is
// committed: not while the transaction is open, not for a rollback, not for
// a request new in the transaction, even one decided there (nobody can hold
// an answer about it yet), and nobody whose subscription ended.
TEST_P(StoreSuite, AChangedRequestIsToldAfterItsCommitOnly) {
  const std::string dev(64, 'e');
  // Listens from before the first write, so anything told too early is recorded as well.
  Heard heard(store());
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    ASSERT_TRUE(tx.InsertRequest(MakeRequest("req_told", dev, 1)));
    Request decided_at_once = MakeRequest("req_new", dev, 1);
    // Inserted and then decided in the same transaction, which is the case that must stay silent
    // although a request was updated.
    ASSERT_TRUE(tx.InsertRequest(decided_at_once));
    decided_at_once.status = RequestStatus::kApproved;
    ASSERT_TRUE(tx.UpdateRequest(decided_at_once));
  });
  EXPECT_EQ(heard.Count("req_new"), 0u);
  Request r = MakeRequest("req_told", dev, 1);
  r.status = RequestStatus::kDenied;
  auto failed = store().Write([&](Tx& tx) -> Result<void> {
    // The update itself succeeds. The error returned after it is what rolls the change back.
    ZEL_TRY(tx.UpdateRequest(r));
    return Fail(Error::New("changed my mind"));
  });
  ASSERT_FALSE(failed);
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.UpdateRequest(r));
    // Zero at this point covers two cases: the update just made is not yet committed, and the one
    // rolled back before it was never told.
    EXPECT_EQ(heard.Count("req_told"), 0u) << "told before the commit";
  });
  // Told at once; an engine that also hears it from the database may tell
  // it again a moment later.
  EXPECT_GE(heard.Count("req_told"), 1u);

  heard.End();
  // A copy taken after the subscription ended, to compare with the list after one more committed
  // change.
  const auto told = heard.Ids();
  W([&](Tx& tx) { ASSERT_TRUE(tx.UpdateRequest(r)); });
  // The IDs heard may be req_told or empty; req_new must not be among them.
  for (const std::string& id : told) EXPECT_TRUE(id.empty() || id == "req_told") << id;
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    EXPECT_EQ((*tx.GetRequest("req_new"))->status, RequestStatus::kApproved);
    return {};
  }));
  // The update after End must have added nothing to the list.
  EXPECT_EQ(heard.Ids(), told);
}

}  // namespace
}  // namespace zel::server::store::testing
