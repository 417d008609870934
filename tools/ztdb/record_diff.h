// What changed between two readings of the records, record by record, keyed by serial.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store.h"

namespace ztdb {

using RecordsBySerial = std::map<std::int32_t, Record>;

RecordsBySerial BySerial(std::vector<Record> records);

struct RecordChange {
    enum class Kind { kAdded, kChanged, kRemoved } kind = Kind::kAdded;
    // The record as it is now; for a removed one, as it was.
    Record record;
    // For a changed record, the fields that differ, in the order of export's fields.
    std::vector<std::string> fields;
};

// The changes from `before` to `after`, in serial order.
std::vector<RecordChange> DiffRecords(const RecordsBySerial& before, const RecordsBySerial& after);

// "added", "changed" or "removed".
const char* KindName(RecordChange::Kind kind);

}  // namespace ztdb
