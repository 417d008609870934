#include "platform/com/text_conversion.h"

#include <new>

#include "platform/com/com_error.h"
#include "platform/win32/codepage.h"
#include "platform/win32/last_error.h"

HRESULT ConversionFailure() {
    return MakeHResult(0x80070000u | (GetLastError() & 0xFFFFu));
}

std::string NarrowFromWide(const OLECHAR* text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        _com_issue_error(ConversionFailure());
    }
    try {
        std::string narrow(static_cast<std::size_t>(size), '\0');
        if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), size, nullptr, nullptr) !=
            size) {
            _com_issue_error(ConversionFailure());
        }
        narrow.pop_back();  // the NUL
        return narrow;
    } catch (const std::bad_alloc&) {
        _com_issue_error(E_OUTOFMEMORY);
    }
}

OleString WideFromNarrow(const char* text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (size <= 0) {
        _com_issue_error(ConversionFailure());
    }
    try {
        OleString wide(static_cast<std::size_t>(size), OLECHAR{});
        if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size) != size) {
            _com_issue_error(ConversionFailure());
        }
        wide.pop_back();
        return wide;
    } catch (const std::bad_alloc&) {
        _com_issue_error(E_OUTOFMEMORY);
    }
}
