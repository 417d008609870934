/*
 * Picks the layer's own Connection or Recordset by comparing class IDs, with no registry lookup;
 * the context is ignored, and a non-null object pointer is nulled before a later check can fail.
 */
#include "platform/ado/ado.h"
#include "platform/ado/objects.h"

namespace ztd::ado {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return MakeHResult(0x80040110u);  // CLASS_E_NOAGGREGATION
    }
    if (clsid == CLSID_Connection) {
        return CConnection::Create(iid, object);
    }
    if (clsid == CLSID_Recordset) {
        return CRecordset::Create(iid, object);
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT OleRun(IUnknown* object) {
    return object != nullptr ? S_OK : E_INVALIDARG;
}

}  // namespace ztd::ado
