// The store behind one handle: the in-memory record list that every lookup reads, and the
// table that every change is written through to.
#pragma once

#include <cstdint>
#include <vector>

#include "db/failure_reason.h"
#include "db/fingerprint_record.h"
#include "db/fingerprint_table.h"
#include "store/record_list.h"

class CFingerprintDatabase final : private LoadTarget {
public:
    CFingerprintDatabase() noexcept = default;
    // Closes the store (a failure there is not reported: nothing may leave a destructor)
    // and releases whatever is still held.
    ~CFingerprintDatabase();
    CFingerprintDatabase(const CFingerprintDatabase&) = delete;
    CFingerprintDatabase& operator=(const CFingerprintDatabase&) = delete;

    // --- Lifecycle ---

    // Closes, connects, loads every row of the table into the list and keeps the table open
    // for write-through. Returns 1 when loaded; 0 after a data-access failure, which has
    // been reported and has left the store closed. A row that fails its status check ends
    // the call with CUserException, leaving the rows read so far. Until it returns 1,
    // hasOpenFailed is set and openFailure (and, for a 0, lastFailure) says why.
    std::int32_t Open(const char* connectionString, const char* userID, const char* password);
    // Clears the list and closes the table; safe in every state. A data-access failure is
    // reported and ends the call with CUserException.
    void Close();

    // --- Changes: to the list and, while the table is open, to the table ---

    // Appends a record and returns its position; -1 when a value does not fit, and
    // kAddedElsewhere when the table refused it because another station had added the user
    // ID and finger index since the load (the list then holds that station's record, as a
    // refresh leaves it).
    static constexpr std::int32_t kAddedElsewhere = -2;
    std::int32_t AddRecord(const char* userID, std::int32_t fingerIndex,
                           const std::uint8_t* template1, std::uint32_t template1Size,
                           const std::uint8_t* template2, std::uint32_t template2Size,
                           const char* memo);
    // A record for AddRecords: the serial it keeps (0: the table gives one) and its values.
    struct NewRecord {
        std::int32_t serial;
        const char* userID;
        std::int32_t fingerIndex;
        const std::uint8_t* template1;
        std::uint32_t template1Size;
        const std::uint8_t* template2;
        std::uint32_t template2Size;
        const char* memo;
    };
    // Why AddRecords left a record out: its values do not fit (or its serial is below 0), the
    // list holds its user ID and finger index, or its serial.
    static constexpr std::int32_t kDoesNotFit = -1;
    static constexpr std::int32_t kSameFingerExists = -3;
    static constexpr std::int32_t kSerialTaken = -4;
    // Adds many records inside the open transaction, as AddRecord would add each in turn
    // (the records before one count for it), but as one change of the table, which a server
    // gets in one round trip for many rows. Every record keeps its serial, or none does.
    // results[i] is the position of records[i], or why it was left out. Returns how many
    // were added; -1, doing nothing, outside a transaction or when records that keep their
    // serials and records that do not are mixed. A failure of the table is reported ("Database
    // Add Error") and ends the call with CUserException, with none of them added, in the list
    // or the table, and the transaction going on; so does a heap that runs out
    // (CMemoryException).
    std::int32_t AddRecords(const NewRecord* records, std::int32_t count, std::int32_t* results);

    // The updates and removals return 1 when a record was changed, 0 when none was found
    // (or, for an update, a value does not fit or the table has no row for it).
    std::int32_t UpdateByUserInfo(const char* userID, std::int32_t fingerIndex,
                                  const std::uint8_t* template1, std::uint32_t template1Size,
                                  const std::uint8_t* template2, std::uint32_t template2Size,
                                  const char* memo);
    std::int32_t UpdateBySerial(std::int32_t serial, const std::uint8_t* template1,
                                std::uint32_t template1Size, const std::uint8_t* template2,
                                std::uint32_t template2Size, const char* memo);
    // Removes the record at `position`; a position outside the list shows "Database Record
    // Index Error" and throws CUserException.
    std::int32_t RemoveAt(std::int32_t position);
    std::int32_t RemoveByUserInfo(const char* userID, std::int32_t fingerIndex);
    std::int32_t RemoveByUserID(const char* userID);
    std::int32_t RemoveBySerial(std::int32_t serial);
    std::int32_t RemoveAllRecords();

    // Brings the list in line with the table, as others have changed it: afterwards it holds
    // the records a store opened now would load, those it held keeping their order and the
    // new ones after them in serial order. Returns how many records were added, changed or
    // removed; 0, reading no row, when the table cannot have changed since the last load or
    // refresh, or when no table is open. A data-access failure is reported ("Database
    // Refresh Error") and ends the call with CUserException; a failure, or a heap that runs
    // out (CMemoryException), leaves the list as it was.
    std::int32_t Refresh();

    // --- Transactions: the changes from the begin to the commit reach the table together ---

    // Holds a transaction open on the table, which the changes join until the commit or the
    // rollback. Returns 1; 0, doing nothing, when one is open already. A begin that fails is
    // reported and ends the call with CUserException, holding none.
    std::int32_t BeginTransaction();
    // Commits the changes made since the begin. Returns 1; 0 when none is open. A commit that
    // fails has the table roll them back and puts the list back as it stood at the begin
    // (records, values, order, serials), then is reported and ends the call.
    std::int32_t CommitTransaction();
    // Takes back the changes made since the begin, in the table and in the list. Returns 1; 0
    // when none is open. The list is put back first; a failure of the table is then reported
    // and ends the call, with the transaction ended all the same.
    std::int32_t RollbackTransaction();
    bool inTransaction() const noexcept { return inTransaction_; }

    // --- Reading the list ---

    // True when the values fit a record (see CRecordList::FitsRecord).
    static bool FitsRecord(const char* userID, const std::uint8_t* template1,
                           std::uint32_t template1Size, const std::uint8_t* template2,
                           std::uint32_t template2Size, const char* memo) {
        return CRecordList::FitsRecord(userID, template1, template1Size, template2, template2Size,
                                       memo);
    }

    std::int32_t Count() const noexcept { return list_.count(); }
    // The record at a position in the list (0 <= position < Count()).
    const FingerprintRecord& At(std::int32_t position) const { return *list_.At(position); }
    // Calls visit(record) for every record in list order: cheaper than At for each position.
    template <typename Visit>
    void ForEachRecord(Visit&& visit) const {
        list_.ForEach(visit);
    }
    // First position with the user ID and finger index, or the serial; -1 when none.
    std::int32_t FindByUserInfo(const char* userID, std::int32_t fingerIndex) const {
        return list_.FindByUserInfo(userID, fingerIndex);
    }
    std::int32_t FindBySerial(std::int32_t serial) const { return list_.FindBySerial(serial); }

    // True when the store was opened to read only ("Mode=Read"): it refuses every change.
    bool isReadOnly() const noexcept { return table_.readOnly(); }

    // The list and the table themselves, for tests that look inside.
    const CRecordList& list() const noexcept { return list_; }
    const CFingerprintTable& table() const noexcept { return table_; }

    // --- Outcome of the calls on this store ---

    // The last failure of a call on this store, until a call succeeds (ZTD_GetLastFailure).
    FailureRecord lastFailure;
    // Set from the start of an open until it has loaded the table, and why it failed.
    std::int32_t hasOpenFailed = 0;
    FailureRecord openFailure;

private:
    friend struct FingerprintTableTestAccess;

    // Where the open's rows go.
    void Reserve(std::int32_t rows) override;
    void Take(const LoadedRow& row) override;
    void Discard() override;

    std::int32_t UpdateAt(std::int32_t position, const std::uint8_t* template1,
                          std::uint32_t template1Size, const std::uint8_t* template2,
                          std::uint32_t template2Size, const char* memo);

    CRecordList list_;
    CFingerprintTable table_;
    // Set while a refresh has read the table but not yet changed the list to match: the next
    // refresh then reads it whatever the table says of its changes.
    bool refreshPending_ = false;

    // Before a change: connects again when the connection was lost, and then refreshes the
    // list, so that the change that met the loss is seen as it ended; true when it did.
    bool RenewIfLost(const char* reportFormat);
    // The same before a change of the record at `position`: where that record is afterwards,
    // -1 when the refresh found it gone.
    std::int32_t RenewedPosition(std::int32_t position, const char* reportFormat);

    // What a rollback needs to put the list back as it stood at the begin: each change made
    // since, undone in reverse order. It grows with the changes, not with the list: an add
    // keeps its record's pointer, an update the values it replaced, a removal the record
    // itself, and a clear every record, in the blocks they were in.
    struct Undo {
        enum class Kind { Added, Updated, Removed, Cleared };
        Kind kind;
        std::int32_t position;        // Removed: where the record stood
        FingerprintRecord* record;    // Added, Updated, Removed: the record in the list
        FingerprintRecord* previous;  // Updated: its values before
        CRecordList* cleared;         // Cleared: the records the clear took away
    };
    std::vector<Undo> undo_;
    bool inTransaction_ = false;

    // Room for `more` entries, made before a change so that noting it cannot fail afterwards.
    // Throws CMemoryException.
    void ReserveUndo(std::size_t more = 1);
    // Undoes every change noted, newest first, and forgets them. False when a removed record
    // could not be put back for want of memory: the list is then read again from the table at
    // the next refresh or change.
    bool UndoChanges() noexcept;
    // Frees what the entries hold, after a commit.
    void ForgetUndo() noexcept;
};
