#include "record_diff.h"

#include <utility>

namespace ztdb {

namespace {

std::vector<std::string> ChangedFields(const Record& before, const Record& after) {
    std::vector<std::string> fields;
    // Another station's SQL can change a user ID or finger, which the library never does.
    if (before.user != after.user) {
        fields.emplace_back("user");
    }
    if (before.finger != after.finger) {
        fields.emplace_back("finger");
    }
    if (before.template1 != after.template1) {
        fields.emplace_back("template1");
    }
    if (before.template2 != after.template2) {
        fields.emplace_back("template2");
    }
    if (before.memo != after.memo) {
        fields.emplace_back("memo");
    }
    return fields;
}

}  // namespace

RecordsBySerial BySerial(std::vector<Record> records) {
    RecordsBySerial bySerial;
    for (Record& record : records) {
        const std::int32_t serial = record.serial;
        bySerial.insert_or_assign(serial, std::move(record));
    }
    return bySerial;
}

std::vector<RecordChange> DiffRecords(const RecordsBySerial& before, const RecordsBySerial& after) {
    std::vector<RecordChange> changes;
    auto old = before.begin();
    auto now = after.begin();
    // Both maps are in serial order: one walk through them side by side.
    while (old != before.end() || now != after.end()) {
        if (now == after.end() || (old != before.end() && old->first < now->first)) {
            changes.push_back({RecordChange::Kind::kRemoved, old->second, {}});
            ++old;
        } else if (old == before.end() || now->first < old->first) {
            changes.push_back({RecordChange::Kind::kAdded, now->second, {}});
            ++now;
        } else {
            std::vector<std::string> fields = ChangedFields(old->second, now->second);
            if (!fields.empty()) {
                changes.push_back({RecordChange::Kind::kChanged, now->second, std::move(fields)});
            }
            ++old;
            ++now;
        }
    }
    return changes;
}

const char* KindName(RecordChange::Kind kind) {
    switch (kind) {
        case RecordChange::Kind::kAdded:
            return "added";
        case RecordChange::Kind::kChanged:
            return "changed";
        case RecordChange::Kind::kRemoved:
            return "removed";
    }
    return "?";
}

}  // namespace ztdb
