// The storage suite on PostgreSQL, and what only the PostgreSQL engine does.

#include <libpq-fe.h>

#include <atomic>
#include <thread>

#include "server/store/postgres/postgres_store.h"
#include "store_suite.h"
#include "support/postgres.h"

namespace zel::server::store::testing {
namespace {

using zel::testing::PostgresServer;

// A fresh database on the shared server; fails the test when there is none.
std::string NewDatabase() {
  std::string why;
  std::string conninfo = PostgresServer::Shared().CreateDatabase(&why);
  EXPECT_FALSE(conninfo.empty()) << why;
  return conninfo;
}

std::unique_ptr<Store> OpenAt(const std::string& conninfo, PostgresOptions options = {}) {
  options.conninfo = conninfo;
  auto s = OpenPostgres(options);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::string& LastDatabase() {
  static std::string conninfo;
  return conninfo;
}

Engine PostgresEngine() {
  return {"postgres",
          [] {
            LastDatabase() = NewDatabase();
            return LastDatabase().empty() ? nullptr : OpenAt(LastDatabase());
          },
          [] { return OpenAt(LastDatabase()); }};
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreSuite, ::testing::Values(PostgresEngine()),
                         [](const auto& p) { return p.param.name; });

// Runs SQL of the test's own on a separate connection.
class Admin {
 public:
  explicit Admin(const std::string& conninfo) : pg_(PQconnectdb(conninfo.c_str())) {}
  ~Admin() { PQfinish(pg_); }
  std::string Exec(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* pg_;
};

TEST(PostgresStore, InstancesStartingAtOnceMigrateOnceAndANewerSchemaIsRefused) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  std::atomic<int> opened = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (OpenAt(db)) ++opened;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 6);

  Admin admin(db);
  EXPECT_EQ(admin.Exec("SELECT count(*) FROM zel_schema"), "1");
  EXPECT_EQ(admin.Exec("SELECT version FROM zel_schema"), std::to_string(PostgresSchemaVersion()));
  admin.Exec("UPDATE zel_schema SET version = version + 1");
  auto newer = OpenPostgres({.conninfo = db});
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().Text().find("newer than this program"), std::string::npos) << newer.error().Text();
  EXPECT_NE(newer.error().As<StorageError>(), nullptr);
}

TEST(PostgresStore, AnUnreachableDatabaseOrABadStringIsAClearErrorWithoutThePassword) {
  auto gone = OpenPostgres({.conninfo = "postgresql://zel:hunter2@/zel?host=/nonexistent-zel-dir",
                            .connect_timeout = std::chrono::seconds(2)});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().As<StorageError>(), nullptr);
  EXPECT_NE(gone.error().Text().find("connect"), std::string::npos) << gone.error().Text();
  EXPECT_EQ(gone.error().Text().find("hunter2"), std::string::npos) << gone.error().Text();

  auto bad = OpenPostgres({.conninfo = "host=x password=hunter2 nonsense=\"hunter2\""});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid connection string"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
}

// A database that does not answer in time gives an error, not a wait
// without end: here every table is locked by another session.
TEST(PostgresStore, ASlowDatabaseTimesOut) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenAt(db, {.statement_timeout = std::chrono::milliseconds(300)});
  ASSERT_NE(store, nullptr);
  Admin admin(db);
  admin.Exec("BEGIN");
  admin.Exec("LOCK TABLE servers IN ACCESS EXCLUSIVE MODE");
  auto start = std::chrono::steady_clock::now();
  auto r = store->Read([](Tx& tx) -> Result<void> {
    auto s = tx.ListServers();
    if (!s) return Fail(s.error());
    return {};
  });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<StorageError>(), nullptr) << r.error().Text();
  EXPECT_LT(took, std::chrono::seconds(3));
  admin.Exec("ROLLBACK");
  // The connection is fine afterwards.
  EXPECT_TRUE(store->Write([](Tx& tx) { return tx.PutServer({"db1", {22}}); }));
}

// The server restarts under the store: the operations in between fail with
// a clear error, and the store carries on by itself afterwards.
TEST(PostgresStore, CarriesOnAfterTheServerRestarts) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  auto store = OpenAt(db, {.connect_timeout = std::chrono::seconds(2)});
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Write([](Tx& tx) { return tx.PutServer({"db1", {22}}); }));

  auto& server = PostgresServer::Shared();
  ASSERT_TRUE(server.Stop()) << server.Log();
  auto down = store->Write([](Tx& tx) { return tx.PutServer({"db2", {22}}); });
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().As<StorageError>(), nullptr);
  ASSERT_TRUE(server.Start()) << server.error();

  // Every idle connection died with the server; none of that shows.
  auto up = store->Write([](Tx& tx) { return tx.PutServer({"db3", {22}}); });
  ASSERT_TRUE(up) << up.error().Text();
  ASSERT_TRUE(store->Read([](Tx& tx) -> Result<void> {
    auto list = tx.ListServers();
    EXPECT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    return {};
  }));
}

// A request and its device, written through `store`.
void AddRequest(Store& store, const std::string& id) {
  Device d;
  d.id = std::string(64, 'd');
  d.public_key = Bytes(32, 7);
  d.status = DeviceStatus::kApproved;
  Request r;
  r.id = id;
  r.device_id = d.id;
  r.public_key = Bytes(32, 9);
  ASSERT_TRUE(store.Write([&](Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto had, tx.GetDevice(d.id));
    if (!had) ZEL_TRY(tx.PutDevice(d));
    return tx.InsertRequest(r);
  }));
}

// The request's row changed through `store`, committed or rolled back.
Result<void> Change(Store& store, const std::string& id, bool commit = true) {
  return store.Write([&](Tx& tx) -> Result<void> {
    ZEL_TRY_ASSIGN(auto r, tx.GetRequest(id));
    if (!r) return Fail(Error::New("no request " + id));
    r->approvals++;
    ZEL_TRY(tx.UpdateRequest(*r));
    if (!commit) return Fail(Error::New("rolled back"));
    return {};
  });
}

// Another process's writes are heard, in commit order, and only once
// committed (a request made and decided at once is not announced);
// whatever else arrives on the channel is taken as "anything may
// have changed".
TEST(PostgresStore, SubscribersHearEveryCommittedChangeWhoeverWroteIt) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  auto listening = OpenAt(db);
  auto writer = OpenAt(db);
  ASSERT_TRUE(listening && writer);
  Heard heard(*listening);
  ASSERT_TRUE(heard.WaitFor("")) << "never listened";
  AddRequest(*writer, "req_kept");
  AddRequest(*writer, "req_undone");

  ASSERT_FALSE(Change(*writer, "req_undone", false));
  // Made and decided in one transaction: nobody else knew of it.
  ASSERT_TRUE(writer->Write([](Tx& tx) -> Result<void> {
    Request r;
    r.id = "req_at_once";
    r.device_id = std::string(64, 'd');
    r.public_key = Bytes(32, 9);
    ZEL_TRY(tx.InsertRequest(r));
    r.status = RequestStatus::kApproved;
    return tx.UpdateRequest(r);
  }));
  ASSERT_TRUE(Change(*writer, "req_kept"));
  ASSERT_TRUE(heard.WaitFor("req_kept"));
  EXPECT_EQ(heard.Count("req_undone"), 0u);
  EXPECT_EQ(heard.Count("req_at_once"), 0u);

  Admin admin(db);
  const std::size_t blanks = heard.Count("");
  for (const char* payload : {"req_bad id", "req_'; DROP TABLE requests; --", "req_ok"}) {
    admin.Exec(std::string("SELECT pg_notify('zel_requests', $p$") + payload + "$p$)");
  }
  ASSERT_TRUE(heard.WaitFor("req_ok"));
  EXPECT_EQ(heard.Count(""), blanks + 2);
  EXPECT_EQ(heard.Count("req_bad id"), 0u);
}

// The listener's connection is cut: its subscribers are told anything may
// have changed, and once it is back they hear changes again.
TEST(PostgresStore, AListenerCutOffSaysAnythingMayHaveChangedAndHearsAgain) {
  const std::string db = NewDatabase();
  ASSERT_FALSE(db.empty());
  auto listening = OpenAt(db);
  auto writer = OpenAt(db);
  ASSERT_TRUE(listening && writer);
  Heard heard(*listening);
  ASSERT_TRUE(heard.WaitFor(""));
  AddRequest(*writer, "req_after");

  Admin admin(db);
  EXPECT_EQ(admin.Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = "
                       "'zel-gateway listener' AND datname = current_database()"),
            "1");
  // The first LISTEN, the loss, then listening again or an attempt that
  // failed before it (told too): keep changing until a change is heard.
  ASSERT_TRUE(heard.WaitFor("", 3));
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    ASSERT_TRUE(Change(*writer, "req_after"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = heard.Count("req_after") > 0;
  }
  EXPECT_TRUE(again) << "nothing heard after the reconnection";
}

}  // namespace
}  // namespace zel::server::store::testing
