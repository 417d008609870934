// Many records added together: checked against the list one by one, as single adds are, and
// written to the table as one change.
#include <new>
#include <vector>

#include "db/failure_report.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"

namespace {

// Why the list cannot take `record` after the records before it; 0 when it can.
std::int32_t Refusal(const CRecordList& list, const CFingerprintDatabase::NewRecord& record) {
    if (record.userID == nullptr || record.serial < 0 ||
        !CRecordList::FitsRecord(record.userID, record.template1, record.template1Size,
                                 record.template2, record.template2Size, record.memo)) {
        return CFingerprintDatabase::kDoesNotFit;
    }
    if (list.FindByUserInfo(record.userID, record.fingerIndex) >= 0) {
        return CFingerprintDatabase::kSameFingerExists;
    }
    if (record.serial != 0 && list.FindBySerial(record.serial) >= 0) {
        return CFingerprintDatabase::kSerialTaken;
    }
    return 0;
}

}  // namespace

std::int32_t CFingerprintDatabase::AddRecords(const NewRecord* records, std::int32_t count,
                                              std::int32_t* results) {
    if (!inTransaction_ || count < 0 || (count > 0 && (records == nullptr || results == nullptr))) {
        return -1;
    }
    for (std::int32_t i = 1; i < count; ++i) {
        if ((records[i].serial != 0) != (records[0].serial != 0)) {
            return -1;
        }
    }
    table_.RestoreWriteThrough(kAddErrorFormat);
    ReserveUndo(static_cast<std::size_t>(count));

    // Appended at the end, so their positions stay as they are until the call returns.
    std::vector<std::int32_t> positions;
    std::vector<const FingerprintRecord*> added;
    std::vector<std::int32_t> serials;
    try {
        positions.reserve(static_cast<std::size_t>(count));
        added.reserve(static_cast<std::size_t>(count));
        serials.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    }
    try {
        for (std::int32_t i = 0; i < count; ++i) {
            const NewRecord& record = records[i];
            results[i] = Refusal(list_, record);
            if (results[i] != 0) {
                continue;
            }
            results[i] = list_.AppendRecord(record.serial, record.userID, record.fingerIndex,
                                            record.template1, record.template1Size,
                                            record.template2, record.template2Size, record.memo);
            positions.push_back(results[i]);
            added.push_back(list_.At(results[i]));
        }
        if (table_.writesThrough()) {
            table_.InsertMany(added.data(), added.size(), serials.data());
        }
    } catch (...) {
        // Records that are in no table must not stay: the newest first, so that the others
        // keep their positions.
        for (auto position = positions.rbegin(); position != positions.rend(); ++position) {
            list_.RemoveFromList(*position);
        }
        throw;
    }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (table_.writesThrough() && added[i]->serial == 0) {
            list_.SetSerial(positions[i], serials[i]);
        }
        undo_.push_back(
            Undo{Undo::Kind::Added, positions[i], list_.At(positions[i]), nullptr, nullptr});
    }
    return static_cast<std::int32_t>(positions.size());
}
