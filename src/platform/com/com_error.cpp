/*
 * Turns failed HRESULTs into exceptions that own a reference to the error information and, once
 * asked for, a message text. _com_issue_errorex collects the thread's error information and
 * throws; the handler then reads the code, the message from ComErrorText, or the object's own
 * texts through ReadText. Copies share the error information by reference count, but each works
 * out its own message.
 */
#include "platform/com/com_error.h"

#include <cstdio>
#include <cstring>

#include "platform/com/text_conversion.h"
#include "platform/win32/format_message.h"
#include "platform/win32/local_memory.h"

// Turns "x\r\n" into "x". The minimum of two characters keeps the second index valid once the LF
// is gone, so a lone "\n" stays.
void TrimSystemText(char* text) {
    std::size_t length = std::strlen(text);
    if (length >= 2 && text[length - 1] == '\n') {
        text[--length] = '\0';
        if (text[length - 1] == '\r') {
            text[length - 1] = '\0';
        }
    }
}

char* ComErrorText(HRESULT hr) {
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                       static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
        TrimSystemText(text);
        return text;
    }
    LocalFree(text);

    constexpr std::size_t kFallbackSize = 32;
    text = static_cast<char*>(LocalAlloc(LMEM_FIXED, kFallbackSize));
    if (text == nullptr) {
        return nullptr;
    }
    // Codes of the dispatch range carry a number of their own above 0x200.
    const HRESULT first = MakeHResult(0x80040200u);
    const HRESULT last = MakeHResult(0x8004FFFFu);
    // The subtraction undoes the offset: 0x80040205 gives 5 and "IDispatch error #5". 0x80040200
    // gives 0 and so gets the "Unknown error" text, like codes outside the range.
    const unsigned dispatchCode = (static_cast<std::uint32_t>(hr) - 0x200u) & 0xFFFFu;
    if (hr >= first && hr <= last && dispatchCode != 0) {
        std::snprintf(text, kFallbackSize, "IDispatch error #%u", dispatchCode);
    } else {
        std::snprintf(text, kFallbackSize, "Unknown error 0x%0lX",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    }
    return text;
}

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) noexcept : hr_(hr), info_(info) {
    if (info_ != nullptr && addRef) {
        info_->AddRef();
    }
}

// The message is not copied: the block has one owner, which frees it, and the copy can make it
// again from hr_.
_com_error::_com_error(const _com_error& other) noexcept : hr_(other.hr_), info_(other.info_) {
    if (info_ != nullptr) {
        info_->AddRef();
    }
}

_com_error& _com_error::operator=(const _com_error& other) noexcept {
    if (this != &other) {
        // The new reference is taken before the old one is released, since both may be the same
        // object and this one may hold its last reference.
        if (other.info_ != nullptr) {
            other.info_->AddRef();
        }
        if (info_ != nullptr) {
            info_->Release();
        }
        hr_ = other.hr_;
        info_ = other.info_;
        // The kept message belongs to the old code; clearing it makes ErrorMessage work out the
        // new one.
        LocalFree(message_);
        message_ = nullptr;
    }
    return *this;
}

_com_error::~_com_error() {
    if (info_ != nullptr) {
        info_->Release();
    }
    LocalFree(message_);
}

const char* _com_error::ErrorMessage() const noexcept {
    if (message_ == nullptr) {
        message_ = ComErrorText(hr_);
    }
    return message_;
}

namespace {

using Getter = HRESULT (STDMETHODCALLTYPE IErrorInfo::*)(BSTR*);

std::optional<std::string> ReadText(IErrorInfo* info, Getter getter) {
    if (info == nullptr) {
        return std::nullopt;
    }
    BSTR text = nullptr;
    // A getter may succeed with a null text, which counts as no text; an empty but non-null one
    // comes back as an empty string.
    if (FAILED((info->*getter)(&text)) || text == nullptr) {
        return std::nullopt;
    }
    // Frees the BSTR on both ways out, as NarrowFromWide may throw.
    struct Freer {
        BSTR text;
        ~Freer() { SysFreeString(text); }
    } freer{text};
    return NarrowFromWide(text);
}

}  // namespace

std::optional<std::string> _com_error::Source() const {
    return ReadText(info_, &IErrorInfo::GetSource);
}

std::optional<std::string> _com_error::Description() const {
    return ReadText(info_, &IErrorInfo::GetDescription);
}

void _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid) {
    IErrorInfo* info = nullptr;
    ISupportErrorInfo* support = nullptr;
    if (object != nullptr && SUCCEEDED(object->QueryInterface(
                                 IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
        // The object is asked first because GetErrorInfo empties the thread's slot: when it says
        // no, the information stays there, and the exception does not carry details that may
        // belong to another failure.
        if (support->InterfaceSupportsErrorInfo(iid) == S_OK && GetErrorInfo(0, &info) != S_OK) {
            info = nullptr;
        }
        support->Release();
    }
    // The reference from GetErrorInfo passes to the exception, hence no AddRef.
    throw _com_error(hr, info);
}
