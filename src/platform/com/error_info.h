// Error information that a failing COM call leaves for its thread.
#pragma once

#include "platform/com/unknown.h"
#include "ztdatabase_platform.h"

#if !defined(_WIN32)
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// What the caller of a failed method reads back about the failure.
struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    // Each hands out a new BSTR (null when the text was never set) that the caller frees.
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;

protected:
    ~IErrorInfo() = default;
};

// How the failing object fills in the error information before it sets it.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFIID guid) = 0;
    virtual HRESULT SetSource(LPCOLESTR source) = 0;
    virtual HRESULT SetDescription(LPCOLESTR description) = 0;

protected:
    ~ICreateErrorInfo() = default;
};

// Answered by objects that leave error information for their failed methods.
struct ISupportErrorInfo : IUnknown {
    // S_OK when the methods of interface `iid` set error information, S_FALSE otherwise.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

inline constexpr IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo = {
    0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// A new, empty error information object (reference count 1).
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Replaces the calling thread's error information (null clears it); the thread keeps a
// reference of its own.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// Hands the calling thread's error information to the caller, who releases it, and clears
// it: S_OK, or S_FALSE with a null pointer when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
#endif
