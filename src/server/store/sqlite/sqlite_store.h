#pragma once
// The embedded storage engine: one SQLite file in write-ahead-log mode, so
// readers never wait for the writer and several processes (the server and
// the admin commands) can use it at once.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/store/store.h"

namespace zel::server::store {

struct SqliteOptions {
  // How long a writer waits for another one before failing.
  std::chrono::milliseconds busy_timeout{10000};
  // Refuse to create the file when it does not exist.
  bool must_exist = false;
};

// Opens (or creates, mode 0600) the database at `path` and brings its schema
// up to date. Fails for a database written by a newer program.
Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path, const SqliteOptions& options = {});

// The schema version this program writes.
int SqliteSchemaVersion();

}  // namespace zel::server::store
