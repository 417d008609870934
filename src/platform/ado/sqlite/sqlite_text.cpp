/*
 * Converts text between the program's narrow encoding and the engine's UTF-8. On Windows each
 * conversion passes through UTF-16, from or to the ANSI code page; elsewhere the bytes are used
 * unchanged.
 */
#include "platform/ado/sqlite/sqlite_text.h"

#if !defined(_WIN32)

namespace ztd::ado {

EngineText::EngineText(const std::string& narrow) : narrow_(narrow), utf8_(narrow) {}

void AssignNarrow(std::string& narrow, std::string_view utf8) {
    narrow.assign(utf8.data(), utf8.size());
}

// The view is of the argument's own bytes, so it lasts only as long as they do.
std::string_view NarrowView(std::string& /*scratch*/, std::string_view utf8) {
    return utf8;
}

}  // namespace ztd::ado

#else
#include <limits>
#include <new>

#include "platform/win32/windows_headers.h"

namespace ztd::ado {

namespace {

std::wstring Widen(UINT codePage, std::string_view text) {
    // The system call fails on a length of zero, so empty text must return before it.
    if (text.empty()) {
        return std::wstring();
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::bad_alloc();
    }
    const int size = static_cast<int>(text.size());
    const int wideSize = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (wideSize <= 0) {
        throw std::bad_alloc();
    }
    std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), wideSize);
    return wide;
}

// Measured first, as lengths differ: in code page 1252, é is one byte, E9, but two in UTF-8, C3
// A9.
std::string Narrow(UINT codePage, const std::wstring& wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(wide.size());
    const int narrowSize =
        WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (narrowSize <= 0) {
        throw std::bad_alloc();
    }
    std::string narrow(static_cast<std::size_t>(narrowSize), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), size, narrow.data(), narrowSize, nullptr,
                        nullptr);
    return narrow;
}

}  // namespace

EngineText::EngineText(const std::string& narrow)
    : narrow_(narrow), converted_(Narrow(CP_UTF8, Widen(CP_ACP, narrow))), utf8_(converted_) {}

// Characters that the code page lacks are replaced, so a round trip may lose text.
void AssignNarrow(std::string& narrow, std::string_view utf8) {
    narrow = Narrow(CP_ACP, Widen(CP_UTF8, utf8));
}

// The view points into `scratch`, which must outlive it and stay unchanged meanwhile.
std::string_view NarrowView(std::string& scratch, std::string_view utf8) {
    AssignNarrow(scratch, utf8);
    return scratch;
}

}  // namespace ztd::ado
#endif
