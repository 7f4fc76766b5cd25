#pragma once
// Copies of a SQLite database made through SQLite's online backup, never by
// copying files: in write-ahead-log mode the main file alone misses the
// commits still in its -wal file, and a copy taken while the server writes
// may be torn.

#include <string>

#include "base/error.h"

namespace zel::server::store {

// Writes a consistent copy of the database at `db` to the new file `to`
// (0600, on disk before it gets its name) while other connections go on
// reading and writing. Refuses an existing `to`.
Result<void> BackupSqlite(const std::string& db, const std::string& to);

// Replaces the content of the database at `db` (made, 0600, when missing)
// with the copy at `from`, in one transaction, then brings its schema up to
// date. Refuses a `from` that is not a sound database of this program or is
// of a newer schema; `db` is untouched then.
Result<void> RestoreSqlite(const std::string& from, const std::string& db);

}  // namespace zel::server::store
