// Hash lookups beside the record list, so that finding a record by its serial or by its user
// ID and finger index does not scan the list.
//
// Each table maps a key to the records that have it, in list order (duplicates included: the
// list enforces no uniqueness, and many records may share serial 0). Entries point at the
// records themselves, never at positions: closing up the list after a removal moves the
// record pointers, not the records, so the index stays right without being touched. A
// record's `index` field is its order key in the list, so "first in list order" is the
// smallest index.
//
// No operation throws. When the heap cannot supply memory the index turns itself off and
// frees what it holds; the list then answers lookups by scanning until the index is rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/fingerprint_record.h"

namespace ztd::store {

// A user ID (exact bytes, up to its NUL) with a finger index.
struct UserInfoKey {
    const char* userID;
    std::size_t length;
    std::int32_t fingerIndex;
};

// Keys of one kind: how a record's key is hashed and matched.
struct SerialKeyKind {
    using Query = std::int32_t;
    static std::uint32_t Hash(Query serial);
    static std::uint32_t HashOf(const FingerprintRecord& record);
    static bool Matches(const FingerprintRecord& record, Query serial);
    static bool SameKey(const FingerprintRecord& a, const FingerprintRecord& b);
};

struct UserInfoKeyKind {
    using Query = UserInfoKey;
    static std::uint32_t Hash(const Query& key);
    static std::uint32_t HashOf(const FingerprintRecord& record);
    static bool Matches(const FingerprintRecord& record, const Query& key);
    static bool SameKey(const FingerprintRecord& a, const FingerprintRecord& b);
};

// An open-addressing table (linear probing, deletion by backward shift, so no tombstones)
// from one kind of key to the records holding it. A key held by one record keeps that record
// in its slot; a key held by several keeps a group, an array sorted by index.
template <typename Kind>
class KeyTable {
public:
    KeyTable() = default;
    ~KeyTable() { Clear(); }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // Adds a record whose index and key are set. False, changing nothing, when the heap
    // refuses memory.
    bool Insert(FingerprintRecord* record) { return InsertHashed(record, Kind::HashOf(*record)); }
    // The same with the key's hash, Kind::HashOf(*record), already known.
    bool InsertHashed(FingerprintRecord* record, std::uint32_t hash);
    // Asks the processor to fetch the slot where a key of this hash starts its probe, so that
    // an insert a little later does not wait for memory.
    void Prefetch(std::uint32_t hash) const;
    // Removes a record that was inserted with its current index and key; true when found.
    bool Erase(const FingerprintRecord* record);
    // The record with the smallest index among those with the key; null when none.
    const FingerprintRecord* First(const typename Kind::Query& key) const;
    // Makes room for `keys` distinct keys without growing again. False when refused.
    bool Reserve(std::size_t keys);
    // Frees everything.
    void Clear();

    // Distinct keys and records held.
    std::size_t keys() const { return keys_; }
    std::size_t records() const { return records_; }
    // Bytes of the heap blocks the table holds: its slots and its groups.
    std::size_t MemoryBytes() const;

private:
    struct Group;
    struct Slot {
        std::uint32_t hash;
        std::uint32_t count;  // records with this key; 0 for an empty slot
        void* entry;          // the record when count is 1, otherwise its Group
    };

    static FingerprintRecord* FirstOf(const Slot& slot);
    std::size_t Probe(std::uint32_t hash, const FingerprintRecord& record) const;
    bool Rehash(std::size_t slotCount);
    void EmptySlot(std::size_t position);

    Slot* slots_ = nullptr;
    std::size_t slotCount_ = 0;  // a power of two, or 0 before the first insert
    std::size_t keys_ = 0;
    std::size_t records_ = 0;
    std::size_t groupBytes_ = 0;
};

// Both tables of one record list.
class RecordIndex {
public:
    // Adds a record in the list (index and keys set). On a refusal of the heap the index
    // turns itself off.
    void Insert(FingerprintRecord* record);
    // Removes a record still at its position in the list.
    void Erase(const FingerprintRecord* record);
    // Changes the serial of a record in the list.
    void ChangeSerial(FingerprintRecord* record, std::int32_t serial);
    // Makes room for `records` records, so that a load does not rehash as it goes; a refusal
    // only means rehashing later.
    void Reserve(std::size_t records);
    // Empties the index and turns it back on.
    void Clear();
    // Empties the index and makes room for `records` records: the start of a rebuild, which
    // then inserts the list's records in list order, a run at a time. The index stays off
    // when the heap refuses.
    void StartRebuild(std::size_t records);
    void InsertRun(FingerprintRecord* const* records, std::int32_t recordCount);
    // Empties the index and stops it until the next rebuild or Clear: a load appends every
    // row first and then indexes them all at once, which costs less than one by one.
    void Suspend();

    // False after the heap refused memory or while suspended: lookups must then scan.
    bool usable() const { return usable_ && !suspended_; }
    bool suspended() const { return suspended_; }

    // The first record in list order with the key; null when none. Only meaningful while
    // usable.
    const FingerprintRecord* FirstWithSerial(std::int32_t serial) const;
    const FingerprintRecord* FirstWithUserInfo(const char* userID, std::int32_t fingerIndex) const;

    // Bytes of the heap blocks both tables hold.
    std::size_t MemoryBytes() const { return serials_.MemoryBytes() + userInfos_.MemoryBytes(); }
    std::size_t records() const { return serials_.records(); }

private:
    void TurnOff();

    KeyTable<SerialKeyKind> serials_;
    KeyTable<UserInfoKeyKind> userInfos_;
    bool usable_ = true;
    bool suspended_ = false;
};

}  // namespace ztd::store
