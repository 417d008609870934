#include "store/record_list.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "db/failure_report.h"
#include "platform/heap.h"
#include "platform/mfc/exception.h"

namespace {

// Past this size the array grows, and is sized, in steps of this many slots.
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

// Slots added to a full array of `capacity` slots: doubling while the array is small, then
// steps of kMaxGrowthStep so that a large list does not claim twice its memory.
std::int32_t GrowthStep(std::int32_t capacity) {
    std::int32_t step = 1;
    while (step < capacity && step < kMaxGrowthStep) {
        step <<= 1;
    }
    return step;
}

// Resizes the pointer array; null, with the old array still valid, when that fails.
FingerprintRecord** ResizeArray(FingerprintRecord** records, std::int32_t slots) {
    const std::size_t count = static_cast<std::size_t>(slots);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(FingerprintRecord*)) {
        return nullptr;
    }
    return static_cast<FingerprintRecord**>(
        ztd::heap::Reallocate(records, count * sizeof(FingerprintRecord*)));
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
    std::memset(record, 0, sizeof(FingerprintRecord));
    record->index = -1;
    record->serial = -1;
    record->fingerIndex = -1;
    return record;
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

std::int32_t CRecordList::AppendRecord(std::int32_t serial, const char* userID,
                                       std::int32_t fingerIndex, const std::uint8_t* template1,
                                       std::uint32_t template1Size, const std::uint8_t* template2,
                                       std::uint32_t template2Size, const char* memo) {
    if (!FitsRecord(userID, template1, template1Size, template2, template2Size, memo)) {
        return -1;
    }
    // The record comes first: if the array cannot grow afterwards, freeing the record undoes
    // everything, so running out of memory never leaves a visible change.
    FingerprintRecord* record = NewRecord();
    if (recordCount == capacity) {
        const std::int32_t step = GrowthStep(capacity);
        FingerprintRecord** grown = nullptr;
        if (capacity <= std::numeric_limits<std::int32_t>::max() - step) {
            grown = ResizeArray(records, capacity + step);
        }
        if (grown == nullptr) {
            FreeRecord(record);
            AfxThrowMemoryException();
        }
        records = grown;
        capacity += step;
    }
    // The values were checked on entry.
    SetFields(record, recordCount, serial, userID, fingerIndex, template1, template1Size, template2,
              template2Size, memo);
    records[recordCount] = record;
    const std::int32_t position = recordCount++;
    // The index never fails the append: when the heap refuses it, lookups scan instead, and
    // the next append tries to bring it back.
    if (recordIndex.usable()) {
        recordIndex.Insert(record);
    } else if (!recordIndex.suspended()) {
        recordIndex.Rebuild(records, recordCount);
    }
    return position;
}

void CRecordList::Reserve(std::int32_t rows) {
    const std::int32_t slots = CapacityFor(rows);
    if (slots <= capacity) {
        return;
    }
    FingerprintRecord** grown = ResizeArray(records, slots);
    if (grown == nullptr) {
        AfxThrowMemoryException();
    }
    records = grown;
    capacity = slots;
}

std::int32_t CRecordList::FindByUserInfo(const char* userID, std::int32_t fingerIndex) const {
    if (userID == nullptr) {
        return -1;
    }
    if (recordIndex.usable()) {
        return recordIndex.FindUserInfo(userID, fingerIndex);
    }
    for (std::int32_t position = 0; position < recordCount; ++position) {
        const FingerprintRecord* record = records[position];
        if (record->fingerIndex == fingerIndex && std::strcmp(record->userID, userID) == 0) {
            return position;
        }
    }
    return -1;
}

std::int32_t CRecordList::FindBySerial(std::int32_t serial) const {
    if (recordIndex.usable()) {
        return recordIndex.FindSerial(serial);
    }
    for (std::int32_t position = 0; position < recordCount; ++position) {
        if (records[position]->serial == serial) {
            return position;
        }
    }
    return -1;
}

void CRecordList::SetSerial(std::int32_t position, std::int32_t serial) {
    recordIndex.ChangeSerial(records[position], serial);
}

std::int32_t CRecordList::CheckIndex(std::int32_t position) const {
    if (position < 0 || position >= recordCount) {
        ReportRecordIndexError(position, recordCount);
    }
    return 1;
}

void CRecordList::RemoveFromList(std::int32_t position) {
    // Callers check the position first; a bad one must still not corrupt the list.
    if (position < 0 || position >= recordCount) {
        return;
    }
    FingerprintRecord* removed = records[position];
    // While every index field still names its position: groups are searched by index.
    recordIndex.Erase(removed);
    --recordCount;
    std::memmove(records + position, records + position + 1,
                 static_cast<std::size_t>(recordCount - position) * sizeof(FingerprintRecord*));
    for (std::int32_t slot = position; slot < recordCount; ++slot) {
        --records[slot]->index;
    }
    const std::int32_t wanted = CapacityFor(recordCount);
    if (wanted != capacity) {
        // When the heap refuses, the old array still holds every record, so keep it.
        FingerprintRecord** resized = ResizeArray(records, wanted);
        if (resized != nullptr) {
            records = resized;
            capacity = wanted;
        }
    }
    FreeRecord(removed);
}

void CRecordList::ClearRecords() {
    if (records != nullptr) {
        for (std::int32_t slot = 0; slot < recordCount; ++slot) {
            FreeRecord(records[slot]);
            records[slot] = nullptr;
        }
        ztd::heap::Free(records);
        records = nullptr;
    }
    recordCount = 0;
    capacity = 0;
    recordIndex.Clear();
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
