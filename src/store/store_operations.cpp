// The changes that the exported functions make: to the list, and while the rowset is
// open, to the table.
#include <cstring>

#include "db/ado_calls.h"
#include "db/failure_report.h"
#include "store/fingerprint_database.h"

using namespace ztd::ado;

void CFingerprintDatabase::RestoreWriteThrough(const char* reportFormat) {
    if (!isWriteThroughLost) {
        return;
    }
    try {
        OpenRowset(adOpenKeyset, adLockOptimistic, adUseServer);
        isWriteThroughLost = 0;
    } catch (const _com_error& error) {
        ReportAndAbort(reportFormat, error);
    }
}

std::int32_t CFingerprintDatabase::AddRecord(const char* userID, std::int32_t fingerIndex,
                                             const std::uint8_t* template1,
                                             std::uint32_t template1Size,
                                             const std::uint8_t* template2,
                                             std::uint32_t template2Size, const char* memo) {
    RestoreWriteThrough(kAddErrorFormat);
    const std::int32_t position =
        AppendRecord(0, userID, fingerIndex, template1, template1Size, template2, template2Size,
                     memo);
    if (position < 0 || !isRowsetOpen) {
        return position;
    }
    CopyRecordToRow(position);
    try {
        CheckCall(Required(recordBinding)->AddNew(&row));
        SetSerial(position, row.serial);
    } catch (const _com_error& error) {
        // A record that is in no table must not stay: a retry would find it a duplicate.
        RemoveFromList(position);
        ReportAndAbort(kAddErrorFormat, error);
    }
    return position;
}

std::int32_t CFingerprintDatabase::UpdateAt(std::int32_t position, const std::uint8_t* template1,
                                            std::uint32_t template1Size,
                                            const std::uint8_t* template2,
                                            std::uint32_t template2Size, const char* memo) {
    if (position < 0) {
        return 0;
    }
    RestoreWriteThrough(kUpdateErrorFormat);
    FingerprintRecord* record = records[position];
    // Neither the fill nor the restore below changes the serial, user ID or finger index, so
    // the record index needs no change. The copy is kept so that a write that does not reach
    // the table leaves the record as it was.
    const FingerprintRecord previous = *record;
    if (!FillRecord(record, position, -1, nullptr, -1, template1, template1Size, template2,
                    template2Size, memo)) {
        return 0;
    }
    if (isRowsetOpen) {
        std::int32_t written = 0;
        try {
            written = UpdateRow(position);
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
                                                    std::uint32_t template2Size,
                                                    const char* memo) {
    return UpdateAt(FindByUserInfo(userID, fingerIndex), template1, template1Size, template2,
                    template2Size, memo);
}

std::int32_t CFingerprintDatabase::UpdateBySerial(std::int32_t serial,
                                                  const std::uint8_t* template1,
                                                  std::uint32_t template1Size,
                                                  const std::uint8_t* template2,
                                                  std::uint32_t template2Size, const char* memo) {
    return UpdateAt(FindBySerial(serial), template1, template1Size, template2, template2Size,
                    memo);
}

std::int32_t CFingerprintDatabase::RemoveAt(std::int32_t position) {
    CheckIndex(position);
    RestoreWriteThrough(kRemoveErrorFormat);
    if (isRowsetOpen && LocateRow(position) == 1) {
        try {
            CheckMethod(Required(recordset)->Delete(adAffectCurrent), recordset, IID_Recordset15);
        } catch (const _com_error& error) {
            ReportAndAbort(kRemoveErrorFormat, error);
        }
    }
    RemoveFromList(position);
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
    std::int32_t found = 0;
    std::int32_t i = 0;
    while (i < recordCount) {
        if (std::strcmp(records[i]->userID, userID) == 0) {
            RemoveAt(i);
            found = 1;  // the next record has moved into position i
        } else {
            ++i;
        }
    }
    return found;
}

std::int32_t CFingerprintDatabase::RemoveAllRecords() {
    RestoreWriteThrough(kClearErrorFormat);
    if (!isRowsetOpen) {
        ClearRecords();
        return 1;
    }
    try {
        // Made first: a text that cannot be had must not leave the rowset closed.
        const CallText statement("DELETE FROM " + tableName);
        CloseRowset();
        CheckMethod(Required(connection)->Execute(statement, nullptr, adCmdText | adExecuteNoRecords,
                                                  nullptr),
                    connection, IID_Connection15);
    } catch (const _com_error& error) {
        // The table still holds every row, and so does the list; changes go on writing
        // through once the rowset is back.
        try {
            OpenRowset(adOpenKeyset, adLockOptimistic, adUseServer);
        } catch (const _com_error&) {
            isWriteThroughLost = 1;
        }
        ReportAndAbort(kClearErrorFormat, error);
    }
    ClearRecords();
    try {
        OpenRowset(adOpenKeyset, adLockOptimistic, adUseServer);
    } catch (const _com_error& error) {
        isWriteThroughLost = 1;
        ReportAndAbort(kClearErrorFormat, error);
    }
    return 1;
}
