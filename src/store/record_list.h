// The in-memory record list: every record of the table, in load-then-add order, with hash
// lookups beside it. Positions are 0-based; a record's `index` field is its position.
#pragma once

#include <cstdint>

#include "db/fingerprint_record.h"
#include "store/record_index.h"

class CRecordList {
public:
    CRecordList() = default;
    ~CRecordList() { ClearRecords(); }
    CRecordList(const CRecordList&) = delete;
    CRecordList& operator=(const CRecordList&) = delete;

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

    // Makes room for `rows` records at once, before a load. Throws CMemoryException.
    void Reserve(std::int32_t rows);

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

    FingerprintRecord** records = nullptr;
    std::int32_t capacity = 0;
    std::int32_t recordCount = 0;
    // Hash lookups by serial and by user ID with finger index over the records above; kept
    // right by AppendRecord, SetSerial, RemoveFromList and ClearRecords.
    ztd::store::RecordIndex recordIndex;

private:
    // FillRecord without its check, for values already known to fit.
    static void SetFields(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                          const char* userID, std::int32_t fingerIndex,
                          const std::uint8_t* template1, std::uint32_t template1Size,
                          const std::uint8_t* template2, std::uint32_t template2Size,
                          const char* memo);
};
