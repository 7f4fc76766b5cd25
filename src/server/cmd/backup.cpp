// zel-gateway backup and restore: a copy of the SQLite database taken while
// the server runs, and putting one back. PostgreSQL states are copied with
// the database's own tools (docs/deployment.md).

#include <CLI/CLI.hpp>

#include "base/time.h"
#include "server/audit/audit.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"
#include "server/keys/key_file.h"
#include "server/store/sqlite/backup.h"
#include "server/store/sqlite/sqlite_store.h"

namespace zel::server::cmd {
namespace {

// The state's SQLite file, or why there is none to copy.
Result<std::string> sqliteOf(const StatePaths& paths, const char* postgres_tool) {
  ZEL_TRY_ASSIGN(auto cfg, LoadStateConfig(paths));
  if (cfg.storage.engine != "sqlite") {
    return Fail(Errorf("the state's database is PostgreSQL: copy it with %s (see docs/deployment.md)", postgres_tool));
  }
  return DatabasePath(paths, cfg);
}

}  // namespace

Result<void> runBackup(const std::string& state, const std::string& file, std::FILE* out) {
  const StatePaths paths(state);
  ZEL_TRY_ASSIGN(const std::string db, sqliteOf(paths, "pg_dump"));
  ZEL_TRY_WRAP(keys::CheckPrivateFile(db), "back up");
  ZEL_TRY_WRAP(store::BackupSqlite(db, file), "back up");
  std::fprintf(out,
               "Backed up %s to %s.\n"
               "  The keys and config.toml are not in it: keep a copy of the state directory's other files too.\n",
               db.c_str(), file.c_str());
  return {};
}

Result<void> runRestore(const std::string& state, const std::string& file, std::FILE* out) {
  const StatePaths paths(state);
  ZEL_TRY_ASSIGN(const std::string db, sqliteOf(paths, "pg_restore"));
  // Whoever could write the copy could have approved a device of their own
  // in it.
  ZEL_TRY_WRAP(keys::CheckPrivateFile(file), "restore");
  ZEL_TRY_WRAP(store::RestoreSqlite(file, db), "restore");
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  const audit::Actor who = AdminActor();
  store::AuditEvent ev{
      0,  Time::Now().ToUTC(),           std::string(audit::kGatewayRestored), who.Who(), who.address(),
      db, json::Object{{"backup", file}}};
  ZEL_TRY(st->store->Write([&](store::Tx& tx) { return tx.AppendAudit(ev); }));
  std::fprintf(out,
               "Restored %s from %s.\n"
               "  What happened after the copy was taken is gone; certificates issued since stay valid until they "
               "expire.\n"
               "  Start the server again.\n",
               db.c_str(), file.c_str());
  return {};
}

void addBackupCommands(CLI::App& app, std::string& state, Result<void>& result, std::FILE* out) {
  // Owned by the parser, which outlives the callbacks.
  auto file = std::make_shared<std::string>();
  auto* backup = app.add_subcommand("backup", "Copy the SQLite database to FILE while the server runs");
  auto* restore = app.add_subcommand("restore", "Put back the database from a backup (stop the server first)");
  for (CLI::App* sub : {backup, restore}) {
    sub->add_option("--state", state, "State directory")->capture_default_str();
    sub->add_option("FILE", *file, sub == backup ? "The copy to make (must not exist)" : "A file 'backup' made")
        ->required();
  }
  backup->callback([&state, &result, out, file] { result = runBackup(state, *file, out); });
  restore->callback([&state, &result, out, file] { result = runRestore(state, *file, out); });
}

}  // namespace zel::server::cmd
