// The bound row: the one buffer through which the six columns pass between the record
// list and the table.
#pragma once

#include <cstdint>

#include "platform/ado/binding.h"
#include "store/fingerprint_record.h"

class CFingerprintRowBinding : public ztd::ado::CADORecordBinding {
public:
    const ztd::ado::ADO_BINDING_ENTRY* GetADOBindingEntries() override;

    // Whether AddNew and Update write the user ID and the finger index; an update of a
    // record clears it for its write, since it changes only the templates and the memo.
    bool writesKeys = true;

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
