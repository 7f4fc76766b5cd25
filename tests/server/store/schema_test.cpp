// Both engines hold the same schema, it matches the row descriptions, and a
// state made by version 4 of the schema (the text that shipped, kept in
// testdata) opens, migrates and works.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "json/writer.h"
#include "server/audit/audit.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/schema.h"
#include "server/store/sqlite/sqlite_store.h"
#include "support/postgres.h"

namespace zel::server::store {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Lines = std::set<std::string>;

// Reads a whole file from the testdata directory. A file that cannot be opened gives an empty
// string, which the check reports by name; the test then carries on, as a function with a return
// value cannot use ASSERT.
std::string Landed(const char* name) {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/tests/server/store/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// What a v4 state might hold: a device, its request, an event that names
// the target in its details and one that does not.
constexpr const char* kV4Rows = R"sql(
INSERT INTO devices VALUES ('dev1', '\x01', 'ed25519', 'software', '', 'laptop', 'h', 'linux', '6', 'approved', '',
  NULL, 1, NULL, '', '127.0.0.1', 'alice');
INSERT INTO requests (id, device_id, target_user, target_host, public_key, status, message, decided_by, address,
  version, serial, certificate) VALUES ('req1', 'dev1', 'alice', 'db1', '\x02', 'approved', '', 'approver:bob', '', 2,
  0, '\x03');
INSERT INTO audit (at, action, actor, address, subject, details) VALUES
  (1800000001000000000, 'request.created', 'device:dev1', '', 'req1',
   '{"target_user":"alice","target_host":"db1","device_id":"dev1"}'),
  (1800000002000000000, 'request.approved', 'approver:bob', '', 'req1', '{}'),
  (1800000003000000000, 'request.expired', 'gateway', '', 'req0', '{"target_user":"root","n":1}');
INSERT INTO servers VALUES ('DB1.', '[2222,22]'), ('db1', '[22]'), ('Web', '[22]'), ('cache', '[6379]');
)sql";

// After opening a v4 state: every row is there and the history finds the
// events by the targets their details named before the columns existed.
void ExpectV4Works(Store& s) {
  ASSERT_TRUE(s.Write([](Tx& tx) -> Result<void> {
    auto r = tx.GetRequest("req1");
    EXPECT_TRUE(r && *r);
    // EXPECT does not stop the lambda, so the row is tested again before it is dereferenced.
    if (r && *r) {
      EXPECT_EQ((*r)->version, 2);
      EXPECT_EQ((*r)->approvals_needed, 1);
      EXPECT_EQ((*r)->certificate, Bytes{3});
    }
    EXPECT_EQ((*tx.GetDevice("dev1"))->owner, "alice");
    auto root = tx.ListHistory({.target_user = "root"});
    // req0 has no row in requests, so the target can only have come from the event's details.
    // Those also hold a number, which must not upset the migration.
    EXPECT_TRUE(root && root->size() == 1 && root->front().event.subject == "req0");
    auto alice = tx.ListHistory({.target_user = "alice"});
    // The two are request.created, whose details name alice, and request.approved, whose details
    // are empty and which only its subject, req1, ties to her.
    EXPECT_TRUE(alice && alice->size() == 2);
    // A landed state draws serials too; new events get new IDs.
    EXPECT_GT(*tx.NextSerial(), 0);
    // Servers by their canonical names: spellings of one host merged with
    // the ports of all, and the merge on the audit trail.
    auto servers = *tx.ListServers();
    // Four rows become three: 'DB1.' and 'db1' are one host, and 'Web' is only respelled. The
    // ports [2222,22] and [22] merge into 22 and 2222, sorted and without the duplicate.
    EXPECT_EQ(servers.size(), 3u);
    if (servers.size() == 3) {
      EXPECT_EQ(servers[0].name, "cache");
      EXPECT_EQ(servers[1].name, "db1");
      EXPECT_EQ(servers[1].ports, (std::vector<std::int64_t>{22, 2222}));
      EXPECT_EQ(servers[2].name, "web");
    }
    auto events = *tx.ListAudit(Time(), 10);
    // Three events came with the old state and the fourth is the merge of db1. Respelling 'Web'
    // adds none, because no two rows were joined.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().action, audit::kServerMerged);
    EXPECT_EQ(events.back().subject, "db1");
    EXPECT_EQ(*json::Write(events.back().details.at("names")), R"(["DB1.","db1"])");
    EXPECT_TRUE(tx.AppendAudit({0, Time::FromUnix(1'800'000'004), "request.denied", "approver:bob", "", "req1", {}}));
    // The migration's own event took ID 4, so the next one appended must get 5.
    EXPECT_EQ(tx.ListAudit(Time(), 10)->back().id, 5);
    return {};
  }));
}

// --- SQLite ---

Rows SqliteRows(sqlite3* db, const std::string& sql) {
  Rows out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  // A statement that failed to prepare stays null, which skips the loop, and sqlite3_finalize
  // accepts null.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // SQLite gives a null pointer for NULL, and a std::string must not be built from one.
      // Numbers arrive as text too, which is why callers compare with "0" and "1".
      row.push_back(p != nullptr ? p : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// Each engine's type words for what a column holds; any other word stays as
// it is, and so differs.
std::string Kind(const std::string& type, bool postgres) {
  struct Word {
    const char *sqlite, *postgres, *kind;
  };
  static constexpr Word kWords[] = {{"INTEGER", "bigint", "int"}, {"BLOB", "bytea", "bytes"}, {"TEXT", "text", "text"}};
  for (const Word& w : kWords) {
    // INTEGER on SQLite and bigint on PostgreSQL both become int. A PostgreSQL column declared
    // integer would keep that word and show up as a difference between the engines.
    if (type == (postgres ? w.postgres : w.sqlite)) return w.kind;
  }
  return type;
}

// The schema as lines both engines can give: columns with their kind and
// nullability, keys, unique sets, foreign keys and declared indexes.
Lines SqliteSchema(const std::string& path, bool exact) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  Lines out;
  // The exact form adds the stored SQL text of every object, so even spacing counts. It can only
  // be compared with another SQLite file; the lines below are the ones both engines share.
  if (exact) {
    for (auto& r : SqliteRows(db, "SELECT type, name, sql FROM sqlite_master"))
      out.insert(r[0] + " " + r[1] + " " + r[2]);
  }
  for (auto& t : SqliteRows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string& table = t[0];
    std::string key;
    // pk is 0 for a column outside the primary key and otherwise its position in it, counted from
    // 1. Sorting by it makes the key string below list a composite key in its declared order.
    for (auto& c :
         SqliteRows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "') ORDER BY pk")) {
      const bool pk = c[3] != "0";
      out.insert("column " + table + "." + c[0] + " " + Kind(c[1], false) + (c[2] == "1" || pk ? " not null" : ""));
      if (pk) key += (key.empty() ? "" : ",") + c[0];
    }
    out.insert("key " + table + "(" + key + ")");
    for (auto& i : SqliteRows(db, "SELECT name, origin, partial FROM pragma_index_list('" + table + "')")) {
      std::string cols;
      for (auto& c : SqliteRows(db, "SELECT name FROM pragma_index_info('" + i[0] + "') ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ",") + c[0];
      }
      // Origin u is a UNIQUE constraint and c a CREATE INDEX. The index behind a primary key has
      // origin pk and is passed over, since the key line already covers it.
      if (i[1] == "u") out.insert("unique " + table + "(" + cols + ")");
      if (i[1] == "c") out.insert("index " + i[0] + " " + table + "(" + cols + ")" + (i[2] == "1" ? " partial" : ""));
    }
    for (auto& f : SqliteRows(
             db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) {
      out.insert("references " + table + "." + f[0] + " " + f[1] + "." + f[2] + " on delete " + f[3]);
    }
  }
  sqlite3_close(db);
  return out;
}

// Opening the store creates the schema. The handle is closed on return, so the caller can open the
// file by its path.
std::string FreshSqlite(TempDir& dir, const char* name) {
  const std::string path = dir.Path() + "/" + name;
  auto s = OpenSqlite(path);
  EXPECT_TRUE(s) << s.error().Text();
  return path;
}

TEST(Schema, ASqliteStateOfVersionFourOpensMigratesAndWorks) {
  auto dir = TempDir::Create("zel-schema-");
  ASSERT_TRUE(dir);
  const std::string path = dir->Path() + "/v4.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite spells a bytes literal X'01'.
  std::string rows = kV4Rows;
  // Turns '\x01' into X'01' by replacing the first three characters of each literal. The
  // replacement does not contain the searched text, so the loop ends.
  for (std::size_t at; (at = rows.find("'\\x")) != std::string::npos;) rows.replace(at, 3, "X'");
  // The version mark makes the store take this file for an old state and migrate it.
  const std::string sql = Landed("landed_v4_sqlite.sql") + rows + "PRAGMA user_version = 4;";
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_close(db);

  auto s = OpenSqlite(path);
  ASSERT_TRUE(s) << s.error().Text();
  ExpectV4Works(**s);
  // Migrated, it is the schema a new state gets, to the letter.
  EXPECT_EQ(SqliteSchema(path, true), SqliteSchema(FreshSqlite(*dir, "new.db"), true));
}

// --- PostgreSQL ---

class Pg {
 public:
  // PQconnectdb gives an object even when the connection fails, so a bad conninfo shows up as a
  // failure of the first Query.
  explicit Pg(const std::string& conninfo) : pg_(PQconnectdb(conninfo.c_str())) {}
  ~Pg() { PQfinish(pg_); }
  // Gives rows in the same form as SqliteRows, with NULL as an empty string. Commands are accepted
  // as well as queries, so a setup script can run through it; PQexec then returns the result of
  // the last statement only. A failed result has no rows, so the loop does nothing and the result
  // is still cleared.
  Rows Query(const std::string& sql) {
    Rows out;
    PGresult* r = PQexec(pg_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    }
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetvalue(r, i, j));
      out.push_back(std::move(row));
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* pg_;
};

Lines PostgresSchema(const std::string& conninfo, bool exact) {
  // The queries below leave out zel_schema, the table that holds the version here. SQLite keeps
  // its version in user_version, so a line for that table would have no counterpart.
  Pg pg(conninfo);
  Lines out;
  for (auto& c : pg.Query("SELECT table_name, column_name, data_type, is_nullable, coalesce(collation_name, ''), "
                          "is_identity, coalesce(column_default, '') FROM information_schema.columns "
                          "WHERE table_schema = 'public' AND table_name <> 'zel_schema'")) {
    out.insert("column " + c[0] + "." + c[1] + " " + Kind(c[2], true) + (c[3] == "NO" ? " not null" : ""));
    // Collation, identity and default are written differently by the two engines, so they count
    // only when two PostgreSQL databases are compared.
    if (exact) out.insert("detail " + c[0] + "." + c[1] + " " + c[4] + " " + c[5] + " " + c[6]);
  }
  // Keys and unique sets, by their constraints' columns in order.
  for (auto& k : pg.Query("SELECT c.contype, t.relname, string_agg(a.attname, ',' ORDER BY k.o) FROM pg_constraint c "
                          "JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
                          "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY k(num, o) "
                          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.num "
                          "WHERE n.nspname = 'public' AND c.contype IN ('p', 'u') AND t.relname <> 'zel_schema' "
                          "GROUP BY c.oid, c.contype, t.relname")) {
    out.insert((k[0] == "p" ? "key " : "unique ") + k[1] + "(" + k[2] + ")");
  }
  // Takes the first column on each side of a foreign key, which gives one line per key in the form
  // SqliteSchema uses.
  for (auto& f : pg.Query("SELECT t.relname, a.attname, r.relname, b.attname, c.confdeltype FROM pg_constraint c "
                          "JOIN pg_class t ON t.oid = c.conrelid JOIN pg_class r ON r.oid = c.confrelid "
                          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = c.conkey[1] "
                          "JOIN pg_attribute b ON b.attrelid = r.oid AND b.attnum = c.confkey[1] "
                          "WHERE c.contype = 'f'")) {
    out.insert("references " + f[0] + "." + f[1] + " " + f[2] + "." + f[3] + " on delete " +
               (f[4] == "c" ? "CASCADE" : "NO ACTION"));
  }
  // Indexes that back a constraint are left out, as their key or unique line is already there.
  // This matches the SQLite side, which keeps only origin c.
  for (auto& i : pg.Query("SELECT i.relname, t.relname, (SELECT string_agg(a.attname, ',' ORDER BY k.o) FROM "
                          "unnest(x.indkey) WITH ORDINALITY k(num, o) JOIN pg_attribute a ON a.attrelid = t.oid AND "
                          "a.attnum = k.num), x.indpred IS NOT NULL, pg_get_indexdef(x.indexrelid) FROM pg_index x "
                          "JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid "
                          "JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = 'public' AND NOT EXISTS "
                          "(SELECT 1 FROM pg_constraint c WHERE c.conindid = x.indexrelid)")) {
    out.insert("index " + i[0] + " " + i[1] + "(" + i[2] + ")" + (i[3] == "t" ? " partial" : ""));
    if (exact) out.insert("indexdef " + i[4]);
  }
  return out;
}

// Makes a new database and opens a store on it once, so that the schema is created. An empty
// conninfo means the database could not be made, and why then holds the reason.
std::string FreshPostgres() {
  std::string why;
  std::string conninfo = zel::testing::PostgresServer::Shared().CreateDatabase(&why);
  EXPECT_FALSE(conninfo.empty()) << why;
  auto s = OpenPostgres({.conninfo = conninfo});
  EXPECT_TRUE(s) << s.error().Text();
  return conninfo;
}

TEST(Schema, APostgresStateOfVersionFourOpensMigratesAndWorks) {
  std::string why;
  const std::string db = zel::testing::PostgresServer::Shared().CreateDatabase(&why);
  ASSERT_FALSE(db.empty()) << why;
  {
    // The block closes this connection before the store opens the same database. The rows need no
    // rewriting here, because '\x01' is already how PostgreSQL writes bytes.
    Pg pg(db);
    pg.Query("BEGIN; " + Landed("landed_v4_postgres.sql") + kV4Rows +
             "CREATE TABLE zel_schema (version INTEGER NOT NULL); INSERT INTO zel_schema VALUES (4); COMMIT");
  }
  auto s = OpenPostgres({.conninfo = db});
  ASSERT_TRUE(s) << s.error().Text();
  ExpectV4Works(**s);
  // Compares defaults, collations and index definitions too, so a migrated database may not differ
  // from a new one even in details the store's calls would not show.
  EXPECT_EQ(PostgresSchema(db, true), PostgresSchema(FreshPostgres(), true));
}

TEST(Schema, BothEnginesHoldTheSameTablesAndTheyMatchTheDescriptions) {
  auto dir = TempDir::Create("zel-schema-");
  ASSERT_TRUE(dir);
  const Lines sqlite = SqliteSchema(FreshSqlite(*dir, "gateway.db"), false);
  const Lines postgres = PostgresSchema(FreshPostgres(), false);
  EXPECT_EQ(sqlite, postgres);
  EXPECT_GT(sqlite.size(), 100u);  // the catalogues were read

  // Every described column is in the table, and every column of a table is
  // described.
  Lines described, stored;
  for (const TableColumns& t : DescribedTables()) {
    for (std::string_view c : t.columns) described.insert(std::string(t.table) + "." + std::string(c));
  }
  // The SQLite lines are enough, as the sets of both engines were compared above.
  for (const std::string& line : sqlite) {
    if (!line.starts_with("column ")) continue;
    // Cuts out the table and column: in "column devices.id text not null" the name starts at 7 and
    // the next space is at 17, which leaves the ten characters of devices.id.
    stored.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  EXPECT_EQ(described, stored);
}

}  // namespace
}  // namespace zel::server::store
