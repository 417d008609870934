// Creation of an empty fingerprint database, the one thing ztdb does that the library's API
// does not: it goes through the library's data-access layer, with the table of the engine's
// schema file (schema/<engine>.sql). An existing target is a refusal, exit code 1.
#pragma once

#include <string>

namespace ztdb {

// Creates an SQLite file at `path` holding the empty table, in `journalMode` (WAL or DELETE),
// which the file keeps: the library leaves a file's journal mode as it finds it. Refuses an
// existing path (or its -wal/-shm files, which SQLite would apply to the new file) unless
// `force`, which replaces them. The file is built under a temporary name in the same folder
// and renamed into place, so a failure leaves nothing behind. Throws Failure.
void CreateDatabase(const std::string& path, bool force, const std::string& journalMode = "WAL");

// Creates the empty table on the PostgreSQL database that `connectionString` names, where the
// library's unquoted name Fingerprints leads (the first schema of the search path). Of the
// string's keys, Provider must be PostgreSQL; Host, Port, Database (or Initial Catalog),
// User ID, SSL Mode, Connect Timeout and Application Name are checked here first, so that a
// bad one is a usage error, and reach the server as the library passes them, each the value
// of its own keyword; any other key is refused. `user` (null: the string's User ID) and
// `password` (null: none) log in. Refuses when the table exists unless `force`, which drops
// it and creates it again in the same transaction. Returns "<database>.<schema>" of the new
// table. Throws Failure.
std::string CreatePostgresTable(const std::string& connectionString, const char* user,
                                const char* password, bool force);

// Whether `connectionString` reaches its database through ODBC (a Driver or DSN and no
// provider of the library's own), which CreateTableThroughOdbc serves.
bool NamesOdbc(const std::string& connectionString);

// Creates the empty table on the database that the ODBC `connectionString` reaches, with the
// schema file of the engine that the connection reports (SQLite or PostgreSQL), in one
// transaction. `user` and `password` (null: the string's own) log in. Refuses when the table
// exists unless `force`, which drops it (and on PostgreSQL its change log) first. Returns what
// was made: "<engine>" or, on PostgreSQL, "<engine> <database>.<schema>". Throws Failure.
std::string CreateTableThroughOdbc(const std::string& connectionString, const char* user,
                                   const char* password, bool force);

// The SQL that init runs for `engine` ("sqlite" or "postgresql"): the text of the engine's
// schema file. Failure(kExitUsage) for another engine.
std::string SchemaText(const std::string& engine);

}  // namespace ztdb
