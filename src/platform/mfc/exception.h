// The MFC exception classes that the library raises.
#pragma once

#include "platform/win32/types.h"

// Base of the exceptions that end a call after the user has been told why.
class CException {
public:
    CException() = default;
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    virtual ~CException() = default;

    // Writes the exception's text, cut to `maxError` bytes with its NUL, into `error`.
    // Returns FALSE, writing an empty text, when the exception has no text of its own.
    virtual BOOL GetErrorMessage(LPSTR error, UINT maxError, UINT* helpContext = nullptr) const;
};

// Raised after a message box has told the user why the call ends.
class CUserException : public CException {};

// Raised when the heap cannot supply memory.
class CMemoryException : public CException {
public:
    BOOL GetErrorMessage(LPSTR error, UINT maxError, UINT* helpContext = nullptr) const override;
};

[[noreturn]] void AfxThrowUserException();
[[noreturn]] void AfxThrowMemoryException();
