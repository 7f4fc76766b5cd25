// The history of events, filtered in the database: part of the storage
// suite, run on every engine.

#include "store_suite.h"

namespace zel::server::store::testing {
namespace {

// The history: events filtered and ordered in the database, each with the
// target its details name, else its request's, and a device action's
// device.
TEST_P(StoreSuite, HistoryFiltersInTheDatabaseNewestFirst) {
  const std::string dev(64, 'h');
  W([&](Tx& tx) {
    ASSERT_TRUE(tx.PutDevice(MakeDevice(dev, DeviceStatus::kApproved)));
    // r1 keeps the helper's target, and the alice cases below rely on it: the approval at offset 2
    // has no details and can match only through this request.
    Request r1 = MakeRequest("req_h1", dev, 1'800'000'000);
    Request r2 = MakeRequest("req_h2", dev, 1'800'000'000);
    r2.target_user = "bob";
    r2.target_host = "web";
    ASSERT_TRUE(tx.InsertRequest(r1));
    ASSERT_TRUE(tx.InsertRequest(r2));
    auto add = [&](std::int64_t at, std::string action, std::string actor, std::string subject, json::Object d) {
      auto ok = tx.AppendAudit({0, At(at), std::move(action), std::move(actor), "10.0.0.1", std::move(subject), d});
      ASSERT_TRUE(ok) << ok.error().Text();
    };
    // This event lies 100'000'000 seconds before the base time, so it shows up only in the case
    // without a since, as -100'000'000.
    add(1'700'000'000, "request.approved", "approver:bob", "req_h1", {});  // before every `since` below
    add(1'800'000'001, "request.created", "device:hhhh", "req_h1",
        {{"target_user", "alice"}, {"target_host", "db1"}, {"device_id", dev}});
    add(1'800'000'002, "request.approved", "approver:bob", "req_h1", {});
    // The details hold a reason but no target, so user and host must come from req_h2: bob on web.
    add(1'800'000'003, "request.denied", "approver:carol", "req_h2", {{"reason", "no"}});
    add(1'800'000'004, "device.approved", "admin:root", dev, {{"name", "laptop"}});
    // Details win over the request's own fields.
    add(1'800'000'005, "request.expired", "gateway", "req_h2", {{"target_user", "root"}, {"target_host", "db9"}});
    add(1'800'000'006, "request.approved", "approver:bob", "req_gone", {});
  });

  // Leaves out request.created, which is why the decisions case lacks offset 1.
  const std::vector<std::string> decisions{"request.approved", "request.denied", "request.expired", "device.approved"};
  struct Case {
    const char* name;
    HistoryFilter f;
    std::vector<std::int64_t> want;  // the events' times, less 1'800'000'000
  };
  // Filters combine with "and": of alice's events at 2 and 1, only the approval at 2 is a decision
  // made by bob. The host case yields 3 but not 5, because event 5 names db9 in its details
  // although its request is on web. An actor matches either whole or by the part after the colon,
  // so "bob" finds approver:bob while "admin" does not find admin:root.
  const Case cases[] = {
      {"everything since", {.since = At(1'800'000'000)}, {6, 5, 4, 3, 2, 1}},
      {"decisions only", {.since = At(1'800'000'000), .actions = decisions}, {6, 5, 4, 3, 2}},
      {"one action", {.since = At(1'800'000'000), .actions = {"request.denied"}}, {3}},
      {"user from the request", {.since = At(1'800'000'000), .target_user = "alice"}, {2, 1}},
      {"user from the details", {.since = At(1'800'000'000), .target_user = "root"}, {5}},
      {"host", {.since = At(1'800'000'000), .target_host = "web"}, {3}},
      {"actor by name", {.since = At(1'800'000'000), .actor = "bob"}, {6, 2}},
      {"actor whole", {.since = At(1'800'000'000), .actor = "admin:root"}, {4}},
      {"actor is not a prefix", {.since = At(1'800'000'000), .actor = "admin"}, {}},
      {"actor without colon", {.since = At(1'800'000'000), .actor = "gateway"}, {5}},
      {"combined", {.since = At(1'800'000'000), .actions = decisions, .target_user = "alice", .actor = "bob"}, {2}},
      {"limit keeps the newest", {.since = At(1'800'000'000), .limit = 2}, {6, 5}},
      {"no since", {.actions = {"request.approved"}, .target_user = "alice"}, {2, -100'000'000}},
  };
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = tx.ListHistory(c.f);
      // The lambda returns a Result, so a fatal ASSERT, which returns nothing, cannot be used
      // here; the failure is recorded and the loop moves on to the next case.
      EXPECT_TRUE(got) << got.error().Text();
      if (!got) continue;
      std::vector<std::int64_t> at;
      // Comparing the offsets as a vector checks the order as well as the selection.
      for (const HistoryEntry& h : *got) at.push_back(h.event.at.Unix() - 1'800'000'000);
      EXPECT_EQ(at, c.want);
    }
    auto all = *tx.ListHistory({.since = At(1'800'000'000)});
    // With the newest first, all[i] is the event at offset 6 - i; the indexes below depend on
    // this.
    EXPECT_EQ(all.size(), 6u);
    const HistoryEntry& gone = all[0];  // a request that is not there: no target
    EXPECT_EQ(gone.event.subject, "req_gone");
    EXPECT_EQ(gone.target_user, "");
    const HistoryEntry& expired = all[1];
    EXPECT_EQ(expired.target_user, "root");
    EXPECT_EQ(expired.target_host, "db9");
    EXPECT_EQ(expired.device_id, dev);  // not in the details: the request's
    // The subject here is a device id and not a request, so the entry gets a device but its target
    // stays empty.
    const HistoryEntry& device = all[2];
    EXPECT_EQ(device.device_id, dev);
    EXPECT_EQ(device.target_user, "");
    EXPECT_EQ(device.event.details.at("name").AsString(), "laptop");
    const HistoryEntry& denied = all[3];
    EXPECT_EQ(denied.target_user, "bob");
    EXPECT_EQ(denied.target_host, "web");
    EXPECT_EQ(denied.event.actor, "approver:carol");
    EXPECT_EQ(denied.event.address, "10.0.0.1");

    // Repeated names still count: 65 copies of one action are refused with an error and not folded
    // into one.
    std::vector<std::string> many(65, "request.approved");
    EXPECT_FALSE(tx.ListHistory({.actions = many}));
    return {};
  }));
}

}  // namespace
}  // namespace zel::server::store::testing
