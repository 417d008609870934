/*
 * Turns a failure into a code and one line of text that can outlive the error object.
 * FailureReason picks the best text at hand and FirstLine trims it; both FailureRecord and
 * CReportedFailure hold the result.
 */
#include "db/failure_reason.h"

#include <new>
#include <optional>
#include <utility>

void FailureRecord::Set(HRESULT failureCode, const std::string& failureText) noexcept {
    code = failureCode;
    try {
        text = failureText;
    } catch (...) {
        text.clear();
    }
}

CReportedFailure::CReportedFailure(HRESULT code, std::string reason) noexcept {
    failure_.code = code;
    failure_.text = std::move(reason);
}

std::string FirstLine(const std::string& text) {
    // Without a line break the whole text is taken; "Login failed. \r\nState 1" gives "Login
    // failed.".
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

std::string FailureReason(const _com_error& error) noexcept {
    try {
        std::optional<std::string> description;
        if (error.ErrorInfo() != nullptr) {
            description = error.Description();
        } else {
            IErrorInfo* left = nullptr;
            // GetErrorInfo also clears the thread's error object, so a second call for the same
            // failure falls through to the system's text.
            if (GetErrorInfo(0, &left) == S_OK && left != nullptr) {
                description = _com_error(error.Error(), left).Description();
            }
        }
        std::string reason = FirstLine(description.value_or(std::string()));
        // Also true for a description whose first line is blank.
        if (reason.empty()) {
            const char* system = error.ErrorMessage();
            reason = FirstLine(system != nullptr ? system : "");
        }
        return reason;
    } catch (...) {
        return std::string();
    }
}
