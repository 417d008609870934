#include "store/record_list.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "db/failure_report.h"
#include "platform/heap.h"
#include "platform/mfc/exception.h"

namespace {

// Past this size the sizing rule rounds up in steps of this many slots.
constexpr std::int32_t kMaxGrowthStep = 131072;
constexpr std::int32_t kMinCapacity = 2;

// True when the text is at most `maxLength` bytes long; stops counting one byte past that
// limit, so a huge text costs no more than a short one.
bool TextFits(const char* text, std::uint32_t maxLength) {
    return text == nullptr || ::strnlen(text, maxLength + 1) <= maxLength;
}

// A null template or a size of 0 is never copied, so only a real copy has to fit.
bool TemplateFits(const std::uint8_t* data, std::uint32_t size) {
    return data == nullptr || size == 0 || size <= kTemplateBufferSize;
}

void CopyText(char* target, std::uint32_t* length, const char* text) {
    const std::size_t size = std::strlen(text);
    // memmove: the text may be the record's own field.
    std::memmove(target, text, size + 1);
    *length = static_cast<std::uint32_t>(size);
}

void CopyTemplate(std::uint8_t* target, std::uint32_t* targetSize, const std::uint8_t* data,
                  std::uint32_t size) {
    if (data != nullptr && size != 0) {
        std::memmove(target, data, size);
        *targetSize = size;
    }
}

// Slots added to a full block of `capacity` slots: doubling, so that appending is cheap on
// average while a small list stays small.
std::int32_t GrowthStep(std::int32_t capacity) {
    std::int32_t step = 1;
    while (step < capacity && step < kMaxGrowthStep) {
        step <<= 1;
    }
    return step;
}

}  // namespace

bool CRecordList::FitsRecord(const char* userID, const std::uint8_t* template1,
                             std::uint32_t template1Size, const std::uint8_t* template2,
                             std::uint32_t template2Size, const char* memo) {
    return TextFits(userID, kMaxUserIDLength) && TextFits(memo, kMaxMemoLength) &&
           TemplateFits(template1, template1Size) && TemplateFits(template2, template2Size);
}

FingerprintRecord* CRecordList::NewRecord() {
    auto* record = static_cast<FingerprintRecord*>(ztd::heap::Allocate(sizeof(FingerprintRecord)));
    if (record == nullptr) {
        AfxThrowMemoryException();
    }
    InitRecord(record);
    return record;
}

void CRecordList::InitRecord(FingerprintRecord* record) {
    std::memset(record, 0, sizeof(FingerprintRecord));
    record->index = -1;
    record->serial = -1;
    record->fingerIndex = -1;
}

void CRecordList::FreeRecord(FingerprintRecord* record) {
    ztd::heap::Free(record);
}

bool CRecordList::FillRecord(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                             const char* userID, std::int32_t fingerIndex,
                             const std::uint8_t* template1, std::uint32_t template1Size,
                             const std::uint8_t* template2, std::uint32_t template2Size,
                             const char* memo) {
    // Checked up front so that a refused record is left exactly as it was.
    if (!FitsRecord(userID, template1, template1Size, template2, template2Size, memo)) {
        return false;
    }
    SetFields(record, index, serial, userID, fingerIndex, template1, template1Size, template2,
              template2Size, memo);
    return true;
}

void CRecordList::SetFields(FingerprintRecord* record, std::int32_t index, std::int32_t serial,
                            const char* userID, std::int32_t fingerIndex,
                            const std::uint8_t* template1, std::uint32_t template1Size,
                            const std::uint8_t* template2, std::uint32_t template2Size,
                            const char* memo) {
    record->index = index;
    if (serial >= 0) {
        record->serial = serial;
    }
    if (userID != nullptr) {
        CopyText(record->userID, &record->userIDLength, userID);
    }
    if (fingerIndex >= 0) {
        record->fingerIndex = fingerIndex;
    }
    CopyTemplate(record->template1, &record->template1Size, template1, template1Size);
    CopyTemplate(record->template2, &record->template2Size, template2, template2Size);
    if (memo != nullptr) {
        CopyText(record->memo, &record->memoLength, memo);
    }
}

CRecordList::CRecordList(std::int32_t blockSlots)
    : blockSlots_(std::clamp<std::int32_t>(blockSlots, kMinCapacity, kMaxGrowthStep)) {}

CRecordList::Block* CRecordList::NewBlock(std::int32_t slots) {
    const std::size_t bytes =
        sizeof(Block) +
        static_cast<std::size_t>(slots) * (sizeof(FingerprintRecord*) + sizeof(std::int32_t));
    auto* block = static_cast<Block*>(ztd::heap::Allocate(bytes));
    if (block != nullptr) {
        block->count = 0;
        block->slots = slots;
    }
    return block;
}

CRecordList::Block* CRecordList::Resized(Block* block, std::int32_t slots) {
    Block* resized = NewBlock(slots);
    if (resized == nullptr) {
        return nullptr;
    }
    const auto count = static_cast<std::size_t>(block->count);
    std::memcpy(RecordsOf(resized), RecordsOf(block), count * sizeof(FingerprintRecord*));
    std::memcpy(KeysOf(resized), KeysOf(block), count * sizeof(std::int32_t));
    resized->count = block->count;
    ztd::heap::Free(block);
    return resized;
}

bool CRecordList::ReserveTiers(std::int32_t tiers) {
    if (tiers <= tierSlots_) {
        return true;
    }
    // Doubling, so that a list growing block by block moves its directory rarely.
    const std::int32_t slots =
        std::max(tiers, tierSlots_ <= std::numeric_limits<std::int32_t>::max() / 2
                            ? std::max(tierSlots_ * 2, 4)
                            : std::numeric_limits<std::int32_t>::max());
    auto* grown = static_cast<Tier*>(
        ztd::heap::Reallocate(tiers_, static_cast<std::size_t>(slots) * sizeof(Tier)));
    if (grown == nullptr) {
        return false;
    }
    tiers_ = grown;
    tierSlots_ = slots;
    return true;
}

bool CRecordList::MakeRoomForOne() {
    if (blockCount_ == 0) {
        Block* block = nullptr;
        if (!ReserveTiers(1) || (block = NewBlock(GrowthStep(0))) == nullptr) {
            return false;
        }
        tiers_[0] = Tier{block, 0, 0};
        blockCount_ = 1;
        capacity_ = block->slots;
        return true;
    }
    Tier& last = tiers_[blockCount_ - 1];
    if (last.block->count < last.block->slots) {
        return true;
    }
    if (blockCount_ == 1 && last.block->slots < blockSlots_) {
        // A list of one block grows it by the growth rule, up to a whole block.
        const std::int32_t slots =
            std::min(blockSlots_, last.block->slots + GrowthStep(last.block->slots));
        Block* grown = Resized(last.block, slots);
        if (grown == nullptr) {
            return false;
        }
        last.block = grown;
        capacity_ = slots;
        return true;
    }
    if (capacity_ > std::numeric_limits<std::int32_t>::max() - blockSlots_) {
        return false;
    }
    Block* block = nullptr;
    if (!ReserveTiers(blockCount_ + 1) || (block = NewBlock(blockSlots_)) == nullptr) {
        return false;
    }
    tiers_[blockCount_] = Tier{block, recordCount_, 0};
    ++blockCount_;
    capacity_ += blockSlots_;
    return true;
}

std::int32_t CRecordList::NextOrderKey() {
    if (nextKey_ == std::numeric_limits<std::int32_t>::max()) {
        // Renumbering keeps the order, so the index's groups stay sorted.
        std::int32_t key = 0;
        for (std::int32_t t = 0; t < blockCount_; ++t) {
            Block* block = tiers_[t].block;
            tiers_[t].firstKey = key;
            for (std::int32_t i = 0; i < block->count; ++i, ++key) {
                RecordsOf(block)[i]->index = key;
                KeysOf(block)[i] = key;
            }
        }
        nextKey_ = key;
    }
    return nextKey_++;
}

std::int32_t CRecordList::AppendRecord(std::int32_t serial, const char* userID,
                                       std::int32_t fingerIndex, const std::uint8_t* template1,
                                       std::uint32_t template1Size, const std::uint8_t* template2,
                                       std::uint32_t template2Size, const char* memo) {
    if (!FitsRecord(userID, template1, template1Size, template2, template2Size, memo)) {
        return -1;
    }
    // The record comes first: if the list cannot make room afterwards, freeing the record
    // undoes everything, so running out of memory never leaves a visible change.
    FingerprintRecord* record = NewRecord();
    if (recordCount_ == std::numeric_limits<std::int32_t>::max() || !MakeRoomForOne()) {
        FreeRecord(record);
        AfxThrowMemoryException();
    }
    const std::int32_t key = NextOrderKey();
    // The values were checked on entry.
    SetFields(record, key, serial, userID, fingerIndex, template1, template1Size, template2,
              template2Size, memo);
    Tier& last = tiers_[blockCount_ - 1];
    Block* block = last.block;
    if (block->count == 0) {
        last.firstKey = key;
    }
    RecordsOf(block)[block->count] = record;
    KeysOf(block)[block->count] = key;
    ++block->count;
    const std::int32_t position = recordCount_++;
    // The index never fails the append: when the heap refuses it, lookups scan instead, and
    // the next append tries to bring it back.
    if (recordIndex.usable()) {
        recordIndex.Insert(record);
    } else if (!recordIndex.suspended()) {
        RebuildIndex();
    }
    return position;
}

void CRecordList::Reserve(std::int32_t rows) {
    const bool oneBlock = rows <= blockSlots_;
    const std::int32_t slots = oneBlock ? std::min(CapacityFor(rows), blockSlots_) : blockSlots_;
    const std::int32_t tiers = oneBlock ? 1 : rows / blockSlots_ + (rows % blockSlots_ != 0);
    if (!ReserveTiers(tiers)) {
        AfxThrowMemoryException();
    }
    if (blockCount_ == 0) {
        Block* block = NewBlock(slots);
        if (block == nullptr) {
            AfxThrowMemoryException();
        }
        tiers_[0] = Tier{block, 0, 0};
        blockCount_ = 1;
        capacity_ = slots;
    } else if (blockCount_ == 1 && tiers_[0].block->slots < slots) {
        Block* grown = Resized(tiers_[0].block, slots);
        if (grown == nullptr) {
            AfxThrowMemoryException();
        }
        tiers_[0].block = grown;
        capacity_ = slots;
    }
}

std::int32_t CRecordList::TierOf(std::int32_t position) const {
    // No block holds more than blockSlots_ records, so the position lies in the block it
    // would lie in were they all full, or in a later one; until removals thin the blocks,
    // that first guess is right.
    std::int32_t low = std::min(position / blockSlots_, blockCount_ - 1);
    if (low + 1 >= blockCount_ || position < tiers_[low + 1].first) {
        if (tiers_[low].first <= position) {
            return low;
        }
        low = 0;  // not reached for a position in the list; stays safe all the same
    }
    // Only a lone block can be empty.
    return LastTierFrom(low, &Tier::first, position);
}

std::int32_t CRecordList::LastTierFrom(std::int32_t low, std::int32_t Tier::*field,
                                       std::int32_t value) const {
    const Tier* after = std::upper_bound(
        tiers_ + low + 1, tiers_ + blockCount_, value,
        [field](std::int32_t wanted, const Tier& tier) { return wanted < tier.*field; });
    return static_cast<std::int32_t>(after - tiers_) - 1;
}

FingerprintRecord* CRecordList::At(std::int32_t position) const {
    const Tier& tier = tiers_[TierOf(position)];
    return RecordsOf(tier.block)[position - tier.first];
}

std::int32_t CRecordList::PositionOf(const FingerprintRecord* record) const {
    const std::int32_t key = record->index;
    const std::int32_t low = LastTierFrom(0, &Tier::firstKey, key);
    const Block* block = tiers_[low].block;
    const std::int32_t* keys = KeysOf(block);
    // Keys grow by at least 1 from one record to the next, so the record stands at most
    // key - firstKey places into its block: exactly there until a record before it in the
    // block is removed. One read of the keys finds it then; otherwise a search up to there.
    const std::int32_t most = std::min(key - tiers_[low].firstKey, block->count - 1);
    if (keys[most] == key) {
        return tiers_[low].first + most;
    }
    return tiers_[low].first +
           static_cast<std::int32_t>(std::lower_bound(keys, keys + most, key) - keys);
}

std::int32_t CRecordList::FindByUserInfo(const char* userID, std::int32_t fingerIndex) const {
    if (userID == nullptr) {
        return -1;
    }
    if (recordIndex.usable()) {
        const FingerprintRecord* first = recordIndex.FirstWithUserInfo(userID, fingerIndex);
        return first != nullptr ? PositionOf(first) : -1;
    }
    std::int32_t position = 0;
    for (std::int32_t t = 0; t < blockCount_; ++t) {
        const Block* block = tiers_[t].block;
        for (std::int32_t i = 0; i < block->count; ++i, ++position) {
            const FingerprintRecord* record = RecordsOf(block)[i];
            if (record->fingerIndex == fingerIndex && std::strcmp(record->userID, userID) == 0) {
                return position;
            }
        }
    }
    return -1;
}

std::int32_t CRecordList::FindBySerial(std::int32_t serial) const {
    if (recordIndex.usable()) {
        const FingerprintRecord* first = recordIndex.FirstWithSerial(serial);
        return first != nullptr ? PositionOf(first) : -1;
    }
    std::int32_t position = 0;
    for (std::int32_t t = 0; t < blockCount_; ++t) {
        const Block* block = tiers_[t].block;
        for (std::int32_t i = 0; i < block->count; ++i, ++position) {
            if (RecordsOf(block)[i]->serial == serial) {
                return position;
            }
        }
    }
    return -1;
}

void CRecordList::SetSerial(std::int32_t position, std::int32_t serial) {
    recordIndex.ChangeSerial(At(position), serial);
}

std::int32_t CRecordList::CheckIndex(std::int32_t position) const {
    if (position < 0 || position >= recordCount_) {
        ReportRecordIndexError(position, recordCount_);
    }
    return 1;
}

void CRecordList::RemoveFromList(std::int32_t position) {
    FreeRecord(DetachFromList(position));
}

FingerprintRecord* CRecordList::DetachFromList(std::int32_t position) {
    // Callers check the position first; a bad one must still not corrupt the list.
    if (position < 0 || position >= recordCount_) {
        return nullptr;
    }
    const std::int32_t t = TierOf(position);
    Block* block = tiers_[t].block;
    const std::int32_t offset = position - tiers_[t].first;
    FingerprintRecord* removed = RecordsOf(block)[offset];
    recordIndex.Erase(removed);
    const auto after = static_cast<std::size_t>(block->count - offset - 1);
    std::memmove(RecordsOf(block) + offset, RecordsOf(block) + offset + 1,
                 after * sizeof(FingerprintRecord*));
    std::memmove(KeysOf(block) + offset, KeysOf(block) + offset + 1, after * sizeof(std::int32_t));
    --block->count;
    --recordCount_;
    if (offset == 0 && block->count > 0) {
        tiers_[t].firstKey = KeysOf(block)[0];
    }
    for (std::int32_t later = t + 1; later < blockCount_; ++later) {
        --tiers_[later].first;
    }
    if (blockCount_ > 1) {
        Rebalance(t);
    }
    if (blockCount_ == 1) {
        FitSingleBlock();
    }
    return removed;
}

void CRecordList::InsertAt(std::int32_t position, FingerprintRecord* record) {
    if (position < 0 || position > recordCount_ || record == nullptr) {
        return;
    }
    if (recordCount_ == std::numeric_limits<std::int32_t>::max()) {
        AfxThrowMemoryException();
    }
    std::int32_t t = 0;
    std::int32_t offset = 0;
    if (position == recordCount_) {
        if (!MakeRoomForOne()) {
            AfxThrowMemoryException();
        }
        t = blockCount_ - 1;
        offset = tiers_[t].block->count;
    } else {
        t = TierOf(position);
        Block* block = tiers_[t].block;
        if (block->count == block->slots) {
            if (blockCount_ == 1 && block->slots < blockSlots_) {
                const std::int32_t slots =
                    std::min(blockSlots_, block->slots + GrowthStep(block->slots));
                Block* grown = Resized(block, slots);
                if (grown == nullptr) {
                    AfxThrowMemoryException();
                }
                tiers_[0].block = grown;
                capacity_ = slots;
            } else {
                // A full block of a list of several splits in two halves.
                Block* second = nullptr;
                if (capacity_ > std::numeric_limits<std::int32_t>::max() - blockSlots_ ||
                    !ReserveTiers(blockCount_ + 1) || (second = NewBlock(blockSlots_)) == nullptr) {
                    AfxThrowMemoryException();
                }
                const std::int32_t half = block->count / 2;
                const auto moved = static_cast<std::size_t>(block->count - half);
                std::memcpy(RecordsOf(second), RecordsOf(block) + half,
                            moved * sizeof(FingerprintRecord*));
                std::memcpy(KeysOf(second), KeysOf(block) + half, moved * sizeof(std::int32_t));
                second->count = block->count - half;
                block->count = half;
                std::memmove(tiers_ + t + 2, tiers_ + t + 1,
                             static_cast<std::size_t>(blockCount_ - t - 1) * sizeof(Tier));
                tiers_[t + 1] = Tier{second, tiers_[t].first + half, KeysOf(second)[0]};
                ++blockCount_;
                capacity_ += blockSlots_;
                if (position - tiers_[t].first >= half) {
                    ++t;
                }
            }
        }
        offset = position - tiers_[t].first;
    }
    Block* block = tiers_[t].block;
    const auto after = static_cast<std::size_t>(block->count - offset);
    std::memmove(RecordsOf(block) + offset + 1, RecordsOf(block) + offset,
                 after * sizeof(FingerprintRecord*));
    std::memmove(KeysOf(block) + offset + 1, KeysOf(block) + offset, after * sizeof(std::int32_t));
    RecordsOf(block)[offset] = record;
    KeysOf(block)[offset] = record->index;
    ++block->count;
    if (offset == 0) {
        tiers_[t].firstKey = record->index;
    }
    for (std::int32_t later = t + 1; later < blockCount_; ++later) {
        ++tiers_[later].first;
    }
    ++recordCount_;
    if (nextKey_ <= record->index) {
        nextKey_ = record->index + 1;
    }
    if (recordIndex.usable()) {
        recordIndex.Insert(record);
    } else if (!recordIndex.suspended()) {
        RebuildIndex();
    }
}

void CRecordList::SwapRecords(CRecordList& other) {
    std::swap(tiers_, other.tiers_);
    std::swap(tierSlots_, other.tierSlots_);
    std::swap(blockCount_, other.blockCount_);
    std::swap(blockSlots_, other.blockSlots_);
    std::swap(capacity_, other.capacity_);
    std::swap(recordCount_, other.recordCount_);
    std::swap(nextKey_, other.nextKey_);
    RebuildIndex();
    other.RebuildIndex();
}

void CRecordList::Rebalance(std::int32_t t) {
    Block* block = tiers_[t].block;
    if (block->count == 0) {
        capacity_ -= block->slots;
        ztd::heap::Free(block);
        EraseTier(t);
        return;
    }
    // Neighbours that fit half a block become one, so that blocks stay at least a quarter
    // full on average and the directory stays short.
    const std::int32_t half = blockSlots_ / 2;
    if (t + 1 < blockCount_ && block->count + tiers_[t + 1].block->count <= half) {
        MergeInto(t, t + 1);
    } else if (t > 0 && tiers_[t - 1].block->count + block->count <= half) {
        MergeInto(t - 1, t);
    }
}

void CRecordList::MergeInto(std::int32_t into, std::int32_t from) {
    // Every block of a list of several has blockSlots_ slots, so the moved pointers fit.
    Block* target = tiers_[into].block;
    Block* source = tiers_[from].block;
    const auto moved = static_cast<std::size_t>(source->count);
    std::memcpy(RecordsOf(target) + target->count, RecordsOf(source),
                moved * sizeof(FingerprintRecord*));
    std::memcpy(KeysOf(target) + target->count, KeysOf(source), moved * sizeof(std::int32_t));
    target->count += source->count;
    capacity_ -= source->slots;
    ztd::heap::Free(source);
    EraseTier(from);
}

void CRecordList::EraseTier(std::int32_t t) {
    std::memmove(tiers_ + t, tiers_ + t + 1,
                 static_cast<std::size_t>(blockCount_ - t - 1) * sizeof(Tier));
    --blockCount_;
}

void CRecordList::FitSingleBlock() {
    const std::int32_t wanted = std::min(CapacityFor(recordCount_), blockSlots_);
    if (wanted == tiers_[0].block->slots) {
        return;
    }
    // When the heap refuses, the old block still holds every record, so keep it.
    Block* resized = Resized(tiers_[0].block, wanted);
    if (resized != nullptr) {
        tiers_[0].block = resized;
        capacity_ = wanted;
    }
}

void CRecordList::ClearRecords() {
    for (std::int32_t t = 0; t < blockCount_; ++t) {
        Block* block = tiers_[t].block;
        for (std::int32_t i = 0; i < block->count; ++i) {
            FreeRecord(RecordsOf(block)[i]);
        }
        ztd::heap::Free(block);
    }
    ztd::heap::Free(tiers_);
    tiers_ = nullptr;
    tierSlots_ = 0;
    blockCount_ = 0;
    recordCount_ = 0;
    capacity_ = 0;
    nextKey_ = 0;
    recordIndex.Clear();
}

void CRecordList::RebuildIndex() {
    recordIndex.StartRebuild(static_cast<std::size_t>(recordCount_));
    for (std::int32_t t = 0; t < blockCount_ && recordIndex.usable(); ++t) {
        const Block* block = tiers_[t].block;
        recordIndex.InsertRun(RecordsOf(block), block->count);
    }
}

void CRecordList::StartOrderKeysAt(std::int32_t key) {
    if (recordCount_ == 0 && key >= 0) {
        nextKey_ = key;
    }
}

std::int32_t CRecordList::CapacityFor(std::int32_t n) {
    if (n <= kMinCapacity) {
        return kMinCapacity;
    }
    if (n <= kMaxGrowthStep / 2) {
        std::int32_t capacity = kMinCapacity;
        while (capacity < n) {
            capacity <<= 1;
        }
        return capacity;
    }
    // The last whole step below 2^31; beyond it the next multiple would not fit an int32.
    constexpr std::int32_t kLastStep =
        std::numeric_limits<std::int32_t>::max() / kMaxGrowthStep * kMaxGrowthStep;
    if (n > kLastStep) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return (n + kMaxGrowthStep - 1) / kMaxGrowthStep * kMaxGrowthStep;
}
