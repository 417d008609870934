// VARIANT: the tagged values that the data-access layer passes, limited to the types it uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/win32/hresult.h"
#include "platform/win32/types.h"
#include "ztdatabase_platform.h"

#if !defined(_WIN32)
using VARTYPE = std::uint16_t;
using SCODE = std::int32_t;
using VARIANT_BOOL = std::int16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_I8 = 20;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// A VARIANT whose type is not one of the above.
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        std::int64_t llVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;         // owned by the VARIANT; null is an empty text
        IUnknown* punkVal;    // holds a reference; may be null
        IDispatch* pdispVal;  // holds a reference; may be null
    };
};
using VARIANTARG = VARIANT;

// The 32-bit Windows layout, which the data-access layer's objects see.
static_assert(offsetof(VARIANT, lVal) == 8 && sizeof(VARIANT) == 16, "VARIANT layout");

// Makes the VARIANT VT_EMPTY without looking at what it held.
void VariantInit(VARIANT* variant);

// Frees the BSTR or releases the object that the VARIANT holds and makes it VT_EMPTY.
// E_INVALIDARG for null; DISP_E_BADVARTYPE, leaving it as it was, for an unknown type.
HRESULT VariantClear(VARIANT* variant);

// Clears `dest`, then makes it a copy of `source`: a BSTR is copied, an object gets another
// reference. Copying a VARIANT onto itself does nothing. E_INVALIDARG for null arguments;
// DISP_E_BADVARTYPE, leaving `dest` alone, for an unknown type in either; E_OUTOFMEMORY,
// with `dest` VT_EMPTY, when the BSTR cannot be copied.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* source);
#endif
