// Export and import of records as JSON Lines (see record_json.h); "-" is standard output or
// standard input.
#pragma once

#include <string>

#include "connection.h"

namespace ztdb {

// Writes every record, one object per line. Returns the exit code or throws Failure.
int ExportRecords(const DatabaseOptions& db, const std::string& file);

// Adds the record of each line through the library, all in one transaction. Each keeps the
// serial its line names, which the store must not hold already; with `renumber`, or for a
// line without one, the database gives a new one. A line that is malformed or that the
// library refuses is reported with its number; then nothing is imported, or with `skipBad`
// the other lines are. The result is kExitStatus when any line was refused. A failure of the
// database stops the import, with nothing imported, with Failure(kExitDatabase) "line N: cannot add
// ...".
int ImportRecords(const DatabaseOptions& db, const std::string& file, bool skipBad, bool renumber);

}  // namespace ztdb
