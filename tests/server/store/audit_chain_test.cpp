// The audit trail's chain on both engines: sealed after the fact, and every
// edit made with plain SQL behind the Gateway's back named by id and kind.

#include "server/store/audit_chain.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_store.h"
#include "support/postgres.h"

namespace zel::server::store::testing {
namespace {

// A store with a side door: SQL run on a connection of the test's own.
class Door {
 public:
  virtual ~Door() = default;
  virtual void Exec(const std::string& sql) = 0;
};

class SqliteDoor final : public Door {
 public:
  explicit SqliteDoor(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~SqliteDoor() override { sqlite3_close(db_); }
  void Exec(const std::string& sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
  }

 private:
  sqlite3* db_ = nullptr;
};

class PostgresDoor final : public Door {
 public:
  explicit PostgresDoor(const std::string& conninfo) : pg_(PQconnectdb(conninfo.c_str())) {}
  ~PostgresDoor() override { PQfinish(pg_); }
  void Exec(const std::string& sql) override {
    PGresult* r = PQexec(pg_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    PQclear(r);
  }

 private:
  PGconn* pg_;
};

struct Opened {
  std::unique_ptr<Store> store;
  std::unique_ptr<Door> door;
  // How an explicit id is inserted (PostgreSQL assigns them always).
  std::string overriding;
};

struct ChainEngine {
  std::string name;
  std::function<Opened()> open;
};
void PrintTo(const ChainEngine& e, std::ostream* os) { *os << e.name; }

Opened OpenSqliteChain() {
  static std::vector<TempDir> dirs;
  auto d = TempDir::Create("zel-chain-");
  EXPECT_TRUE(d);
  const std::string path = d->Path() + "/gateway.db";
  dirs.push_back(std::move(*d));
  auto s = OpenSqlite(path);
  EXPECT_TRUE(s) << s.error().Text();
  return {s ? std::move(*s) : nullptr, std::make_unique<SqliteDoor>(path), ""};
}

Opened OpenPostgresChain() {
  std::string why;
  const std::string conninfo = zel::testing::PostgresServer::Shared().CreateDatabase(&why);
  EXPECT_FALSE(conninfo.empty()) << why;
  auto s = OpenPostgres({.conninfo = conninfo});
  EXPECT_TRUE(s) << s.error().Text();
  return {s ? std::move(*s) : nullptr, std::make_unique<PostgresDoor>(conninfo), " OVERRIDING SYSTEM VALUE"};
}

// Checkpoints signed with an HMAC key here: the store only carries the
// signature; the Gateway's key signs them in the program.
const Bytes kKey(32, 0x5a);
Bytes Mac(std::string_view text) {
  auto d = crypto::HmacSha256(
      kKey, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return Bytes(d.begin(), d.end());
}
const ChainSigner kSigner{"test-key", [](std::string_view text) -> Result<Bytes> { return Mac(text); }};
bool Good(std::string_view text, std::span<const std::uint8_t> sig, std::string_view signer) {
  const Bytes want = Mac(text);
  return signer == "test-key" && std::equal(sig.begin(), sig.end(), want.begin(), want.end());
}

AuditEvent Event(int n) {
  return {0,
          Time::FromUnix(1'800'000'000 + n),
          "request.approved",
          "approver:bob",
          "10.0.0.5",
          "req-" + std::to_string(n),
          json::Object{{"target_user", "alice"}, {"n", n}}};
}

class AuditChain : public ::testing::TestWithParam<ChainEngine> {
 protected:
  void SetUp() override {
    o_ = GetParam().open();
    ASSERT_NE(o_.store, nullptr);
  }
  Store& store() { return *o_.store; }

  void Append(int count) {
    for (int i = 0; i < count; ++i) {
      auto ok = store().Write([&](Tx& tx) { return tx.AppendAudit(Event(next_++)); });
      ASSERT_TRUE(ok) << ok.error().Text();
    }
  }
  SealReport Seal(Time now = Time::FromUnix(1'800'000'000)) {
    auto r = SealAudit(store(), {.checkpoint_every = 4, .signer = &kSigner, .now = [now] { return now; }});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : SealReport{};
  }
  AuditVerdict Verify() {
    auto v = VerifyAudit(store(), Good);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : AuditVerdict{};
  }

  Opened o_;
  int next_ = 1;
};

TEST_P(AuditChain, SealsInIdOrderWithCheckpointsAndAnIntactTrailVerifies) {
  Append(10);
  const SealReport r = Seal();
  EXPECT_EQ(r.sealed_id, 10);
  EXPECT_EQ(r.linked, 10);
  EXPECT_EQ(r.checkpoints, 2);  // at 4 and 8
  Append(2);
  EXPECT_EQ(Seal().linked, 2);  // nothing sealed twice
  const AuditVerdict v = Verify();
  EXPECT_FALSE(v.finding) << v.finding->kind << " at " << v.finding->id;
  EXPECT_EQ(v.events, 12);

  // The export carries each link with the one before; a reader recomputes
  // it from the line itself.
  std::vector<json::Object> lines;
  ASSERT_TRUE(ExportAudit(store(), 5, [&](const json::Object& l) -> Result<void> {
    lines.push_back(l);
    return {};
  }));
  ASSERT_GE(lines.size(), 8u);
  json::Object first = lines[0];
  EXPECT_EQ(first["id"].AsString(), "5");
  const std::string link = first["link"].AsString(), prev = first["prev"].AsString();
  first.erase("link");
  first.erase("prev");
  EXPECT_EQ(NextLink(prev, first), link);
  EXPECT_EQ(lines[1]["prev"].AsString(), link);
  EXPECT_TRUE(lines[4].contains("checkpoint"));  // after id 8
}

// Each edit made behind the Gateway's back, on a sealed trail of 10 events
// with checkpoints at 4, 8 and 10.
TEST_P(AuditChain, PlainSqlEditsAreNamedByIdAndKind) {
  struct Case {
    const char* name;
    std::string sql;
    std::int64_t id;
    const char* kind;
  };
  const std::string over = o_.overriding;
  const Case cases[] = {
      {"a detail changed", "UPDATE audit SET details = '{\"n\":99}' WHERE id = 6", 6, "edited"},
      {"an actor changed", "UPDATE audit SET actor = 'approver:eve' WHERE id = 2", 2, "edited"},
      {"a middle row deleted", "DELETE FROM audit WHERE id = 5", 5, "deleted"},
      {"a row and its link deleted", "DELETE FROM audit WHERE id = 5; DELETE FROM audit_links WHERE id = 5", 5,
       "deleted"},
      {"a forged row with a low id",
       "INSERT INTO audit (id, at, action, actor, address, subject, details)" + over +
           " VALUES (0, 1, 'request.approved', 'approver:eve', 'local', 'x', '{}')",
       0, "inserted"},
      {"the tail deleted", "DELETE FROM audit WHERE id >= 9", 9, "truncated"},
      {"the tail and its links deleted", "DELETE FROM audit WHERE id >= 9; DELETE FROM audit_links WHERE id >= 9", 9,
       "truncated"},
      {"the chain rewritten after an edit", "", 4, "rewritten"},
      {"a checkpoint's signature",
       "UPDATE audit_checkpoints SET signature = signature || signature WHERE sealed_id = 8", 8, "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    next_ = 1;
    Append(10);
    Seal();
    if (c.sql.empty()) {
      // Edit event 3 and mend every link after it, as one who has the
      // database but not the key would: only the checkpoint shows it.
      o_.door->Exec("UPDATE audit SET subject = 'req-x' WHERE id = 3");
      std::vector<StoredAudit> rows;
      ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
        ZEL_TRY_ASSIGN(rows, tx.ListStoredAudit(1, 100, 100));
        return {};
      }));
      std::string prev;
      for (const StoredAudit& e : rows) {
        prev = NextLink(prev, CanonicalAudit(e));
        o_.door->Exec("UPDATE audit_links SET link = '" + prev + "' WHERE id = " + std::to_string(e.id));
      }
      o_.door->Exec("UPDATE audit_seal SET link = '" + prev + "'");
    } else {
      o_.door->Exec(c.sql);
    }
    Seal();  // as verify does first: it must not paper over the edit
    const AuditVerdict v = Verify();
    ASSERT_TRUE(v.finding);
    EXPECT_EQ(v.finding->kind, c.kind);
    EXPECT_EQ(v.finding->id, c.id);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AuditChain,
                         ::testing::Values(ChainEngine{"sqlite", OpenSqliteChain},
                                           ChainEngine{"postgres", OpenPostgresChain}),
                         [](const auto& p) { return p.param.name; });

class PostgresChain : public AuditChain {};

// Writers commit out of id order; the sealer, running beside them, never
// links past an id still in flight, and once they are done every event is
// sealed and the trail verifies.
TEST_P(PostgresChain, EventsWrittenConcurrentlyAreAllSealedInIdOrder) {
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto ok = store().Write([&](Tx& tx) { return tx.AppendAudit(Event(1000 * t + i)); });
        EXPECT_TRUE(ok) << ok.error().Text();
      }
    });
  }
  std::thread sealer([&] {
    while (!done) {
      auto r = SealAudit(store(), {.signer = &kSigner});
      EXPECT_TRUE(r) << r.error().Text();
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  sealer.join();
  EXPECT_EQ(Seal().sealed_id, 100);

  // One transaction holds id 101 open while 102 commits: the sealer stops
  // below it, whatever the clock says short of the bound, and links it
  // once it commits.
  std::atomic<bool> inserted = false, go = false;
  std::thread slow([&] {
    auto ok = store().Write([&](Tx& tx) -> Result<void> {
      ZEL_TRY(tx.AppendAudit(Event(101)));
      inserted = true;
      while (!go) std::this_thread::yield();
      return {};
    });
    EXPECT_TRUE(ok) << ok.error().Text();
  });
  while (!inserted) std::this_thread::yield();
  Append(1);
  const Time t0 = Time::FromUnix(1'800'000'000);
  EXPECT_EQ(Seal(t0).sealed_id, 100);
  EXPECT_EQ(Seal(t0.Add(store().TransactionBound() - std::chrono::seconds(1))).sealed_id, 100);
  go = true;
  slow.join();
  const SealReport r = Seal(t0.Add(store().TransactionBound()));
  EXPECT_EQ(r.sealed_id, 102);
  EXPECT_EQ(r.gaps, 0);
  const AuditVerdict v = Verify();
  EXPECT_FALSE(v.finding) << v.finding->kind << " at " << v.finding->id;
  EXPECT_EQ(v.events, 102);
  std::vector<AuditLink> links;
  ASSERT_TRUE(store().Read([&](Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(links, tx.ListAuditLinks(1, 1000));
    return {};
  }));
  ASSERT_EQ(links.size(), 102u);
  for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i].id, static_cast<std::int64_t>(i + 1));
}

// An insert rolled back leaves its id unused: it is waited for as long as a
// transaction can run, then sealed as a gap, which verifies clean; an event
// forged into that id later is named.
TEST_P(PostgresChain, ARolledBackInsertIsAGapOnceOlderThanAnyTransaction) {
  Append(2);
  auto failed = store().Write([&](Tx& tx) -> Result<void> {
    ZEL_TRY(tx.AppendAudit(Event(50)));
    return Fail(Error::New("changed my mind"));
  });
  ASSERT_FALSE(failed);
  Append(2);  // ids 4 and 5; 3 is missing

  const Time t0 = Time::FromUnix(1'800'000'000);
  EXPECT_EQ(Seal(t0).sealed_id, 2);
  const auto bound = store().TransactionBound();
  ASSERT_GT(bound.count(), 0);
  EXPECT_EQ(Seal(t0.Add(bound - std::chrono::seconds(1))).sealed_id, 2);  // might still commit
  const SealReport r = Seal(t0.Add(bound));
  EXPECT_EQ(r.sealed_id, 5);
  EXPECT_EQ(r.gaps, 1);
  AuditVerdict v = Verify();
  EXPECT_FALSE(v.finding) << v.finding->kind << " at " << v.finding->id;
  EXPECT_EQ(v.events, 4);

  o_.door->Exec(
      "INSERT INTO audit (id, at, action, actor, address, subject, details) OVERRIDING SYSTEM VALUE"
      " VALUES (3, 1, 'request.approved', 'approver:eve', 'local', 'x', '{}')");
  v = Verify();
  ASSERT_TRUE(v.finding);
  EXPECT_EQ(v.finding->kind, "inserted");
  EXPECT_EQ(v.finding->id, 3);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresChain, ::testing::Values(ChainEngine{"postgres", OpenPostgresChain}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace zel::server::store::testing
