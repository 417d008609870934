// Conversions between the library's narrow texts and wide (UTF-16) texts.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/hresult.h"
#include "ztdatabase_platform.h"

// A wide text of the platform's OLECHAR (char16_t here, wchar_t on Windows).
using OleString = std::basic_string<OLECHAR>;

// The narrow text of a NUL-terminated wide text; what the code page cannot hold is
// replaced, as the system's conversions do. Throws _com_error: E_OUTOFMEMORY when no memory
// can be had, 0x80070000 with the low 16 bits of the last error when the conversion fails
// all the same (a text too long to count).
std::string NarrowFromWide(const OLECHAR* text);

// The wide text of a NUL-terminated narrow text; throws as NarrowFromWide does.
OleString WideFromNarrow(const char* text);

// The HRESULT that a failed code-page conversion raises.
HRESULT ConversionFailure();

// The length of the longest start of the narrow `text` of `size` bytes that ends between two
// characters: a text cut short at `size` loses the character that the cut split in two
// (a lead byte of two in an ANSI code page, a UTF-8 sequence missing its last bytes).
std::size_t WholeCharactersLength(const char* text, std::size_t size);
