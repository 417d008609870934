// The changes that the exported functions make: to the list, and while the rowset is
// open, to the table.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "db/failure_report.h"
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"

std::int32_t CFingerprintDatabase::AddRecord(const char* userID, std::int32_t fingerIndex,
                                             const std::uint8_t* template1,
                                             std::uint32_t template1Size,
                                             const std::uint8_t* template2,
                                             std::uint32_t template2Size, const char* memo) {
    if (RenewIfLost(kAddErrorFormat) && list_.FindByUserInfo(userID, fingerIndex) >= 0) {
        return kAddedElsewhere;  // the change that met the lost connection had added it
    }
    table_.RestoreWriteThrough(kAddErrorFormat);
    if (inTransaction_) {
        ReserveUndo();
    }
    const std::int32_t position = list_.AppendRecord(0, userID, fingerIndex, template1,
                                                     template1Size, template2, template2Size, memo);
    const auto noted = [&] {
        if (inTransaction_ && position >= 0) {
            undo_.push_back(
                Undo{Undo::Kind::Added, position, list_.At(position), nullptr, nullptr});
        }
        return position;
    };
    if (position < 0 || !table_.writesThrough()) {
        return noted();
    }
    bool inList = true;
    std::optional<std::int32_t> serial;
    try {
        serial = table_.Insert(*list_.At(position), [&] {
            if (inTransaction_) {
                // Inside a transaction the list cannot learn the table's rows: a refresh would
                // read what the transaction has not committed. The refusal is reported.
                return false;
            }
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
    return noted();
}

std::int32_t CFingerprintDatabase::UpdateAt(std::int32_t position, const std::uint8_t* template1,
                                            std::uint32_t template1Size,
                                            const std::uint8_t* template2,
                                            std::uint32_t template2Size, const char* memo) {
    if (position < 0 || (position = RenewedPosition(position, kUpdateErrorFormat)) < 0) {
        return 0;
    }
    table_.RestoreWriteThrough(kUpdateErrorFormat);
    FingerprintRecord* record = list_.At(position);
    // Neither the fill nor the restore below changes the serial, user ID or finger index, so
    // the record index needs no change. The copy is kept so that a write that does not reach
    // the table leaves the record as it was; in a transaction, so that a rollback does.
    struct Previous {
        FingerprintRecord* values = nullptr;
        ~Previous() {
            if (values != nullptr) {
                CRecordList::FreeRecord(values);
            }
        }
    } kept;
    if (inTransaction_) {
        ReserveUndo();
        kept.values = CRecordList::NewRecord();
    }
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
    if (inTransaction_) {
        *kept.values = previous;
        undo_.push_back(Undo{Undo::Kind::Updated, position, record, kept.values, nullptr});
        kept.values = nullptr;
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
    if ((position = RenewedPosition(position, kRemoveErrorFormat)) < 0) {
        return 0;
    }
    table_.RestoreWriteThrough(kRemoveErrorFormat);
    if (inTransaction_) {
        ReserveUndo();
    }
    if (table_.writesThrough()) {
        table_.Delete(*list_.At(position));
    }
    if (inTransaction_) {
        undo_.push_back(
            Undo{Undo::Kind::Removed, position, list_.DetachFromList(position), nullptr, nullptr});
    } else {
        list_.RemoveFromList(position);
    }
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
    RenewIfLost(kRemoveErrorFormat);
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
    RenewIfLost(kClearErrorFormat);
    table_.RestoreWriteThrough(kClearErrorFormat);
    // In a transaction the records are kept aside, in their blocks, for a rollback.
    std::unique_ptr<CRecordList> aside;
    if (inTransaction_) {
        ReserveUndo();
        aside.reset(new (std::nothrow) CRecordList(list_.blockSlots()));
        if (aside == nullptr) {
            AfxThrowMemoryException();
        }
    }
    // On a failure the table still holds every row, and so does the list.
    if (table_.writesThrough()) {
        table_.DeleteAll();
    }
    if (aside != nullptr) {
        list_.SwapRecords(*aside);
        undo_.push_back(Undo{Undo::Kind::Cleared, 0, nullptr, nullptr, aside.release()});
    } else {
        list_.ClearRecords();
    }
    return 1;
}

std::int32_t CFingerprintDatabase::BeginTransaction() {
    if (inTransaction_) {
        return 0;
    }
    table_.BeginTransaction();
    inTransaction_ = true;
    return 1;
}

std::int32_t CFingerprintDatabase::CommitTransaction() {
    if (!inTransaction_) {
        return 0;
    }
    inTransaction_ = false;
    try {
        table_.CommitTransaction();
    } catch (...) {
        // The table has rolled the changes back; so does the list.
        UndoChanges();
        throw;
    }
    ForgetUndo();
    return 1;
}

std::int32_t CFingerprintDatabase::RollbackTransaction() {
    if (!inTransaction_) {
        return 0;
    }
    inTransaction_ = false;
    const bool restored = UndoChanges();
    table_.RollbackTransaction();
    if (!restored) {
        AfxThrowMemoryException();
    }
    return 1;
}

void CFingerprintDatabase::ReserveUndo(std::size_t more) {
    try {
        // Doubling: room for one more at a time would copy the whole log on every change.
        if (undo_.capacity() - undo_.size() < more) {
            undo_.reserve(std::max({std::size_t{64}, undo_.capacity() * 2, undo_.size() + more}));
        }
    } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
    }
}

bool CFingerprintDatabase::UndoChanges() noexcept {
    bool restored = true;
    for (auto entry = undo_.rbegin(); entry != undo_.rend(); ++entry) {
        switch (entry->kind) {
            case Undo::Kind::Added:
                list_.RemoveFromList(list_.PositionOf(entry->record));
                break;
            case Undo::Kind::Updated:
                // The serial, user ID and finger index are those the record has: the index
                // stays right.
                *entry->record = *entry->previous;
                CRecordList::FreeRecord(entry->previous);
                break;
            case Undo::Kind::Removed:
                try {
                    list_.InsertAt(entry->position, entry->record);
                } catch (...) {
                    CRecordList::FreeRecord(entry->record);
                    restored = false;
                }
                break;
            case Undo::Kind::Cleared:
                list_.ClearRecords();  // empty, unless a removal above could not be undone
                list_.SwapRecords(*entry->cleared);
                delete entry->cleared;
                break;
        }
    }
    std::vector<Undo>().swap(undo_);
    if (!restored) {
        refreshPending_ = true;
    }
    return restored;
}

void CFingerprintDatabase::ForgetUndo() noexcept {
    for (const Undo& entry : undo_) {
        switch (entry.kind) {
            case Undo::Kind::Added:
                break;
            case Undo::Kind::Updated:
                CRecordList::FreeRecord(entry.previous);
                break;
            case Undo::Kind::Removed:
                CRecordList::FreeRecord(entry.record);
                break;
            case Undo::Kind::Cleared:
                delete entry.cleared;
                break;
        }
    }
    std::vector<Undo>().swap(undo_);
}

bool CFingerprintDatabase::RenewIfLost(const char* reportFormat) {
    // A transaction went with the connection: its end tells the caller, and only then does
    // the store connect again.
    if (inTransaction_ || !table_.RenewConnection(reportFormat)) {
        return false;
    }
    refreshPending_ = true;
    Refresh();
    return true;
}

std::int32_t CFingerprintDatabase::RenewedPosition(std::int32_t position,
                                                   const char* reportFormat) {
    const std::int32_t serial = list_.At(position)->serial;
    return RenewIfLost(reportFormat) ? list_.FindBySerial(serial) : position;
}
