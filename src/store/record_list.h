// The in-memory record list: every record of the table, in load-then-add order, with hash
// lookups beside it. Positions are 0-based.
//
// The record pointers are held in blocks, each with its count, under a directory that knows
// the position where each block starts. Removing a record closes up its own block and moves
// the start of every later block back by one: about √N steps for N records at the block size
// below, instead of moving every later pointer and renumbering every later record. A record's
// `index` field is its order key, which grows along the list and never changes while the
// record is listed; PositionOf turns it into the position.
#pragma once

#include <cstdint>

#include "db/fingerprint_record.h"
#include "store/record_index.h"

class CRecordList {
public:
    // Pointers in each block once the list has more than one block.
    static constexpr std::int32_t kBlockSlots = 1024;

    CRecordList() : CRecordList(kBlockSlots) {}
    // Blocks of `blockSlots` pointers, a power of two of at least 2: tests use small blocks
    // to reach many of them with few records.
    explicit CRecordList(std::int32_t blockSlots);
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
    // Gives a record the initial values that NewRecord gives, in no list.
    static void InitRecord(FingerprintRecord* record);
    static void FreeRecord(FingerprintRecord* record);

    // Sets the fields of `record`; a negative integer, a null pointer or a size of 0
    // leaves its field as it was. Returns false, changing nothing, when a value does not
    // fit the record (see FitsRecord). A listed record must be given its own `index` back.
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

    // Makes room for `rows` records at once, before a load: a list of at most one block gets
    // CapacityFor(rows) slots, a longer one its first block and a directory for all of them.
    // Throws CMemoryException.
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

    // Frees the record at a valid position and closes up the list. Never needs memory.
    void RemoveFromList(std::int32_t position);
    // Takes the record at a valid position out of the list without freeing it, as
    // RemoveFromList does otherwise; the caller owns it then. Never needs memory.
    FingerprintRecord* DetachFromList(std::int32_t position);
    // Puts a detached record back at `position` (0 to count()) with the order key it had,
    // which must lie between those of its neighbours there: undoes DetachFromList with the
    // list as it stood right after it. Throws CMemoryException, changing nothing, when a
    // block must grow or split and the heap refuses.
    void InsertAt(std::int32_t position, FingerprintRecord* record);
    // Exchanges the records, blocks and order keys of two lists of the same block size, and
    // rebuilds both record indexes: lets a clear keep the records it takes away, to put them
    // back.
    void SwapRecords(CRecordList& other);
    // Frees every record, every block and the directory.
    void ClearRecords();

    // The capacity that a list of one block gets for `n` records: the sizing rule.
    static std::int32_t CapacityFor(std::int32_t n);

    // --- Reading the list ---

    std::int32_t count() const noexcept { return recordCount_; }
    // The record at a valid position.
    FingerprintRecord* At(std::int32_t position) const;
    // The position of a record in the list.
    std::int32_t PositionOf(const FingerprintRecord* record) const;
    // Pointer slots of all blocks; 0 exactly when the list holds no memory.
    std::int32_t capacity() const noexcept { return capacity_; }
    std::int32_t blockCount() const noexcept { return blockCount_; }
    std::int32_t blockSlots() const noexcept { return blockSlots_; }

    // Calls visit(record) for every record in list order.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (std::int32_t b = 0; b < blockCount_; ++b) {
            const Block* block = tiers_[b].block;
            FingerprintRecord* const* records = RecordsOf(block);
            for (std::int32_t i = 0; i < block->count; ++i) {
                visit(static_cast<const FingerprintRecord&>(*records[i]));
            }
        }
    }

    // Empties the record index and fills it from the list in list order.
    void RebuildIndex();
    // Makes the next appended record take order key `key`, on an empty list. Lets tests
    // reach the end of the keys, where the list numbers its records afresh.
    void StartOrderKeysAt(std::int32_t key);

    // Hash lookups by serial and by user ID with finger index over the records above; kept
    // right by AppendRecord, SetSerial, RemoveFromList and ClearRecords.
    ztd::store::RecordIndex recordIndex;

private:
    // A block of the C heap: this header, then `slots` record pointers, then the order keys
    // of those records, so that finding a record in its block reads no record.
    struct Block {
        std::int32_t count;
        std::int32_t slots;
    };
    // The directory's entry for a block: where it starts, and the order key it starts with.
    struct Tier {
        Block* block;
        std::int32_t first;
        std::int32_t firstKey;
    };

    static FingerprintRecord** RecordsOf(Block* block) {
        return reinterpret_cast<FingerprintRecord**>(block + 1);
    }
    static FingerprintRecord* const* RecordsOf(const Block* block) {
        return reinterpret_cast<FingerprintRecord* const*>(block + 1);
    }
    static std::int32_t* KeysOf(Block* block) {
        return reinterpret_cast<std::int32_t*>(RecordsOf(block) + block->slots);
    }
    static const std::int32_t* KeysOf(const Block* block) {
        return reinterpret_cast<const std::int32_t*>(RecordsOf(block) + block->slots);
    }
    // A new empty block; null when the heap refuses.
    static Block* NewBlock(std::int32_t slots);
    // The block with its records moved into one of `slots` slots; null, the block untouched,
    // when the heap refuses.
    static Block* Resized(Block* block, std::int32_t slots);

    // The tier holding a valid position.
    std::int32_t TierOf(std::int32_t position) const;
    // The last tier from `low` on (`low` itself at the least) whose `field` is at most
    // `value`; the fields grow from tier to tier.
    std::int32_t LastTierFrom(std::int32_t low, std::int32_t Tier::*field,
                              std::int32_t value) const;
    // Room for one more record at the end; false, changing nothing visible, when refused.
    bool MakeRoomForOne();
    // Room in the directory for `tiers` blocks; false when refused.
    bool ReserveTiers(std::int32_t tiers);
    // After a removal from tier `t` of a list of several blocks: drops an emptied block and
    // merges neighbours that fit half a block together.
    void Rebalance(std::int32_t t);
    void MergeInto(std::int32_t into, std::int32_t from);
    void EraseTier(std::int32_t t);
    // Sizes a list of one block by the sizing rule; keeps it when the heap refuses.
    void FitSingleBlock();
    // The key for a new record; numbers the listed records 0, 1, ... afresh when the keys
    // have run out.
    std::int32_t NextOrderKey();

    // FillRecord without its check, for values already known to fit.
    static void SetFields(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                          const char* userID, std::int32_t fingerIndex,
                          const std::uint8_t* template1, std::uint32_t template1Size,
                          const std::uint8_t* template2, std::uint32_t template2Size,
                          const char* memo);

    Tier* tiers_ = nullptr;
    std::int32_t tierSlots_ = 0;
    std::int32_t blockCount_ = 0;
    std::int32_t blockSlots_;
    std::int32_t capacity_ = 0;
    std::int32_t recordCount_ = 0;
    std::int32_t nextKey_ = 0;
};
