// Creation of an empty fingerprint database: the one thing ztdb does with SQLite directly,
// since the library only opens existing files.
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

}  // namespace ztdb
