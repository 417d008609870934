// The database file as SQLite itself sees it, through a raw connection of the parent's own: made
// with the schema, checked, read, and copied as the kill left it.
#pragma once

#include <string>

#include "crash_model.h"

namespace crash {

// Makes `path` a new file holding the Fingerprints table (schema/sqlite.sql); false with
// `error` set when it cannot.
bool CreateFingerprintFile(const std::string& path, std::string* error);

struct RawState {
    std::string error;      // empty when the file could be read
    std::string integrity;  // the lines of PRAGMA integrity_check; "ok" for a sound file
    Table rows;
};

// Opens the file read-write (so that a hot journal or a WAL left by the kill is recovered, as
// any later user would), checks its integrity and reads every row.
RawState ReadRaw(const std::string& path);

// The file and whichever of its -wal, -shm and -journal exist.
void CopyFiles(const std::string& path, const std::string& folder);
void RemoveFiles(const std::string& path);

// Faults that the check itself puts into the file after the kill, to show that it sees them:
// the WAL dropped as a faulty file system might drop it (acknowledged writes go missing), or
// every page after the first overwritten (the file is corrupt).
enum class Fault { kNone, kLoseWal, kDamagePages };
void InjectFault(const std::string& path, Fault fault);

}  // namespace crash
