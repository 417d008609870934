/*
 * Masks a password in error text, and leaves a source and a description as COM error information
 * for the thread, with the HRESULT passing through Fail unchanged even when that information
 * cannot be created.
 */
#include "platform/ado/errors.h"

#include <cstring>

#include "platform/com/text_conversion.h"

namespace ztd::ado {

std::string WithoutPassword(std::string text, const char* password) {
    if (password == nullptr || password[0] == '\0') {
        return text;
    }
    const std::size_t length = std::strlen(password);
    static constexpr char kHidden[] = "********";
    // The search resumes behind the eight asterisks just written, so a password such as "*" does
    // not match its own mask again and again.
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + sizeof kHidden - 1)) {
        text.replace(at, length, kHidden);
    }
    return text;
}

HRESULT Fail(HRESULT hr, const char* source, const std::string& description) {
    OleString wideSource;
    OleString wideDescription;
    try {
        wideSource = WideFromNarrow(source);
        wideDescription = WideFromNarrow(description.c_str());
    } catch (...) {
        // A text that cannot be converted is left out; the failure still reaches the caller.
    }
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) {
        return hr;
    }
    create->SetSource(const_cast<LPOLESTR>(wideSource.c_str()));
    create->SetDescription(const_cast<LPOLESTR>(wideDescription.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        // SetErrorInfo takes a reference of its own, so both references held here are released
        // afterwards.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return hr;
}

}  // namespace ztd::ado
