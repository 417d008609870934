// Opening and closing a store: the list filled from the table, and emptied again.
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"

CFingerprintDatabase::~CFingerprintDatabase() {
    try {
        Close();
    } catch (...) {
        // Already reported; a destructor cannot pass it on.
    }
}

std::int32_t CFingerprintDatabase::Open(const char* connectionString, const char* userID,
                                        const char* password) {
    Close();
    refreshPending_ = false;
    hasOpenFailed = 1;
    openFailure.Clear();
    {
        // The rows are indexed all at once when the load ends, however it ends.
        struct IndexWhenLoaded {
            explicit IndexWhenLoaded(CRecordList& loading) : list(loading) {
                list.recordIndex.Suspend();
            }
            ~IndexWhenLoaded() {
                if (list.recordIndex.suspended()) {
                    list.RebuildIndex();
                }
            }
            CRecordList& list;
        } indexWhenLoaded(list_);
        if (table_.Open(connectionString, userID, password, *this, openFailure) != 1) {
            lastFailure.Set(openFailure);
            return 0;
        }
    }
    hasOpenFailed = 0;
    return 1;
}

void CFingerprintDatabase::Close() {
    // A transaction left open is taken back, not committed by the close.
    RollbackTransaction();
    list_.ClearRecords();
    table_.Close();
}

void CFingerprintDatabase::Reserve(std::int32_t rows) {
    list_.Reserve(rows);
}

void CFingerprintDatabase::Take(const LoadedRow& row) {
    list_.AppendRecord(row.serial, row.userID, row.fingerIndex, row.template1, row.template1Size,
                       row.template2, row.template2Size, row.memo);
}

void CFingerprintDatabase::Discard() {
    list_.ClearRecords();
}
