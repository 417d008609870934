// The store's table: the connection, the rowset kept open on the table for write-through,
// and the bound row through which records pass. Every call that the store makes to the
// data-access layer is made here; the layers above see none of its types.
//
// A failure of the data-access layer is reported here ("Database Add Error: ..." and the
// like) and ends the call with CUserException (a CReportedFailure).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "db/failure_reason.h"
#include "db/fingerprint_record.h"

namespace ztd::ado {
struct _Connection;
struct _Recordset;
struct IADORecordBinding;
}  // namespace ztd::ado

class CFingerprintRowBinding;

// One row as the open delivers it: checked, and with every length cut to its record field.
struct LoadedRow {
    std::int32_t serial;
    const char* userID;
    std::int32_t fingerIndex;
    const std::uint8_t* template1;
    std::uint32_t template1Size;
    const std::uint8_t* template2;
    std::uint32_t template2Size;
    const char* memo;
};

// Where an open puts the rows it loads.
class LoadTarget {
public:
    // Makes room for about `rows` rows, the table's count; throws CMemoryException.
    virtual void Reserve(std::int32_t rows) = 0;
    // Takes one row; throws CMemoryException.
    virtual void Take(const LoadedRow& row) = 0;
    // Drops every row taken, when the open fails.
    virtual void Discard() = 0;

protected:
    ~LoadTarget() = default;
};

// Where a refresh puts the rows it reads: every row, as a load does, or only those that
// changed since the last read, where the table can tell which.
class RefreshTarget : public LoadTarget {
public:
    // The rows that follow are only the changed ones, and the removed ones are named.
    virtual void TakeOnlyChanges() = 0;
    // The row of `serial` is gone; throws CMemoryException.
    virtual void TakeRemoved(std::int32_t serial) = 0;

protected:
    ~RefreshTarget() = default;
};

class CFingerprintTable {
public:
    CFingerprintTable() noexcept;
    // Releases whatever is still held; closes nothing (the store closes first).
    ~CFingerprintTable();
    CFingerprintTable(const CFingerprintTable&) = delete;
    CFingerprintTable& operator=(const CFingerprintTable&) = delete;

    // Connects, counts the rows, loads every row into `target` and leaves the rowset open
    // for write-through. Returns 1 when loaded; 0 after a data-access failure, which has
    // been reported and has left the table closed and `target` discarded, with `failure`
    // saying why (never with the password in it). A row that fails its status check ends
    // the call with CUserException, leaving the rows taken so far; `failure` then holds its
    // reason too.
    std::int32_t Open(const char* connectionString, const char* userID, const char* password,
                      LoadTarget& target, FailureRecord& failure);
    // Closes the rowset and the connection and releases them; safe in every state. A failure
    // is reported ("Database Close Error") and ends the call with CUserException.
    void Close();

    // True when the connection string asked for a read-only store ("Mode=Read"), from the
    // open on, whether or not it succeeded, until the next open.
    bool readOnly() const noexcept { return isReadOnly_ != 0; }
    // True while changes are written through to the table.
    bool writesThrough() const noexcept { return isRowsetOpen_ != 0; }
    bool isConnected() const noexcept { return isConnectionOpen_ != 0; }
    // True when no data-access object is held.
    bool isReleased() const noexcept;

    // Changes only while the rowset is open. When removing all rows could not reopen the
    // rowset, each change first reopens it, and fails with `reportFormat` when it cannot.
    void RestoreWriteThrough(const char* reportFormat);

    // Adds a row with the record's values and returns the serial that the table gave it.
    // When a constraint refuses the row, `refusedAsDuplicate` (if given) is asked whether the
    // table already holds the record's user ID and finger index: if so, the refusal is no
    // failure and nothing is returned; otherwise it is reported as any other.
    // A record whose serial is not 0 keeps it: the row is written with that serial (an
    // engine that gives serials from a sequence then gives later rows higher ones).
    std::optional<std::int32_t> Insert(const FingerprintRecord& record,
                                       const std::function<bool()>& refusedAsDuplicate = {});
    // Adds a row for each of the `count` records, as Insert does, as one change that a server
    // gets in one round trip for many rows: all of them, or on a failure, reported
    // ("Database Add Error") and ending the call, none. Either every record keeps its serial
    // or none does (all 0). serials[i] receives the serial of records[i]'s row.
    void InsertMany(const FingerprintRecord* const* records, std::size_t count,
                    std::int32_t* serials);
    // Writes the record's templates and memo into the row of its serial: 1 when written,
    // 0 when the table has no such row.
    std::int32_t Update(const FingerprintRecord& record);
    // Deletes the row of the record's serial, if the table has one.
    void Delete(const FingerprintRecord& record);
    // Deletes every row and opens the rowset again; when it cannot be opened again the clear
    // still succeeds, with write-through lost until RestoreWriteThrough reopens it. On a
    // failure the table and the rowset stay as they were (or write-through is lost, if the
    // rowset could not be reopened).
    void DeleteAll();

    // Connects again when the connection to the server was lost: true when it did (the
    // table may then hold changes the list lacks, among them the change whose call met the
    // loss), false when it was not lost or no table is open. A failure to connect is reported
    // with `reportFormat` and ends the call with CUserException.
    bool RenewConnection(const char* reportFormat);

    // A transaction on the connection, held open from BeginTransaction to its commit or
    // rollback: the changes above join it. Without a connection there is nothing to hold,
    // and these do nothing. A failure is reported with its own format and ends the call with
    // CUserException; a begin that fails holds no transaction, a commit that fails has rolled
    // it back, and a rollback always ends it. After a commit that fails and after a rollback,
    // the rowset is opened again, since what it knew of rows may have been taken back (when
    // it cannot be, write-through is lost until the next change restores it).
    void BeginTransaction();
    void CommitTransaction();
    void RollbackTransaction();
    bool inTransaction() const noexcept { return isInTransaction_ != 0; }

    // Reads the table into `target` again when it may have changed since the last load or
    // refresh read it (always, with `force`): only the changed rows where the table can tell
    // which and each is taken as it is, every row otherwise, the rowset then opened again
    // over what it read. 1 when read, 0 when the table cannot have changed or no table is
    // open. On a
    // failure, reported ("Database Refresh Error") and ending the call, `target` is
    // discarded and the rowset is open as before (or write-through is lost, if it cannot be
    // opened again). A row that fails its status check ends the call with CUserException,
    // `target` discarded too.
    std::int32_t Refresh(RefreshTarget& target, bool force);

private:
    friend struct FingerprintTableTestAccess;

    std::int32_t OpenAndLoad(const char* connectionString, const char* userID, const char* password,
                             LoadTarget& target, FailureRecord& failure);
    void LoadRows(LoadTarget& target);
    // Opens the table as the rowset and binds the row to it. Throws _com_error.
    void OpenRowset(int cursorType);
    // Releases the binding and closes the rowset if it is open. Throws _com_error.
    void CloseRowset();
    // 1 when the row of `serial` is now current, 0 when the table has none.
    std::int32_t Locate(std::int32_t serial);
    // Reports a change of the row of `serial` that failed, with `reportFormat`, and ends the
    // call. The change found its row itself; a failure that finding the row alone meets (no
    // table, no connection) is reported as a failed search, as when the search came first.
    [[noreturn]] void ReportChangeFailure(std::int32_t serial, const char* reportFormat,
                                          const _com_error& error);

    ztd::ado::_Connection* connection_ = nullptr;
    ztd::ado::_Recordset* recordset_ = nullptr;
    ztd::ado::IADORecordBinding* recordBinding_ = nullptr;
    // Made by the first open: a store that is never opened needs none.
    std::unique_ptr<CFingerprintRowBinding> row_;
    std::int32_t isConnectionOpen_ = 0;
    std::int32_t isRowsetOpen_ = 0;
    std::int32_t isWriteThroughLost_ = 0;
    std::int32_t isInTransaction_ = 0;

    // Opens the rowset again after a transaction ended without its changes.
    void ReopenAfterRollback() noexcept;
    std::int32_t isReadOnly_ = 0;
};
