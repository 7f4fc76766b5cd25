#pragma once
// The server database engine, for several Gateways sharing one truth: every
// instance points at the same PostgreSQL database and the database orders
// their writes.
//
// Write transactions run side by side: a writer's read of the row it decides
// on (a request, a reuse window) locks that row, so a decision is taken
// exactly once; a device read by a writer is held until commit; adding a
// lock or revoking a device waits for the writers in flight. Reads run in
// their own REPEATABLE READ snapshot and never wait for writers. Every
// transaction ends a little past the statement timeout, connecting
// included, even when the server stops answering.
//
// Connections are pooled. A connection found broken (the database restarted,
// the network dropped) is replaced on the next use; a transaction that broke
// midway fails with a StorageError and is not replayed, because the work may
// have done more than the database knows.
//
// A write of a request sends its ID with NOTIFY, delivered at commit; the
// first OnRequestChanged starts a listener (postgres/listener.h) that hears
// every instance's writes, and the admin commands', on a connection of its
// own.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/store/store.h"

namespace zel::server::store {

struct PostgresOptions {
  // A libpq connection string: "postgresql://zel@db.example/zel" or
  // "host=/run/postgresql dbname=zel". Better without a password in it: a
  // password file (passfile=, PGPASSFILE, ~/.pgpass) or peer authentication
  // keeps the secret out of the configuration. Never logged or shown.
  std::string conninfo{};
  // A statement that runs longer is cancelled by the server and the
  // operation fails, so a slow database gives clear errors instead of
  // answers that pile up.
  std::chrono::milliseconds statement_timeout{5000};
  // How long to wait for a connection to the database.
  std::chrono::seconds connect_timeout{5};
  // Idle connections kept for reuse.
  std::size_t idle_connections = 16;
};

// Connects, checks the database and brings its schema up to date (safe when
// several instances start at once: one migrates, the others wait and then
// find it done). Fails for a schema written by a newer program, or when the
// database cannot be reached.
Result<std::unique_ptr<Store>> OpenPostgres(const PostgresOptions& options);

// The schema version this program writes.
int PostgresSchemaVersion();

}  // namespace zel::server::store
