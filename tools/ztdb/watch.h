// watch: follows the changes that other stations make to the table, one line per record
// added, changed or removed, until it is stopped.
#pragma once

#include <cstdint>

#include "connection.h"
#include "output_format.h"

namespace ztdb {

struct WatchOptions {
    OutputFormat format = OutputFormat::kTable;
    std::int32_t intervalMs = 1000;    // between two looks at the table
    std::int32_t changes = 0;          // stop after this many change lines; 0: no limit
    std::int32_t durationSeconds = 0;  // stop after this long; 0: no limit
};

// The limits of --interval, in milliseconds: more often than the lower one only loads the
// server; an hour is as seldom as a watch is of use.
constexpr std::int32_t kMinWatchIntervalMs = 10;
constexpr std::int32_t kMaxWatchIntervalMs = 3600000;

// Opens the database (a failure ends the command, as for the other commands), then looks
// for changes every interval and prints them to standard output as they come, each line
// flushed. A failure after that is told once on standard error, the database is opened anew
// at each later look, and once it answers again that is told too, followed by whatever
// changed in the meantime. Returns kExitOk on SIGINT or SIGTERM, at the end of the duration,
// or after the asked number of changes.
int WatchRecords(const DatabaseOptions& db, const WatchOptions& options);

}  // namespace ztdb
