// What a failure was, for the caller that asks after it (ZTD_GetLastFailure): the HRESULT and
// one line in the engine's own words. Reports show the user a text made from the HRESULT;
// this keeps what the engine said.
#pragma once

#include <string>

#include "platform/com/com_error.h"
#include "platform/mfc/exception.h"

struct FailureRecord {
    HRESULT code = S_OK;
    std::string text;

    bool empty() const noexcept { return code == S_OK && text.empty(); }
    void Clear() noexcept {
        code = S_OK;
        text.clear();
    }
    // Never throws: when the text cannot be copied for want of memory, the code stays alone.
    void Set(HRESULT failureCode, const std::string& failureText) noexcept;
    void Set(const FailureRecord& other) noexcept { Set(other.code, other.text); }
};

// The user exception of a reported failure, carrying what the failure was. It is a
// CUserException like any other; only the exported functions look inside.
class CReportedFailure : public CUserException {
public:
    CReportedFailure(HRESULT code, std::string reason) noexcept;
    HRESULT code() const noexcept { return failure_.code; }
    const std::string& reason() const noexcept { return failure_.text; }

private:
    FailureRecord failure_;
};

// The engine's account of `error` on one line: the description of its error information,
// else of the error information that the failing call left for the thread (calls whose
// errors carry the HRESULT alone still leave one), else the system's text for the HRESULT.
// Empty only when no memory could be had. Takes the thread's error information, if any.
std::string FailureReason(const _com_error& error) noexcept;

// `text` up to its first line break, without trailing blanks.
std::string FirstLine(const std::string& text);
