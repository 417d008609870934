#include "fingerprint_row_binding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "db/failure_report.h"
#include "platform/com/text_conversion.h"

using namespace ztd::ado;

// Column 1, the serial, is the database's: AddNew and Update write it only for a record
// that keeps the serial it had (writesSerial).
// The table takes member offsets in a class with a vtable, as the binding model does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static const ADO_BINDING_ENTRY kFingerprintBindings[] = {
    {1, adInteger, 0, 0, 0, offsetof(CFingerprintRowBinding, serial),
     offsetof(CFingerprintRowBinding, serialStatus), 0, 0, FALSE},
    {2, adChar, 0, 0, kUserIDBufferSize, offsetof(CFingerprintRowBinding, userID),
     offsetof(CFingerprintRowBinding, userIDStatus), offsetof(CFingerprintRowBinding, userIDLength),
     0, TRUE},
    {3, adInteger, 0, 0, 0, offsetof(CFingerprintRowBinding, fingerIndex),
     offsetof(CFingerprintRowBinding, fingerIndexStatus), 0, 0, TRUE},
    {4, adBinary, 0, 0, kTemplateBufferSize, offsetof(CFingerprintRowBinding, template1),
     offsetof(CFingerprintRowBinding, template1Status),
     offsetof(CFingerprintRowBinding, template1Length), 0, TRUE},
    {5, adBinary, 0, 0, kTemplateBufferSize, offsetof(CFingerprintRowBinding, template2),
     offsetof(CFingerprintRowBinding, template2Status),
     offsetof(CFingerprintRowBinding, template2Length), 0, TRUE},
    {6, adChar, 0, 0, kMemoBufferSize, offsetof(CFingerprintRowBinding, memo),
     offsetof(CFingerprintRowBinding, memoStatus), offsetof(CFingerprintRowBinding, memoLength), 0,
     TRUE},
    {0, adEmpty, 0, 0, 0, 0, 0, 0, 0, FALSE},
};

#pragma GCC diagnostic pop

// The same columns for an update, which never changes the user ID or the finger index:
// writing them anyway would make the engine rewrite their index entry too.
static const std::array<ADO_BINDING_ENTRY, std::size(kFingerprintBindings)>
    kFingerprintUpdateBindings = [] {
        std::array<ADO_BINDING_ENTRY, std::size(kFingerprintBindings)> entries{};
        std::copy(std::begin(kFingerprintBindings), std::end(kFingerprintBindings),
                  entries.begin());
        entries[1].fModify = FALSE;  // user ID
        entries[2].fModify = FALSE;  // finger index
        return entries;
    }();

// The same columns, serial included, for an add that keeps the record's serial.
static const std::array<ADO_BINDING_ENTRY, std::size(kFingerprintBindings)>
    kFingerprintSerialBindings = [] {
        std::array<ADO_BINDING_ENTRY, std::size(kFingerprintBindings)> entries{};
        std::copy(std::begin(kFingerprintBindings), std::end(kFingerprintBindings),
                  entries.begin());
        entries[0].fModify = TRUE;  // serial
        return entries;
    }();

const ADO_BINDING_ENTRY* CFingerprintRowBinding::GetADOBindingEntries() {
    if (!writesKeys) {
        return kFingerprintUpdateBindings.data();
    }
    return writesSerial ? kFingerprintSerialBindings.data() : kFingerprintBindings;
}

void CopyRecordToRow(const FingerprintRecord& source, CFingerprintRowBinding& row) {
    const FingerprintRecord* record = &source;
    row.serial = record->serial;
    row.serialStatus = adFldOK;
    // The row's last text byte is never written: the record's text ends within it.
    std::memcpy(row.userID, record->userID, kMaxUserIDLength);
    row.userIDStatus = adFldOK;
    row.userIDLength = record->userIDLength;
    row.fingerIndex = record->fingerIndex;
    row.fingerIndexStatus = adFldOK;
    std::memcpy(row.template1, record->template1, kTemplateBufferSize);
    row.template1Length = record->template1Size;
    row.template1Status = adFldOK;
    std::memcpy(row.template2, record->template2, kTemplateBufferSize);
    row.template2Length = record->template2Size;
    row.template2Status = adFldOK;
    std::memcpy(row.memo, record->memo, kMaxMemoLength);
    row.memoStatus = adFldOK;
    row.memoLength = record->memoLength;
}

namespace {

// Which row and column stopped the load: "the row with Serial 7: column 2 (user ID) is
// longer than 50 bytes", or by its place when the serial itself cannot be read.
std::string UnreadableRow(const CFingerprintRowBinding& row, std::int64_t position) {
    struct Column {
        ULONG status;
        const char* name;
        const char* tooLong;    // adFldTruncated
        const char* wrongKind;  // adFldCantConvertValue
    };
    const Column columns[] = {
        {row.serialStatus, "column 1 (Serial)", "is too long", "is not a whole number"},
        {row.userIDStatus, "column 2 (user ID)", "is longer than 50 bytes", "is not a text"},
        {row.fingerIndexStatus, "column 3 (finger index)", "is too long", "is not a whole number"},
        {row.template1Status, "column 4 (template 1)", "is longer than 1024 bytes",
         "is not binary"},
    };
    const std::string which = row.serialStatus == adFldOK
                                  ? "the row with Serial " + std::to_string(row.serial)
                                  : "row " + std::to_string(position) + " of the table";
    for (const Column& column : columns) {
        const char* meaning = nullptr;
        switch (column.status) {
            case adFldOK:
                continue;
            case adFldNull:
                meaning = "is NULL";
                break;
            case adFldTruncated:
                meaning = column.tooLong;
                break;
            case adFldDataOverflow:
                meaning = "does not fit 32 bits";
                break;
            case adFldCantConvertValue:
                meaning = column.wrongKind;
                break;
            default:
                meaning = "cannot be read";
                break;
        }
        return which + ": " + column.name + " " + meaning;
    }
    return which;
}

}  // namespace

LoadedRow CheckedRow(CFingerprintRowBinding& row, std::int64_t position) {
    if (row.serialStatus != adFldOK || row.userIDStatus != adFldOK ||
        row.fingerIndexStatus != adFldOK || row.template1Status != adFldOK) {
        ReportDataReadingError(UnreadableRow(row, position));
    }
    const std::uint32_t template2Size =
        row.template2Status == adFldNull
            ? 0
            : (row.template2Length < kTemplateBufferSize ? row.template2Length
                                                         : kTemplateBufferSize);
    if (row.memoStatus == adFldNull) {
        row.memo[0] = '\0';
    }
    row.memo[kMaxMemoLength] = '\0';
    if (row.memoStatus == adFldTruncated) {
        // Cut between characters: half a character would be kept, and every later write of
        // the memo refused by an engine that checks its encoding.
        row.memo[WholeCharactersLength(row.memo, std::strlen(row.memo))] = '\0';
    }
    row.userID[kMaxUserIDLength] = '\0';
    const std::uint32_t template1Size =
        row.template1Length < kTemplateBufferSize ? row.template1Length : kTemplateBufferSize;
    return LoadedRow{row.serial,    row.userID,    row.fingerIndex, row.template1,
                     template1Size, row.template2, template2Size,   row.memo};
}

namespace {

bool IsBytes(const ValueView& value) {
    return value.kind == Value::Kind::Text || value.kind == Value::Kind::Binary;
}

bool IsInt32(const ValueView& value) {
    return value.kind == Value::Kind::Integer &&
           value.integer >= std::numeric_limits<std::int32_t>::min() &&
           value.integer <= std::numeric_limits<std::int32_t>::max();
}

// Copies a text that fits `target` and ends it with NUL, as the bound row holds it.
const char* EndedText(const ValueView& value, char* target) {
    if (value.size > 0) {
        std::memcpy(target, value.data, value.size);
    }
    target[value.size] = '\0';
    return target;
}

const std::uint8_t* BytesOf(const ValueView& value) {
    return reinterpret_cast<const std::uint8_t*>(value.data);
}

}  // namespace

bool TakeAsItIs(const RowView& row, LoadedTexts& texts, LoadedRow& loaded) {
    if (row.size < 6) {
        return false;
    }
    const ValueView& serial = row.values[0];
    const ValueView& userID = row.values[1];
    const ValueView& fingerIndex = row.values[2];
    const ValueView& template1 = row.values[3];
    const ValueView& template2 = row.values[4];
    const ValueView& memo = row.values[5];
    const bool memoNull = memo.kind == Value::Kind::Null;
    const bool template2Null = template2.kind == Value::Kind::Null;
    if (!IsInt32(serial) || !IsInt32(fingerIndex) || !IsBytes(userID) ||
        userID.size > kMaxUserIDLength || !IsBytes(template1) ||
        template1.size > kTemplateBufferSize ||
        !(template2Null || (IsBytes(template2) && template2.size <= kTemplateBufferSize)) ||
        !(memoNull || (IsBytes(memo) && memo.size <= kMaxMemoLength))) {
        return false;
    }
    loaded.serial = static_cast<std::int32_t>(serial.integer);
    loaded.userID = EndedText(userID, texts.userID);
    loaded.fingerIndex = static_cast<std::int32_t>(fingerIndex.integer);
    loaded.template1 = BytesOf(template1);
    loaded.template1Size = static_cast<std::uint32_t>(template1.size);
    loaded.template2 = template2Null ? nullptr : BytesOf(template2);
    loaded.template2Size = template2Null ? 0 : static_cast<std::uint32_t>(template2.size);
    if (memoNull) {
        texts.memo[0] = '\0';
        loaded.memo = texts.memo;
    } else {
        loaded.memo = EndedText(memo, texts.memo);
    }
    return true;
}
