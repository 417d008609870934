// The SQLite file that the fuzzers of the exported calls open: made once per process with the
// Fingerprints table in a fresh folder under $TMPDIR, emptied between inputs and read back
// through the engine's own API, so that what the library shows is checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One row of the table as the engine holds it; a NULL template or memo reads as empty.
struct RawRecord {
    std::int64_t serial = 0;
    std::string userID;
    std::int64_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;

    bool operator==(const RawRecord& other) const {
        return serial == other.serial && userID == other.userID &&
               fingerIndex == other.fingerIndex && template1 == other.template1 &&
               template2 == other.template2 && memo == other.memo;
    }
};

// What every target does first: status mode, reports discarded (a target must never wait on
// a message), and the scratch file made.
void StartQuietStore();

class SqliteScratch {
public:
    // The process's file, made on first use; the folder goes when the process exits.
    static SqliteScratch& Instance();

    // A connection string that opens the file. WAL with NORMAL syncing spares each
    // committed change an fsync, which keeps an input fast.
    const std::string& connectionString() const { return connectionString_; }

    // Empties the table and restarts its serials, so that an input runs alike every time.
    // Only while no store of the library has the file open.
    void Clear();

    // Every row, in serial order.
    std::vector<RawRecord> Rows();

private:
    SqliteScratch();

    std::string folder_;
    std::string path_;
    std::string connectionString_;
};
