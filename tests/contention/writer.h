// One writer of the contention test: a store of its own on the shared file, a few hundred
// changes to records that only it touches, and what it saw. It makes no gtest assertion, so
// that it runs the same in a forked process as on a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ztdatabase.h"

namespace contention {

// A record as the writer believes the table holds it.
struct Record {
    int32_t serial = 0;
    std::string userID;
    int32_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;
};
bool operator==(const Record& a, const Record& b);
inline bool operator!=(const Record& a, const Record& b) {
    return !(a == b);
}
std::string Describe(const Record& record);

struct WriterResult {
    // One line per call that did not give what it should (with ZTD_GetLastFailure's text),
    // and per disagreement between the store's list and the changes it acknowledged.
    std::vector<std::string> failures;
    // Changes that returned something other than ZTD_STATUS_OK.
    int failedCalls = 0;
    int calls = 0;
    // The longest that any one change took, in microseconds.
    int64_t longestWaitMicros = 0;
    // What the acknowledged changes left: the records that the table must hold for it.
    std::vector<Record> acknowledged;
};

struct WriterSetup {
    std::string connectionString;
    int writer = 0;   // its user IDs are "w<writer>-<n>"
    int changes = 0;  // adds first, then updates and removals of its own records
    // Held around ZTD_Open and ZTD_Close, which threads must not call at the same time.
    std::mutex* openCloseLock = nullptr;
    // Called once the store is open; returns when the writers are to start.
    std::function<void()> opened;
};

// Opens a store (status mode must be set), makes the changes and closes it.
WriterResult RunWriter(const WriterSetup& setup);

// Every record of the store's list, read with ZTD_GetDataByIndex; a failed read adds a line
// to `failures`.
std::vector<Record> ListOf(ZTD_HANDLE handle, std::vector<std::string>* failures);

// The result as text and back, to cross from a child process.
std::string Serialize(const WriterResult& result);
WriterResult Deserialize(const std::string& text);

}  // namespace contention
