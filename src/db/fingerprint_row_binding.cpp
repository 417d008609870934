#include "fingerprint_row_binding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "db/failure_report.h"

using namespace ztd::ado;

// Column 1, the serial, is the database's: AddNew and Update never write it.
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

const ADO_BINDING_ENTRY* CFingerprintRowBinding::GetADOBindingEntries() {
    return writesKeys ? kFingerprintBindings : kFingerprintUpdateBindings.data();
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

LoadedRow CheckedRow(CFingerprintRowBinding& row) {
    if (row.serialStatus != adFldOK || row.userIDStatus != adFldOK ||
        row.fingerIndexStatus != adFldOK || row.template1Status != adFldOK) {
        ReportDataReadingError();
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
    row.userID[kMaxUserIDLength] = '\0';
    const std::uint32_t template1Size =
        row.template1Length < kTemplateBufferSize ? row.template1Length : kTemplateBufferSize;
    return LoadedRow{row.serial,    row.userID,    row.fingerIndex, row.template1,
                     template1Size, row.template2, template2Size,   row.memo};
}
