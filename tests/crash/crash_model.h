// The parent's side of a round: the table that the child's acknowledgements call for, built by
// replaying its messages over the table as the round found it, and the comparison of the file
// with it once the child is dead.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crash_records.h"

namespace crash {

// Rows by serial, which is also the order of the table and of the library's list.
using Table = std::map<std::int64_t, Row>;

class Replay {
public:
    // `highestSerial` is the highest serial the file has ever handed out, carried across rounds:
    // a new record's must be higher.
    Replay(Table start, std::int64_t highestSerial);

    // Applies one message. What contradicts the table (a call that returned another status than
    // the table calls for, an acknowledged row other than the call's inputs give) goes into
    // problems().
    void Take(const Message& message);

    const Table& acknowledged() const { return table_; }
    // The call that was made and not answered when the child died.
    const std::optional<Message>& inFlight() const { return pending_; }
    const std::vector<std::string>& problems() const { return problems_; }
    std::int64_t highestSerial() const { return highest_; }
    long acknowledgedChanges() const { return acknowledged_; }
    long refusedChanges() const { return refused_; }

private:
    Table table_;
    std::int64_t highest_;
    std::optional<Message> pending_;
    std::vector<std::string> problems_;
    long acknowledged_ = 0;
    long refused_ = 0;
};

struct Verdict {
    bool matches = false;
    bool inFlightApplied = false;
    // Rows that the acknowledgements call for and the file lacks or holds otherwise.
    long lost = 0;
    // Rows that the file holds and no acknowledgement explains.
    long extra = 0;
    std::vector<std::string> differences;
    // The table the file was found to hold when it matches.
    Table table;
};

// Whether `found` is the acknowledged table, or it with the one change in flight applied.
Verdict Compare(const Replay& replay, const Table& found);

// The differences of `found` from `expected`, one line each.
std::vector<std::string> Differences(const Table& expected, const Table& found, long* lost,
                                     long* extra);

}  // namespace crash
