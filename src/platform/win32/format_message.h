// FormatMessage for system message texts, over the few codes this library raises itself.
#pragma once

#include <cstdarg>

#include "platform/win32/types.h"

#if !defined(_WIN32)
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr LANGID MAKELANGID(WORD primary, WORD sub) {
    return static_cast<LANGID>((sub << 10) | primary);
}

// Looks up the system text of `messageId` (a Win32 error code or an HRESULT). With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is really an LPSTR* that receives a block the
// caller frees with LocalFree; otherwise the text goes into `buffer` of `size` bytes.
// Returns the number of characters without the NUL, or 0 (see GetLastError) when there
// is no text for the code, the flags are not supported or the buffer is too small.
// Texts end in CR LF, as system texts do. Inserts are never expanded.
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                     LPSTR buffer, DWORD size, va_list* arguments);
#endif
