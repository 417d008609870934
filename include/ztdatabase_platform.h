/*
 * ZTDatabase: what its interface is written in. The calling convention and the export
 * marks, and the BSTR type of the twins; on Linux also the four BSTR functions that
 * Windows provides in oleaut32. Included by ztdatabase.h; not meant to be included alone.
 */
#ifndef ZTDATABASE_PLATFORM_H
#define ZTDATABASE_PLATFORM_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define ZTD_CALL __stdcall
#else
#define ZTD_CALL
#endif

#if defined(_WIN32)
/* The Windows DLL exports its functions through a module-definition file. */
#if defined(ZTD_BUILDING)
#define ZTD_API
#else
#define ZTD_API __declspec(dllimport)
#endif
#elif defined(ZTD_BUILDING)
#define ZTD_API __attribute__((visibility("default")))
#else
#define ZTD_API
#endif

#if defined(_WIN32)
#include <wtypes.h>
#else
#ifndef __cplusplus
#include <uchar.h> /* char16_t, which C++ has built in */
#endif
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
/* A wide literal of OLECHARs, as Windows' own headers define it. */
#ifndef OLESTR
#define OLESTR(text) u##text
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
/*
 * BSTR allocation, with the Windows layout: a 32-bit byte length just before the
 * characters, which end in a NUL. All four accept a null BSTR.
 */
/* A new BSTR holding `text` up to its NUL; null for a null text or when out of memory. */
ZTD_API BSTR SysAllocString(const OLECHAR* text);
/* A new BSTR of `length` characters copied from `text` (zeroed when `text` is null). */
ZTD_API BSTR SysAllocStringLen(const OLECHAR* text, unsigned int length);
/* Frees a BSTR from any of these functions or from the library. */
ZTD_API void SysFreeString(BSTR text);
/* The number of characters of a BSTR, from its length prefix; 0 for null. */
ZTD_API unsigned int SysStringLen(BSTR text);
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZTDATABASE_PLATFORM_H */
