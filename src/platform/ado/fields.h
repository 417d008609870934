// The Fields collection of a recordset and its Field objects.
#pragma once

#include "platform/ado/ado.h"

namespace ztd::ado {

class CRecordset;

namespace CFields {
// A new Fields collection over `recordset` (reference count 1); it keeps the recordset.
Fields* Create(CRecordset* recordset);
}  // namespace CFields

}  // namespace ztd::ado
