#include "platform/ado/row_binding.h"

#include <cstring>
#include <limits>
#include <string>

namespace ztd::ado {
namespace {

// The start of the structure that the entries' offsets count from.
char* Base(CADORecordBinding* binding, const ADO_BINDING_ENTRY& entry) {
    return reinterpret_cast<char*>(binding) - entry.ulADORecordBindingOffSet;
}

// Offset 0 means the entry has no such member, so nothing is written. The bytes are copied because
// the address need not be aligned for T.
template <typename T>
void Store(char* base, std::size_t offset, T value) {
    if (offset != 0) {
        std::memcpy(base + offset, &value, sizeof value);
    }
}

template <typename T>
T Load(const char* base, std::size_t offset, T fallback) {
    if (offset == 0) {
        return fallback;
    }
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

void FillEntry(char* base, const ADO_BINDING_ENTRY& entry, const ValueView& value) {
    char* buffer = base + entry.ulBufferOffset;
    ULONG status = adFldOK;
    ULONG length = 0;
    if (value.kind == Value::Kind::Null) {
        status = adFldNull;
        if (entry.wDataType == adChar && entry.ulSize > 0) {
            buffer[0] = '\0';
        }
    } else if (entry.wDataType == adInteger) {
        if (value.kind != Value::Kind::Integer) {
            status = adFldCantConvertValue;
        } else if (value.integer < std::numeric_limits<std::int32_t>::min() ||
                   value.integer > std::numeric_limits<std::int32_t>::max()) {
            status = adFldDataOverflow;
        } else {
            const std::int32_t narrow = static_cast<std::int32_t>(value.integer);
            std::memcpy(buffer, &narrow, sizeof narrow);
            length = sizeof narrow;
        }
    } else {
        // Only a number needs a text of its own; other values are copied from where they are.
        std::string number;
        const char* data = value.data;
        std::size_t size = value.size;
        if (value.kind == Value::Kind::Integer) {
            number = std::to_string(value.integer);
            data = number.data();
            size = number.size();
        }
        // Texts keep one byte for their NUL.
        const std::size_t room =
            entry.wDataType == adChar ? (entry.ulSize > 0 ? entry.ulSize - 1 : 0) : entry.ulSize;
        const std::size_t copied = size <= room ? size : room;
        if (copied < size) {
            status = adFldTruncated;
        }
        if (copied > 0) {
            std::memcpy(buffer, data, copied);
        }
        if (entry.wDataType == adChar && entry.ulSize > 0) {
            buffer[copied] = '\0';
        }
        length = static_cast<ULONG>(copied);
    }
    Store<ULONG>(base, entry.ulStatusOffset, status);
    Store<ULONG>(base, entry.ulLengthOffset, length);
}

Value ReadEntry(const char* base, const ADO_BINDING_ENTRY& entry) {
    Value value;
    // Without a status member the fallback is adFldOK, so such an entry is never read as null.
    if (Load<ULONG>(base, entry.ulStatusOffset, adFldOK) == adFldNull) {
        return value;
    }
    const char* buffer = base + entry.ulBufferOffset;
    if (entry.wDataType == adInteger) {
        std::int32_t integer;
        std::memcpy(&integer, buffer, sizeof integer);
        value.kind = Value::Kind::Integer;
        value.integer = integer;
        return value;
    }
    // A length member decides when there is one, so a text may then hold NULs. Otherwise a text
    // ends at its first NUL and a binary value takes the whole buffer.
    std::size_t length = entry.ulSize;
    if (entry.ulLengthOffset != 0) {
        length = Load<ULONG>(base, entry.ulLengthOffset, 0);
    } else if (entry.wDataType == adChar) {
        length = ::strnlen(buffer, entry.ulSize);
    }
    // The length comes from the caller's structure; a 12 there with ulSize 10 reads 10 bytes,
    // never past the buffer.
    if (length > entry.ulSize) {
        length = entry.ulSize;
    }
    value.kind = entry.wDataType == adChar ? Value::Kind::Text : Value::Kind::Binary;
    value.bytes.assign(buffer, length);
    return value;
}

}  // namespace

HRESULT CheckBinding(CADORecordBinding* binding, int columnCount) {
    if (binding == nullptr) {
        return E_POINTER;
    }
    const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries();
    if (entry == nullptr) {
        return E_INVALIDARG;
    }
    for (; entry->ulOrdinal != 0; ++entry) {
        const bool knownType = entry->wDataType == adInteger || entry->wDataType == adChar ||
                               entry->wDataType == adBinary;
        if (!knownType || entry->ulOrdinal > static_cast<std::size_t>(columnCount) ||
            (entry->wDataType == adChar && entry->ulSize == 0)) {
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

void FillBinding(CADORecordBinding* binding, const Row& row) {
    for (const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries(); entry->ulOrdinal != 0;
         ++entry) {
        FillEntry(Base(binding, *entry), *entry, ValueView::Of(row.at(entry->ulOrdinal - 1)));
    }
}

void FillBinding(CADORecordBinding* binding, const RowView& row) {
    for (const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries(); entry->ulOrdinal != 0;
         ++entry) {
        FillEntry(Base(binding, *entry), *entry, row.at(entry->ulOrdinal - 1));
    }
}

std::vector<ColumnWrite> ReadBinding(CADORecordBinding* binding) {
    std::vector<ColumnWrite> values;
    for (const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries(); entry->ulOrdinal != 0;
         ++entry) {
        if (entry->fModify) {
            values.push_back(
                {static_cast<int>(entry->ulOrdinal), ReadEntry(Base(binding, *entry), *entry)});
        }
    }
    return values;
}

std::vector<int> UnmodifiableOrdinals(CADORecordBinding* binding) {
    std::vector<int> ordinals;
    for (const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries(); entry->ulOrdinal != 0;
         ++entry) {
        if (!entry->fModify) {
            ordinals.push_back(static_cast<int>(entry->ulOrdinal));
        }
    }
    return ordinals;
}

void FillUnmodifiable(CADORecordBinding* binding, const Row& values) {
    std::size_t next = 0;
    for (const ADO_BINDING_ENTRY* entry = binding->GetADOBindingEntries(); entry->ulOrdinal != 0;
         ++entry) {
        if (!entry->fModify) {
            FillEntry(Base(binding, *entry), *entry, ValueView::Of(values.at(next++)));
        }
    }
}

}  // namespace ztd::ado
