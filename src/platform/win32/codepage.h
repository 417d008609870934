// WideCharToMultiByte and MultiByteToWideChar: between UTF-16 and the narrow code page,
// which is UTF-8 on POSIX.
#pragma once

#include "platform/win32/types.h"

#if !defined(_WIN32)
constexpr UINT CP_ACP = 0;  // the system's narrow code page: UTF-8 here
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD ERROR_INVALID_FLAGS = 1004;

// The one flag each direction takes: refuse ill-formed input instead of replacing it.
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;  // WideCharToMultiByte
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;  // MultiByteToWideChar

// Both convert `count` units of input, or the input up to and including its NUL when
// `count` is -1 (no NUL is added otherwise). With a size of 0 they only return the size the
// output needs and the output may be null. They return the number of units written, or 0
// with the reason in the last error: ERROR_INSUFFICIENT_BUFFER when the output is too small
// (nothing is written then), ERROR_INVALID_FLAGS for any flag but the direction's own,
// ERROR_INVALID_PARAMETER for other bad arguments or a code page other than CP_ACP and
// CP_UTF8. Success leaves the last error as it was.
// Ill-formed input is an unpaired surrogate in UTF-16; in UTF-8 a stray or missing
// continuation byte, an overlong form, an encoded surrogate, a value past U+10FFFF, or a
// sequence that the count cuts short. Without a flag it never fails a conversion, as on
// Windows: each unpaired surrogate, and each maximal ill-formed subpart of UTF-8 (a lead
// byte with the continuation bytes that fit it, or a byte that cannot start a sequence),
// becomes U+FFFD, and the sizes count the replacements. With WC_ERR_INVALID_CHARS or
// MB_ERR_INVALID_CHARS it is refused with ERROR_NO_UNICODE_TRANSLATION.

// `defaultChar` and `usedDefaultChar` must be null: UTF-8 has no unmappable characters.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount, LPSTR narrow,
                        int narrowSize, LPCSTR defaultChar, BOOL* usedDefaultChar);

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowCount, WCHAR* wide,
                        int wideSize);
#endif
