// The store behind one handle: its connection to the table, the bound row, and the
// in-memory record list that every lookup reads.
#pragma once

#include <cstdint>
#include <string>

#include "db/failure_reason.h"
#include "db/fingerprint_row_binding.h"
#include "platform/ado/ado.h"
#include "store/fingerprint_record.h"
#include "store/record_index.h"

class CFingerprintDatabase {
public:
    CFingerprintDatabase() = default;
    // Closes the store (a failure there is not reported: nothing may leave a destructor)
    // and releases whatever is still held.
    ~CFingerprintDatabase();
    CFingerprintDatabase(const CFingerprintDatabase&) = delete;
    CFingerprintDatabase& operator=(const CFingerprintDatabase&) = delete;

    // --- Connection lifecycle ---

    // Closes, connects, loads every row of the table into the list and leaves a keyset
    // rowset open for write-through. Returns 1 when loaded; 0 after a data-access failure,
    // which has been reported and has left the store closed. A row that fails its status
    // check ends the call with CUserException, leaving the rows read so far. Until it
    // returns 1, hasOpenFailed is set and openFailure (and, for a 0, lastFailure) says why.
    std::int32_t Open(const char* connectionString, const char* userID, const char* password);
    // Clears the list and releases every data-access object; safe in every state. A
    // data-access failure is reported and ends the call with CUserException.
    void Close();
    // Opens the table as the rowset and binds `row` to it. Throws _com_error.
    void OpenRowset(ztd::ado::CursorTypeEnum cursorType, ztd::ado::LockTypeEnum lockType,
                    ztd::ado::CursorLocationEnum cursorLocation);
    // Releases the binding and closes the rowset if it is open. Throws _com_error.
    void CloseRowset();

    // --- Bound row ---

    // Copies the record at a valid position into `row`.
    void CopyRecordToRow(std::int32_t index);
    // Appends the row's current values to the list, after the load's status check.
    void TakeRowIntoList();

    // --- Row locate and update (only while the rowset is open) ---

    // 1 when the row of the record at `index` is now current, 0 when the table has none.
    std::int32_t LocateRow(std::int32_t index);
    // 1 when the record at `index` was written into its row, 0 when there is no row.
    std::int32_t UpdateRow(std::int32_t index);

    // --- Store operations: change the list and, while the rowset is open, the table ---

    std::int32_t AddRecord(const char* userID, std::int32_t fingerIndex,
                           const std::uint8_t* template1, std::uint32_t template1Size,
                           const std::uint8_t* template2, std::uint32_t template2Size,
                           const char* memo);
    std::int32_t UpdateByUserInfo(const char* userID, std::int32_t fingerIndex,
                                  const std::uint8_t* template1, std::uint32_t template1Size,
                                  const std::uint8_t* template2, std::uint32_t template2Size,
                                  const char* memo);
    std::int32_t UpdateBySerial(std::int32_t serial, const std::uint8_t* template1,
                                std::uint32_t template1Size, const std::uint8_t* template2,
                                std::uint32_t template2Size, const char* memo);
    std::int32_t RemoveAt(std::int32_t position);
    std::int32_t RemoveByUserInfo(const char* userID, std::int32_t fingerIndex);
    std::int32_t RemoveByUserID(const char* userID);
    std::int32_t RemoveBySerial(std::int32_t serial);
    std::int32_t RemoveAllRecords();

    // --- Record list ---

    // True when the values fit a record: a user ID of at most 50 bytes, a memo of at most
    // 100 bytes and templates of at most 1024 bytes. Null texts, null templates and sizes
    // of 0 always fit, since they leave their field unchanged.
    static bool FitsRecord(const char* userID, const std::uint8_t* template1,
                           std::uint32_t template1Size, const std::uint8_t* template2,
                           std::uint32_t template2Size, const char* memo);

    // A new record with its initial values, not in the list. Throws CMemoryException
    // when the heap cannot supply it.
    static FingerprintRecord* NewRecord();
    static void FreeRecord(FingerprintRecord* record);

    // Sets the fields of `record`; a negative integer, a null pointer or a size of 0
    // leaves its field as it was. Returns false, changing nothing, when a value does not
    // fit the record (see FitsRecord).
    static bool FillRecord(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                           const char* userID, std::int32_t fingerIndex,
                           const std::uint8_t* template1, std::uint32_t template1Size,
                           const std::uint8_t* template2, std::uint32_t template2Size,
                           const char* memo);

    // Appends a new record and returns its position; -1, changing nothing, when a value
    // does not fit. Throws CMemoryException, changing nothing, when the heap runs out.
    std::int32_t AppendRecord(std::int32_t serial, const char* userID, std::int32_t fingerIndex,
                              const std::uint8_t* template1, std::uint32_t template1Size,
                              const std::uint8_t* template2, std::uint32_t template2Size,
                              const char* memo);

    // First position whose finger index and user ID (exact bytes) match; -1 when none.
    // Answered by the record index, or by a scan while the index is off.
    std::int32_t FindByUserInfo(const char* userID, std::int32_t fingerIndex) const;
    // First position whose serial matches; -1 when none.
    std::int32_t FindBySerial(std::int32_t serial) const;

    // Sets the serial of the record at a valid position. A listed record's serial, user ID
    // and finger index change only through here (the serial) or not at all, so that the
    // record index stays right.
    void SetSerial(std::int32_t position, std::int32_t serial);

    // Returns 1 for a position in the list; otherwise shows "Database Record Index Error"
    // and throws CUserException.
    std::int32_t CheckIndex(std::int32_t position) const;

    // Frees the record at a valid position and closes up the list.
    void RemoveFromList(std::int32_t position);
    // Frees every record and the array.
    void ClearRecords();

    // The capacity that the array gets for `n` records.
    static std::int32_t CapacityFor(std::int32_t n);

    ztd::ado::_Connection* connection = nullptr;
    ztd::ado::_Recordset* recordset = nullptr;
    ztd::ado::IADORecordBinding* recordBinding = nullptr;
    const std::string tableName = "Fingerprints";
    CFingerprintRowBinding row;
    std::int32_t isConnectionOpen = 0;
    std::int32_t isRowsetOpen = 0;
    // Set when removing all records could not reopen the rowset: changes then reopen it
    // first, and fail rather than report a write they did not make.
    std::int32_t isWriteThroughLost = 0;
    FingerprintRecord** records = nullptr;
    std::int32_t capacity = 0;
    std::int32_t recordCount = 0;
    // Hash lookups by serial and by user ID with finger index over the records above; kept
    // right by AppendRecord, SetSerial, RemoveFromList and ClearRecords.
    ztd::store::RecordIndex recordIndex;

    // The last failure of a call on this store, until a call succeeds (ZTD_GetLastFailure).
    FailureRecord lastFailure;
    // Set from the start of an open until it has loaded the table, and why it failed.
    std::int32_t hasOpenFailed = 0;
    FailureRecord openFailure;

private:
    std::int32_t OpenAndLoad(const char* connectionString, const char* userID,
                             const char* password);
    // FillRecord without its check, for values already known to fit.
    static void SetFields(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                          const char* userID, std::int32_t fingerIndex,
                          const std::uint8_t* template1, std::uint32_t template1Size,
                          const std::uint8_t* template2, std::uint32_t template2Size,
                          const char* memo);
    std::int32_t UpdateAt(std::int32_t position, const std::uint8_t* template1,
                          std::uint32_t template1Size, const std::uint8_t* template2,
                          std::uint32_t template2Size, const char* memo);
    void RestoreWriteThrough(const char* reportFormat);
};
