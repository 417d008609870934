/*
 * Answers requests for system texts from two fixed tables, one matched by full HRESULT and one by
 * Win32 code. The arguments are checked first, then the text is looked up, and only then is memory
 * allocated or the caller's buffer written, so a refused request leaves the output untouched. Each
 * failure returns 0 with the reason in the last error.
 */
#include "platform/win32/format_message.h"

#include <cstring>

#include "platform/win32/hresult.h"
#include "platform/win32/last_error.h"
#include "platform/win32/local_memory.h"

namespace {

struct SystemMessage {
    DWORD code;  // a Win32 error code; HRESULTs of FACILITY_WIN32 map onto these
    const char* text;
};

constexpr SystemMessage kWin32Messages[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The file cannot be found.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is refused.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete the operation.\r\n"},
    {ERROR_OUTOFMEMORY, "There is not enough memory to complete the operation.\r\n"},
    {ERROR_LOCK_VIOLATION, "Another process has locked the data; try again later.\r\n"},
    {ERROR_INVALID_PARAMETER, "An argument is not valid.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer given is too small for the data.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     "The text holds a character that has no mapping in the target code page.\r\n"},
    {ERROR_CONNECTION_REFUSED, "The server refused the connection or is not running.\r\n"},
    {ERROR_CONNECTION_ABORTED, "The connection to the server was lost.\r\n"},
};

struct ComMessage {
    HRESULT code;
    const char* text;
};

constexpr ComMessage kComMessages[] = {
    {E_NOTIMPL, "The operation is not implemented.\r\n"},
    {E_NOINTERFACE, "The object does not support the interface asked for.\r\n"},
    {E_POINTER, "A pointer that is not valid was used.\r\n"},
    {E_FAIL, "The operation failed for an unspecified reason.\r\n"},
    {E_UNEXPECTED, "An unexpected failure occurred.\r\n"},
};

// Returns a string from the tables, which the caller must not free, or null when neither has the
// code. Codes such as E_FAIL (0x80004005) are not of FACILITY_WIN32, so they must be matched whole
// before the reduction below turns them away.
const char* FindSystemText(DWORD messageId) {
    for (const ComMessage& message : kComMessages) {
        if (static_cast<DWORD>(message.code) == messageId) {
            return message.text;
        }
    }
    DWORD win32Code = messageId;
    // A wrapped Win32 error is reduced to its low 16 bits: E_OUTOFMEMORY, 0x8007000E, becomes 14
    // and finds the ERROR_OUTOFMEMORY text.
    if ((messageId & 0xFFFF0000u) == 0x80070000u) {
        win32Code = messageId & 0xFFFFu;
    } else if ((messageId & 0xFFFF0000u) != 0) {
        // Another facility's low bits mean something else: DISP_E_TYPEMISMATCH, 0x80020005, would
        // otherwise pass for 5, ERROR_ACCESS_DENIED.
        return nullptr;
    }
    for (const SystemMessage& message : kWin32Messages) {
        if (message.code == win32Code) {
            return message.text;
        }
    }
    return nullptr;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD, LPSTR buffer,
                     DWORD size, va_list*) {
    constexpr DWORD kSupported =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~kSupported) != 0 ||
        source != nullptr || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = FindSystemText(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::strlen(text);
    char* target = buffer;
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // `size` plays no part here, since the block is made to fit the text and its NUL.
        target = static_cast<char*>(LocalAlloc(LMEM_FIXED, length + 1));
        if (target == nullptr) {
            // LocalAlloc has already set the last error, and the caller's pointer keeps its old
            // value.
            return 0;
        }
        *reinterpret_cast<LPSTR*>(buffer) = target;
    } else if (size <= length) {
        // The NUL needs room too: a text of 20 characters is refused at size 20 and fits at 21.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, text, length + 1);
    return static_cast<DWORD>(length);
}
