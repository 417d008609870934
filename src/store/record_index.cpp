#include "store/record_index.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "platform/heap.h"

namespace ztd::store {
namespace {

// Small enough that an empty list costs little, large enough that short lists never rehash.
constexpr std::size_t kMinSlots = 16;

// The finalizer of MurmurHash3: spreads every input bit over the low bits that pick a slot.
std::uint32_t Mix(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

std::uint32_t HashUserInfo(const char* userID, std::size_t length, std::int32_t fingerIndex) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<unsigned char>(userID[i]);
        h *= 16777619u;
    }
    h ^= static_cast<std::uint32_t>(fingerIndex) * 0x9E3779B1u;
    return Mix(h);
}

// A table is grown when more than 7/8 of its slots would be taken. Probes stay short at
// that load since a slot keeps its key's hash (a run of 16-byte slots is read, not the
// records), and the index stays under 4% of the records' memory even just after doubling.
bool Overloaded(std::size_t keys, std::size_t slots) {
    return keys > slots / 8 * 7;
}

// Slots for `keys` keys.
std::size_t SlotsFor(std::size_t keys) {
    std::size_t slots = kMinSlots;
    while (Overloaded(keys, slots)) {
        slots *= 2;
    }
    return slots;
}

}  // namespace

std::uint32_t SerialKeyKind::Hash(Query serial) {
    return Mix(static_cast<std::uint32_t>(serial));
}

std::uint32_t SerialKeyKind::HashOf(const FingerprintRecord& record) {
    return Hash(record.serial);
}

bool SerialKeyKind::Matches(const FingerprintRecord& record, Query serial) {
    return record.serial == serial;
}

bool SerialKeyKind::SameKey(const FingerprintRecord& a, const FingerprintRecord& b) {
    return a.serial == b.serial;
}

std::uint32_t UserInfoKeyKind::Hash(const Query& key) {
    return HashUserInfo(key.userID, key.length, key.fingerIndex);
}

std::uint32_t UserInfoKeyKind::HashOf(const FingerprintRecord& record) {
    return HashUserInfo(record.userID, ::strnlen(record.userID, kUserIDBufferSize),
                        record.fingerIndex);
}

// As the scan's strcmp: the same bytes, then the record's text ends too. The key is at most
// kMaxUserIDLength bytes, so the byte read after it is inside the record's buffer.
bool UserInfoKeyKind::Matches(const FingerprintRecord& record, const Query& key) {
    return record.fingerIndex == key.fingerIndex &&
           std::memcmp(record.userID, key.userID, key.length) == 0 &&
           record.userID[key.length] == '\0';
}

bool UserInfoKeyKind::SameKey(const FingerprintRecord& a, const FingerprintRecord& b) {
    return a.fingerIndex == b.fingerIndex &&
           std::strncmp(a.userID, b.userID, kUserIDBufferSize) == 0;
}

// ---- KeyTable ---------------------------------------------------------------------------

// The records of a key held by several, sorted by index; the pointers follow the header in
// the same heap block.
template <typename Kind>
struct KeyTable<Kind>::Group {
    std::uint32_t capacity;
    std::uint32_t unused;

    FingerprintRecord** items() { return reinterpret_cast<FingerprintRecord**>(this + 1); }
    static std::size_t BytesFor(std::uint32_t capacity) {
        return sizeof(Group) + capacity * sizeof(FingerprintRecord*);
    }
};

template <typename Kind>
FingerprintRecord* KeyTable<Kind>::FirstOf(const Slot& slot) {
    if (slot.count == 1) {
        return static_cast<FingerprintRecord*>(slot.entry);
    }
    return static_cast<Group*>(slot.entry)->items()[0];
}

template <typename Kind>
std::size_t KeyTable<Kind>::Probe(std::uint32_t hash, const FingerprintRecord& record) const {
    if (slotCount_ == 0) {
        return slotCount_;
    }
    const std::size_t mask = slotCount_ - 1;
    for (std::size_t position = hash & mask; slots_[position].count != 0;
         position = (position + 1) & mask) {
        const Slot& slot = slots_[position];
        if (slot.hash == hash && Kind::SameKey(*FirstOf(slot), record)) {
            return position;
        }
    }
    return slotCount_;
}

template <typename Kind>
bool KeyTable<Kind>::Rehash(std::size_t slotCount) {
    if (slotCount > std::numeric_limits<std::size_t>::max() / sizeof(Slot)) {
        return false;
    }
    auto* fresh = static_cast<Slot*>(ztd::heap::Allocate(slotCount * sizeof(Slot)));
    if (fresh == nullptr) {
        return false;
    }
    std::memset(fresh, 0, slotCount * sizeof(Slot));
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = 0; i < slotCount_; ++i) {
        if (slots_[i].count != 0) {
            std::size_t position = slots_[i].hash & mask;
            while (fresh[position].count != 0) {
                position = (position + 1) & mask;
            }
            fresh[position] = slots_[i];
        }
    }
    ztd::heap::Free(slots_);
    slots_ = fresh;
    slotCount_ = slotCount;
    return true;
}

template <typename Kind>
bool KeyTable<Kind>::Reserve(std::size_t keys) {
    const std::size_t wanted = SlotsFor(keys);
    return wanted <= slotCount_ || Rehash(wanted);
}

template <typename Kind>
void KeyTable<Kind>::Prefetch(std::uint32_t hash) const {
    if (slotCount_ != 0) {
        __builtin_prefetch(&slots_[hash & (slotCount_ - 1)], 1);
    }
}

template <typename Kind>
bool KeyTable<Kind>::InsertHashed(FingerprintRecord* record, std::uint32_t hash) {
    const std::size_t found = Probe(hash, *record);
    if (found == slotCount_) {
        if (Overloaded(keys_ + 1, slotCount_) && !Rehash(SlotsFor(keys_ + 1))) {
            return false;
        }
        const std::size_t mask = slotCount_ - 1;
        std::size_t position = hash & mask;
        while (slots_[position].count != 0) {
            position = (position + 1) & mask;
        }
        slots_[position] = Slot{hash, 1, record};
        ++keys_;
        ++records_;
        return true;
    }

    Slot& slot = slots_[found];
    if (slot.count == std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    if (slot.count == 1) {
        auto* group = static_cast<Group*>(ztd::heap::Allocate(Group::BytesFor(2)));
        if (group == nullptr) {
            return false;
        }
        group->capacity = 2;
        group->unused = 0;
        auto* single = static_cast<FingerprintRecord*>(slot.entry);
        const bool after = single->index < record->index;
        group->items()[after ? 0 : 1] = single;
        group->items()[after ? 1 : 0] = record;
        slot.entry = group;
        slot.count = 2;
        groupBytes_ += Group::BytesFor(2);
        ++records_;
        return true;
    }

    auto* group = static_cast<Group*>(slot.entry);
    if (slot.count == group->capacity) {
        const std::uint32_t grown = group->capacity > std::numeric_limits<std::uint32_t>::max() / 2
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : group->capacity * 2;
        auto* resized = static_cast<Group*>(ztd::heap::Reallocate(group, Group::BytesFor(grown)));
        if (resized == nullptr) {
            return false;
        }
        groupBytes_ += Group::BytesFor(grown) - Group::BytesFor(resized->capacity);
        resized->capacity = grown;
        group = resized;
        slot.entry = group;
    }
    // Appends land at the end; a record that changed its serial may land anywhere.
    FingerprintRecord** items = group->items();
    FingerprintRecord** end = items + slot.count;
    FingerprintRecord** at = std::upper_bound(
        items, end, record->index,
        [](std::int32_t index, const FingerprintRecord* r) { return index < r->index; });
    std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof(FingerprintRecord*));
    *at = record;
    ++slot.count;
    ++records_;
    return true;
}

template <typename Kind>
void KeyTable<Kind>::EmptySlot(std::size_t position) {
    // Backward shift: every later entry of the run that may sit in the hole moves into it, so
    // that probes never meet a gap before their key.
    const std::size_t mask = slotCount_ - 1;
    std::size_t hole = position;
    for (std::size_t next = (position + 1) & mask; slots_[next].count != 0;
         next = (next + 1) & mask) {
        const std::size_t home = slots_[next].hash & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot{0, 0, nullptr};
}

template <typename Kind>
bool KeyTable<Kind>::Erase(const FingerprintRecord* record) {
    const std::size_t found = Probe(Kind::HashOf(*record), *record);
    if (found == slotCount_) {
        return false;
    }
    Slot& slot = slots_[found];
    if (slot.count == 1) {
        if (slot.entry != record) {
            return false;
        }
        EmptySlot(found);
        --keys_;
        --records_;
        // A list that shrank far below its peak gives the slots back; a refusal keeps them.
        if (slotCount_ > kMinSlots && keys_ < slotCount_ / 8) {
            Rehash(SlotsFor(keys_ * 3));
        }
        return true;
    }

    auto* group = static_cast<Group*>(slot.entry);
    FingerprintRecord** items = group->items();
    FingerprintRecord** end = items + slot.count;
    FingerprintRecord** at = std::lower_bound(
        items, end, record->index,
        [](const FingerprintRecord* r, std::int32_t index) { return r->index < index; });
    if (at == end || *at != record) {
        at = std::find(items, end, record);
        if (at == end) {
            return false;
        }
    }
    std::memmove(at, at + 1, static_cast<std::size_t>(end - at - 1) * sizeof(FingerprintRecord*));
    --slot.count;
    --records_;
    if (slot.count == 1) {
        slot.entry = items[0];
        groupBytes_ -= Group::BytesFor(group->capacity);
        ztd::heap::Free(group);
    } else if (group->capacity > 8 && slot.count <= group->capacity / 4) {
        const std::uint32_t smaller = group->capacity / 2;
        auto* resized = static_cast<Group*>(ztd::heap::Reallocate(group, Group::BytesFor(smaller)));
        if (resized != nullptr) {
            groupBytes_ -= Group::BytesFor(resized->capacity) - Group::BytesFor(smaller);
            resized->capacity = smaller;
            slot.entry = resized;
        }
    }
    return true;
}

template <typename Kind>
const FingerprintRecord* KeyTable<Kind>::First(const typename Kind::Query& key) const {
    if (slotCount_ == 0) {
        return nullptr;
    }
    const std::uint32_t hash = Kind::Hash(key);
    const std::size_t mask = slotCount_ - 1;
    for (std::size_t position = hash & mask; slots_[position].count != 0;
         position = (position + 1) & mask) {
        const Slot& slot = slots_[position];
        if (slot.hash == hash) {
            const FingerprintRecord* first = FirstOf(slot);
            if (Kind::Matches(*first, key)) {
                return first;
            }
        }
    }
    return nullptr;
}

template <typename Kind>
void KeyTable<Kind>::Clear() {
    for (std::size_t i = 0; i < slotCount_; ++i) {
        if (slots_[i].count > 1) {
            ztd::heap::Free(slots_[i].entry);
        }
    }
    ztd::heap::Free(slots_);
    slots_ = nullptr;
    slotCount_ = 0;
    keys_ = 0;
    records_ = 0;
    groupBytes_ = 0;
}

template <typename Kind>
std::size_t KeyTable<Kind>::MemoryBytes() const {
    return slotCount_ * sizeof(Slot) + groupBytes_;
}

template class KeyTable<SerialKeyKind>;
template class KeyTable<UserInfoKeyKind>;

// ---- RecordIndex ------------------------------------------------------------------------

void RecordIndex::TurnOff() {
    serials_.Clear();
    userInfos_.Clear();
    usable_ = false;
}

void RecordIndex::Insert(FingerprintRecord* record) {
    if (usable() && (!serials_.Insert(record) || !userInfos_.Insert(record))) {
        TurnOff();
    }
}

void RecordIndex::Erase(const FingerprintRecord* record) {
    if (usable()) {
        serials_.Erase(record);
        userInfos_.Erase(record);
    }
}

void RecordIndex::ChangeSerial(FingerprintRecord* record, std::int32_t serial) {
    if (!usable() || record->serial == serial) {
        record->serial = serial;
        return;
    }
    serials_.Erase(record);
    record->serial = serial;
    if (!serials_.Insert(record)) {
        TurnOff();
    }
}

void RecordIndex::Reserve(std::size_t records) {
    if (usable()) {
        serials_.Reserve(records);
        userInfos_.Reserve(records);
    }
}

void RecordIndex::Clear() {
    serials_.Clear();
    userInfos_.Clear();
    usable_ = true;
    suspended_ = false;
}

void RecordIndex::Suspend() {
    Clear();
    suspended_ = true;
}

void RecordIndex::StartRebuild(std::size_t records) {
    Clear();
    Reserve(records);
}

void RecordIndex::InsertRun(FingerprintRecord* const* records, std::int32_t recordCount) {
    const std::size_t count = static_cast<std::size_t>(recordCount > 0 ? recordCount : 0);
    // A slot is a miss of the cache for nearly every record: records are brought in far
    // ahead, hashed nearer, and their slots fetched while earlier records are inserted, so
    // that many misses are under way at once instead of one after another.
    constexpr std::size_t kAhead = 8;
    std::uint32_t serialHashes[kAhead] = {};
    std::uint32_t userInfoHashes[kAhead] = {};
    const auto hash = [&](std::size_t i) {
        if (i < count && records[i] != nullptr) {
            serialHashes[i % kAhead] = SerialKeyKind::HashOf(*records[i]);
            userInfoHashes[i % kAhead] = UserInfoKeyKind::HashOf(*records[i]);
            serials_.Prefetch(serialHashes[i % kAhead]);
            userInfos_.Prefetch(userInfoHashes[i % kAhead]);
        }
    };
    for (std::size_t i = 0; i < kAhead; ++i) {
        hash(i);
    }
    for (std::size_t i = 0; i < count && usable_; ++i) {
        FingerprintRecord* record = records[i];
        const std::uint32_t serialHash = serialHashes[i % kAhead];
        const std::uint32_t userInfoHash = userInfoHashes[i % kAhead];
        if (i + 2 * kAhead < count && records[i + 2 * kAhead] != nullptr) {
            // The serial and user ID share the first line of a record, the finger the second.
            const char* ahead = reinterpret_cast<const char*>(records[i + 2 * kAhead]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + offsetof(FingerprintRecord, fingerIndex));
        }
        hash(i + kAhead);
        if (record != nullptr && (!serials_.InsertHashed(record, serialHash) ||
                                  !userInfos_.InsertHashed(record, userInfoHash))) {
            TurnOff();
        }
    }
}

const FingerprintRecord* RecordIndex::FirstWithSerial(std::int32_t serial) const {
    return serials_.First(serial);
}

const FingerprintRecord* RecordIndex::FirstWithUserInfo(const char* userID,
                                                        std::int32_t fingerIndex) const {
    if (userID == nullptr) {
        return nullptr;
    }
    // A record's user ID is at most kMaxUserIDLength bytes, so a longer text matches none.
    const std::size_t length = ::strnlen(userID, kMaxUserIDLength + 1);
    if (length > kMaxUserIDLength) {
        return nullptr;
    }
    return userInfos_.First(UserInfoKey{userID, length, fingerIndex});
}

}  // namespace ztd::store
