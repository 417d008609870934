// Moving column values between rows and a caller's binding structure (binding.h).
#pragma once

#include <vector>

#include "platform/ado/binding.h"
#include "platform/ado/provider.h"

namespace ztd::ado {

// S_OK when every entry names a column of `columnCount` with a type the layer binds, and
// text entries have room for their NUL; E_INVALIDARG otherwise.
HRESULT CheckBinding(CADORecordBinding* binding, int columnCount);

// Puts the values of `row` into the bound members.
void FillBinding(CADORecordBinding* binding, const Row& row);
// The same from the values where a row stream holds them: each is copied once, into its
// member.
void FillBinding(CADORecordBinding* binding, const RowView& row);

// The values of the entries marked modifiable.
std::vector<ColumnWrite> ReadBinding(CADORecordBinding* binding);

// The columns of the entries not marked modifiable, in the entries' order, and the same
// entries filled from `values`, one value for each of those columns in that order.
std::vector<int> UnmodifiableOrdinals(CADORecordBinding* binding);
void FillUnmodifiable(CADORecordBinding* binding, const Row& values);

}  // namespace ztd::ado
