#include "db/failure_reason.h"

#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "platform/com/text_conversion.h"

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
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

std::string WithoutSecret(std::string text, const char* secret) {
    if (secret == nullptr || secret[0] == '\0') {
        return text;
    }
    static constexpr char kHidden[] = "********";
    const std::size_t length = std::strlen(secret);
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + sizeof kHidden - 1)) {
        text.replace(at, length, kHidden);
    }
    return text;
}

namespace {

std::optional<std::string> DescriptionOf(IErrorInfo* info) {
    if (info == nullptr) {
        return std::nullopt;
    }
    BSTR text = nullptr;
    if (FAILED(info->GetDescription(&text)) || text == nullptr) {
        return std::nullopt;
    }
    struct Freer {
        BSTR text;
        ~Freer() { SysFreeString(text); }
    } freer{text};
    return NarrowFromWide(text);
}

}  // namespace

std::string FailureReason(const _com_error& error) noexcept {
    try {
        std::string reason;
        if (error.ErrorInfo() != nullptr) {
            reason = FirstLine(DescriptionOf(error.ErrorInfo()).value_or(std::string()));
        } else {
            IErrorInfo* left = nullptr;
            if (GetErrorInfo(0, &left) == S_OK && left != nullptr) {
                struct Releaser {
                    IErrorInfo* info;
                    ~Releaser() { info->Release(); }
                } releaser{left};
                reason = FirstLine(DescriptionOf(left).value_or(std::string()));
            }
        }
        if (reason.empty()) {
            const char* system = error.ErrorMessage();
            reason = FirstLine(system != nullptr ? system : "");
        }
        return reason;
    } catch (...) {
        return std::string();
    }
}
