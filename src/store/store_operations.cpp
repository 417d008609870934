// The changes that the exported functions make: to the list, and while the rowset is
// open, to the table.
#include <cstring>
#include <optional>

#include "db/failure_report.h"
#include "store/fingerprint_database.h"

std::int32_t CFingerprintDatabase::AddRecord(const char* userID, std::int32_t fingerIndex,
                                             const std::uint8_t* template1,
                                             std::uint32_t template1Size,
                                             const std::uint8_t* template2,
                                             std::uint32_t template2Size, const char* memo) {
    RenewIfLost(-1, kAddErrorFormat);
    if (list_.FindByUserInfo(userID, fingerIndex) >= 0) {
        return kAddedElsewhere;  // the change that met the lost connection had added it
    }
    table_.RestoreWriteThrough(kAddErrorFormat);
    const std::int32_t position = list_.AppendRecord(0, userID, fingerIndex, template1,
                                                     template1Size, template2, template2Size, memo);
    if (position < 0 || !table_.writesThrough()) {
        return position;
    }
    bool inList = true;
    std::optional<std::int32_t> serial;
    try {
        serial = table_.Insert(*list_.At(position), [&] {
            // Another station may have enrolled the pair since the load: the list learns what
            // the table holds, and the pair is a duplicate if it is there now.
            list_.RemoveFromList(position);
            inList = false;
            Refresh();
            return list_.FindByUserInfo(userID, fingerIndex) >= 0;
        });
    } catch (...) {
        // A record that is in no table must not stay: a retry would find it a duplicate.
        if (inList) {
            list_.RemoveFromList(position);
        }
        throw;
    }
    if (!serial) {
        return kAddedElsewhere;
    }
    list_.SetSerial(position, *serial);
    return position;
}

std::int32_t CFingerprintDatabase::UpdateAt(std::int32_t position, const std::uint8_t* template1,
                                            std::uint32_t template1Size,
                                            const std::uint8_t* template2,
                                            std::uint32_t template2Size, const char* memo) {
    if (position < 0 || (position = RenewIfLost(position, kUpdateErrorFormat)) < 0) {
        return 0;
    }
    table_.RestoreWriteThrough(kUpdateErrorFormat);
    FingerprintRecord* record = list_.At(position);
    // Neither the fill nor the restore below changes the serial, user ID or finger index, so
    // the record index needs no change. The copy is kept so that a write that does not reach
    // the table leaves the record as it was.
    const FingerprintRecord previous = *record;
    if (!CRecordList::FillRecord(record, record->index, -1, nullptr, -1, template1, template1Size,
                                 template2, template2Size, memo)) {
        return 0;
    }
    if (table_.writesThrough()) {
        std::int32_t written = 0;
        try {
            written = table_.Update(*record);
        } catch (...) {
            *record = previous;
            throw;
        }
        if (written == 0) {
            *record = previous;
            return 0;
        }
    }
    return 1;
}

std::int32_t CFingerprintDatabase::UpdateByUserInfo(const char* userID, std::int32_t fingerIndex,
                                                    const std::uint8_t* template1,
                                                    std::uint32_t template1Size,
                                                    const std::uint8_t* template2,
                                                    std::uint32_t template2Size, const char* memo) {
    return UpdateAt(FindByUserInfo(userID, fingerIndex), template1, template1Size, template2,
                    template2Size, memo);
}

std::int32_t CFingerprintDatabase::UpdateBySerial(std::int32_t serial,
                                                  const std::uint8_t* template1,
                                                  std::uint32_t template1Size,
                                                  const std::uint8_t* template2,
                                                  std::uint32_t template2Size, const char* memo) {
    return UpdateAt(FindBySerial(serial), template1, template1Size, template2, template2Size, memo);
}

std::int32_t CFingerprintDatabase::RemoveAt(std::int32_t position) {
    list_.CheckIndex(position);
    if ((position = RenewIfLost(position, kRemoveErrorFormat)) < 0) {
        return 0;
    }
    table_.RestoreWriteThrough(kRemoveErrorFormat);
    if (table_.writesThrough()) {
        table_.Delete(*list_.At(position));
    }
    list_.RemoveFromList(position);
    return 1;
}

std::int32_t CFingerprintDatabase::RemoveByUserInfo(const char* userID, std::int32_t fingerIndex) {
    const std::int32_t position = FindByUserInfo(userID, fingerIndex);
    return position < 0 ? 0 : RemoveAt(position);
}

std::int32_t CFingerprintDatabase::RemoveBySerial(std::int32_t serial) {
    const std::int32_t position = FindBySerial(serial);
    return position < 0 ? 0 : RemoveAt(position);
}

std::int32_t CFingerprintDatabase::RemoveByUserID(const char* userID) {
    RenewIfLost(-1, kRemoveErrorFormat);
    std::int32_t found = 0;
    std::int32_t i = 0;
    while (i < list_.count()) {
        if (std::strcmp(list_.At(i)->userID, userID) == 0) {
            RemoveAt(i);
            found = 1;  // the next record has moved into position i
        } else {
            ++i;
        }
    }
    return found;
}

std::int32_t CFingerprintDatabase::RemoveAllRecords() {
    RenewIfLost(-1, kClearErrorFormat);
    table_.RestoreWriteThrough(kClearErrorFormat);
    if (!table_.writesThrough()) {
        list_.ClearRecords();
        return 1;
    }
    // On a failure the table still holds every row, and so does the list.
    table_.DeleteAll();
    list_.ClearRecords();
    return 1;
}

std::int32_t CFingerprintDatabase::RenewIfLost(std::int32_t position, const char* reportFormat) {
    if (!table_.RenewConnection(reportFormat)) {
        return position;
    }
    const std::int32_t serial = position >= 0 ? list_.At(position)->serial : 0;
    refreshPending_ = true;
    Refresh();
    return position >= 0 ? list_.FindBySerial(serial) : -1;
}
