// Basic Win32 types that the rest of the library is written against.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include "platform/win32/windows_headers.h"
#else

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using CHAR = char;
using WCHAR = char16_t;  // a UTF-16 unit, the same type as OLECHAR
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using HLOCAL = void*;
using LANGID = WORD;
using LCID = DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The calling convention of COM methods: only 32-bit Windows has a different one.
#define STDMETHODCALLTYPE
#endif
