// _com_error: a failed COM call's HRESULT and error information, thrown as an exception.
#pragma once

#include <optional>
#include <string>

#include "platform/com/error_info.h"

class _com_error {
public:
    // Takes over the caller's reference to `info` (which may be null) unless `addRef`.
    explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false) noexcept;
    _com_error(const _com_error& other) noexcept;
    _com_error& operator=(const _com_error& other) noexcept;
    virtual ~_com_error();

    HRESULT Error() const noexcept { return hr_; }
    // The error information, not AddRef'd: valid while this object lives; null when none.
    IErrorInfo* ErrorInfo() const noexcept { return info_; }

    // The system's text for the HRESULT, or a text made from the code when the system has
    // none; worked out on first use and kept. Null when no memory could be had for it.
    const char* ErrorMessage() const noexcept;

    // Narrow source and description texts of the error information; empty when there is
    // no error information or it holds no such text. A conversion that fails (for want of
    // memory) throws a new _com_error.
    std::optional<std::string> Source() const;
    std::optional<std::string> Description() const;

private:
    HRESULT hr_;
    IErrorInfo* info_;
    mutable char* message_ = nullptr;  // from LocalAlloc
};

// Throws a _com_error for `hr` with no error information.
[[noreturn]] void _com_issue_error(HRESULT hr);

// Works out the text of `hr` as ErrorMessage does, in a block that the caller frees with
// LocalFree; null when no memory could be had.
char* ComErrorText(HRESULT hr);

// Cuts a trailing LF, and a CR before it, from a system text of at least two characters.
void TrimSystemText(char* text);

// Throws a _com_error for a failed `hr` of a method of interface `iid` on `object`. When
// the object says that the interface's methods leave error information, the thread's error
// information goes with it.
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid);
