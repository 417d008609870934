/*
 * Converts between narrow and UTF-16 text in two passes, one to measure and one to fill, and
 * reports failures as _com_error. A separate helper finds where a cut narrow text can end without
 * splitting a character.
 */
#include "platform/com/text_conversion.h"

#include <new>

#include "platform/com/com_error.h"
#include "platform/win32/codepage.h"
#include "platform/win32/last_error.h"

// A last error of 8 gives 0x80070008. Call it straight after the failed conversion, before another
// call can change the last error.
HRESULT ConversionFailure() {
    return MakeHResult(0x80070000u | (GetLastError() & 0xFFFFu));
}

std::string NarrowFromWide(const OLECHAR* text) {
    // A length of -1 makes the system count the NUL too, so even empty text measures 1 and zero
    // can only mean failure.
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
        // Only the string's own allocation lands here; a _com_error thrown inside the block passes
        // through.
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

std::size_t WholeCharactersLength(const char* text, std::size_t size) {
#if defined(_WIN32)
    // Characters of the ANSI code page are one byte or a lead byte and one more.
    std::size_t end = 0;
    // Walked from the start, because a byte's value alone does not tell whether it is a lead byte
    // or the second half of a pair.
    while (end < size) {
        const std::size_t next =
            IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[end])) ? end + 2 : end + 1;
        if (next > size) {
            break;
        }
        end = next;
    }
    return end;
#else
    // UTF-8: the last lead byte keeps its sequence only when all of it is there. Bytes that
    // do not form UTF-8 are left as they are.
    std::size_t trailing = 0;
    // Steps back over at most three continuation bytes, the most that a UTF-8 sequence has.
    while (trailing < size && trailing < 3 &&
           (static_cast<unsigned char>(text[size - 1 - trailing]) & 0xC0) == 0x80) {
        ++trailing;
    }
    if (trailing == size) {
        return size;
    }
    const auto lead = static_cast<unsigned char>(text[size - 1 - trailing]);
    if (lead < 0xC0) {
        return size;
    }
    const std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // For 'a', E2, 82 the lead E2 needs 3 bytes and has 2, so the result is 3 - 1 - 1 = 1, just
    // the 'a'.
    return trailing + 1 >= needed ? size : size - 1 - trailing;
#endif
}
