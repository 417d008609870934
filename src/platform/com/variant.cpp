/*
 * Manages what a VARIANT owns: a BSTR of its own or one reference to an object, while the other
 * known types are plain values. VariantInit must come before the other calls on fresh memory,
 * since both VariantClear and VariantCopy read the type already there and release what it names.
 */
#include "platform/com/variant.h"

#include "platform/com/bstr.h"

namespace {

// Other types are refused, since nothing here knows what they would own.
bool IsKnownType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I4:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_UNKNOWN:
        case VT_I8:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Sets the type without releasing anything, so a VARIANT that still holds a string or object needs
// VariantClear instead.
void VariantInit(VARIANT* variant) {
    variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* variant) {
    if (variant == nullptr) {
        return E_INVALIDARG;
    }
    if (!IsKnownType(variant->vt)) {
        return DISP_E_BADVARTYPE;
    }
    // Emptied before the object goes, so that nothing its release runs can see it again.
    const VARIANT old = *variant;
    variant->vt = VT_EMPTY;
    if (old.vt == VT_BSTR) {
        SysFreeString(old.bstrVal);
    } else if (old.vt == VT_UNKNOWN && old.punkVal != nullptr) {
        old.punkVal->Release();
    } else if (old.vt == VT_DISPATCH && old.pdispVal != nullptr) {
        old.pdispVal->Release();
    }
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* source) {
    if (dest == nullptr || source == nullptr) {
        return E_INVALIDARG;
    }
    if (dest == source) {
        return S_OK;
    }
    // Both types are checked before anything changes, so a refused copy leaves dest intact and the
    // later VariantClear cannot fail on its type.
    if (!IsKnownType(source->vt) || !IsKnownType(dest->vt)) {
        return DISP_E_BADVARTYPE;
    }
    // The source may be owned by what dest holds, so take what is needed from it first.
    VARIANT copy = *source;
    if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (copy.bstrVal == nullptr) {
            // When memory runs out dest ends up empty; its old value is not kept.
            VariantClear(dest);
            return E_OUTOFMEMORY;
        }
    } else if (copy.vt == VT_UNKNOWN && copy.punkVal != nullptr) {
        // The reference is taken before dest is cleared, as dest may hold the last one to the same
        // object.
        copy.punkVal->AddRef();
    } else if (copy.vt == VT_DISPATCH && copy.pdispVal != nullptr) {
        copy.pdispVal->AddRef();
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}
