// Record binding: a caller's structure whose members receive the columns of the current
// row, described by a table of entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

namespace ztd::ado {

// The types of binding entries (adInteger, adChar, adBinary) and of fields (Field::get_Type).
enum DataTypeEnum : WORD {
    adEmpty = 0,
    adInteger = 3,
    adVariant = 12,
    adBinary = 128,
    adChar = 129,
    adVarChar = 200,
    adLongVarBinary = 205,
};

// Status of one bound column.
enum FieldStatusEnum : ULONG {
    adFldOK = 0,
    adFldCantConvertValue = 2,
    adFldNull = 3,
    adFldTruncated = 4,
    adFldDataOverflow = 6,
};

// One column of a binding. Offsets are from the start of the binding structure; a status
// or length offset of 0 means the entry has none (the structure starts with its vtable).
struct ADO_BINDING_ENTRY {
    std::size_t ulOrdinal;  // column position from 1; 0 ends the table
    WORD wDataType;         // adInteger (a 32-bit integer), adChar or adBinary
    BYTE bPrecision;
    BYTE bScale;
    std::size_t ulSize;                    // buffer size in bytes; 0 for fixed-length types
    std::size_t ulBufferOffset;            // the value
    std::size_t ulStatusOffset;            // a ULONG FieldStatusEnum
    std::size_t ulLengthOffset;            // a ULONG byte length
    std::size_t ulADORecordBindingOffSet;  // where CADORecordBinding sits in the structure
    BOOL fModify;                          // written by AddNew and Update
};

// Base of a binding structure.
//
// Reading a row into it: an integer that does not fit 32 bits gives adFldDataOverflow and
// a value that is not an integer adFldCantConvertValue, the buffer unchanged. A text (adChar)
// always ends in a NUL within the buffer; one longer than the buffer leaves its first
// ulSize - 1 bytes and adFldTruncated. A binary value longer than the buffer leaves its
// first ulSize bytes and adFldTruncated. The length is the number of bytes the buffer holds
// (without the NUL). NULL gives adFldNull with length 0 and an empty text.
//
// Writing it (AddNew, Update): entries with fModify only; adFldNull writes NULL; texts and
// binaries write `length` bytes, at most ulSize (texts without a length entry run to their
// NUL); an empty binary is written as an empty value, not NULL.
class CADORecordBinding {
public:
    virtual ~CADORecordBinding() = default;
    // The entries, closed by one with ordinal 0 and type adEmpty.
    virtual const ADO_BINDING_ENTRY* GetADOBindingEntries() = 0;

protected:
    CADORecordBinding() = default;
    CADORecordBinding(const CADORecordBinding&) = default;
    CADORecordBinding& operator=(const CADORecordBinding&) = default;
};

}  // namespace ztd::ado
