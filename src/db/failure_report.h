// Telling the user about a failure of the data-access layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "db/failure_reason.h"
#include "platform/com/com_error.h"

// Report formats; each has one %s, which the error's text fills.
inline constexpr const char* kCloseErrorFormat = "Database Close Error: %s";
inline constexpr const char* kFindErrorFormat = "Find Record Error: %s";
inline constexpr const char* kUpdateErrorFormat = "Database Update Error: %s";
inline constexpr const char* kAddErrorFormat = "Database Add Error: %s";
inline constexpr const char* kRemoveErrorFormat = "Database Remove Error: %s";
inline constexpr const char* kClearErrorFormat = "Database Clear Error: %s";
inline constexpr const char* kRefreshErrorFormat = "Database Refresh Error: %s";
inline constexpr const char* kBeginErrorFormat = "Database Transaction Error: %s";
inline constexpr const char* kCommitErrorFormat = "Database Commit Error: %s";
inline constexpr const char* kRollbackErrorFormat = "Database Rollback Error: %s";

// Shown in place of a text that is not there: an error without error information has no
// source or description, and an error text may not have been had for want of memory.
inline constexpr const char* kNoText = "(none)";

// `format` with its %s replaced by `text` (kNoText for null). The text is inserted as it
// stands, never read as a format.
std::string FormatReport(const char* format, const char* text);

// Shows `format` filled with the error's text, then throws CUserException (a
// CReportedFailure with the error's code and reason).
[[noreturn]] void ReportAndAbort(const char* format, const _com_error& error);

// The open's report: shows the code, its meaning, the source and the description, then runs
// `closeStore`. An MFC exception raised meanwhile (the close's own report, say) is shown as
// "Database Open Error : " with its text and ends the call with CUserException. A source or
// description whose conversion fails (for want of memory) throws the conversion's
// _com_error.
void ReportOpenFailure(const _com_error& error, const std::function<void()>& closeStore);

// Shows "Database Open Error: Data Reading Error" and throws CUserException; `which` says
// which row and column could not be read, for the store's last failure.
[[noreturn]] void ReportDataReadingError(const std::string& which);

// Shows "Database Record Index Error" for `position` and throws CUserException.
[[noreturn]] void ReportRecordIndexError(std::int32_t position, std::int32_t recordCount);
