// The bound row: the buffer through which the six columns pass from the record list to the
// table, and from the table for the rows a load cannot take as the engine holds them.
#pragma once

#include <cstdint>

#include "db/fingerprint_record.h"
#include "db/fingerprint_table.h"
#include "platform/ado/binding.h"
#include "platform/ado/provider.h"

class CFingerprintRowBinding : public ztd::ado::CADORecordBinding {
public:
    const ztd::ado::ADO_BINDING_ENTRY* GetADOBindingEntries() override;

    // Whether AddNew and Update write the user ID and the finger index; an update of a
    // record clears it for its write, since it changes only the templates and the memo.
    bool writesKeys = true;
    // Whether AddNew writes the serial as well: a record restored with the serial it had.
    // Otherwise the table gives one, and the row receives it.
    bool writesSerial = false;

    std::int32_t serial = 0;
    ULONG serialStatus = ztd::ado::adFldOK;
    char userID[kUserIDBufferSize] = {};
    ULONG userIDStatus = ztd::ado::adFldOK;
    ULONG userIDLength = 0;
    std::int32_t fingerIndex = 0;
    ULONG fingerIndexStatus = ztd::ado::adFldOK;
    std::uint8_t template1[kTemplateBufferSize] = {};
    ULONG template1Status = ztd::ado::adFldOK;
    ULONG template1Length = 0;
    std::uint8_t template2[kTemplateBufferSize] = {};
    ULONG template2Status = ztd::ado::adFldOK;
    ULONG template2Length = 0;
    char memo[kMemoBufferSize] = {};
    ULONG memoStatus = ztd::ado::adFldOK;
    ULONG memoLength = 0;
};

// Copies a record into the row, to be written.
void CopyRecordToRow(const FingerprintRecord& record, CFingerprintRowBinding& row);
// The row just read (the load's `position`th, from 1), after the load's status check: a
// required column that is NULL or could not be read shows "Database Open Error: Data Reading
// Error" and throws CUserException naming the row and the column. A NULL or cut second
// template or memo never brings more than its field holds; a memo is cut between characters.
LoadedRow CheckedRow(CFingerprintRowBinding& row, std::int64_t position);

// Where a row read as it is keeps its two texts, ended by NUL.
struct LoadedTexts {
    char userID[kUserIDBufferSize];
    char memo[kMemoBufferSize];
};

// The row the engine holds, when the bound row would take each of its values unchanged:
// `loaded` then shows the same row as CheckedRow would, its templates where the engine
// holds them and its texts in `texts`. False for any other row (a NULL or a value of another
// kind where the load needs one, a value too long for its field), which must go through the
// bound row and CheckedRow.
bool TakeAsItIs(const ztd::ado::RowView& row, LoadedTexts& texts, LoadedRow& loaded);
