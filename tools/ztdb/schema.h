// Creation of an empty fingerprint database: the one thing ztdb does with the engines directly
// (SQLite, and PostgreSQL through libpq), since the library only opens existing tables.
#pragma once

#include <string>

namespace ztdb {

// The table the library reads and writes.
extern const char* const kFingerprintsSchema;

// Creates an SQLite file at `path` holding the empty table, in WAL journal mode. Refuses an
// existing path (or its -wal/-shm files, which SQLite would apply to the new file) unless
// `force`, which replaces them. The file is built under a temporary name in the same folder
// and renamed into place, so a failure leaves nothing behind. Throws Failure.
void CreateDatabase(const std::string& path, bool force);

// The table on PostgreSQL, with the same limits.
extern const char* const kPostgresFingerprintsSchema;

// Creates the empty table on the PostgreSQL database that `connectionString` names, where the
// library's unquoted name Fingerprints leads (the first schema of the search path). Of the
// string's keys, Provider must be PostgreSQL; Host, Port, Database (or Initial Catalog),
// User ID, SSL Mode, Connect Timeout and Application Name are checked as the library checks
// them and each reaches libpq as the value of its own keyword, never inside a conninfo
// string; any other key is refused. `user` (null: the string's User ID) and `password` (null:
// none) log in. Refuses when the table exists unless `force`, which drops it and creates it
// again in the same transaction. Returns "<database>.<schema>" of the new table. Throws
// Failure.
std::string CreatePostgresTable(const std::string& connectionString, const char* user,
                                const char* password, bool force);

}  // namespace ztdb
