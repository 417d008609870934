// The text that _com_error gives for an HRESULT, as a test expects it on either platform.
#pragma once

#include <string>

#include "platform/win32/hresult.h"
#if defined(_WIN32)
#include "platform/win32/windows_headers.h"
#endif

// On Linux the texts come from the stand-in's own table, so the test names them (`standIn`,
// null where the table has none). Windows words them itself, in its own language, so there
// the expectation is what FormatMessageA gives for the same request, less the CR LF that
// ends every system text. A code without a system text gives `fallback`.
inline std::string ExpectedErrorText([[maybe_unused]] HRESULT hr,
                                     [[maybe_unused]] const char* standIn, const char* fallback) {
#if defined(_WIN32)
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                       static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string system = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    LocalFree(text);
    if (system.empty()) {
        return fallback;
    }
    if (system.size() >= 2 && system.compare(system.size() - 2, 2, "\r\n") == 0) {
        system.resize(system.size() - 2);
    }
    return system;
#else
    return standIn != nullptr ? standIn : fallback;
#endif
}
