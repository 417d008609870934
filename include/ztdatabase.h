/*
 * ZTDatabase: a store of fingerprint records for time attendance, access control
 * and enrollment applications.
 *
 * Conventions of this interface:
 *  - Every function returns a signed 32-bit status: ZTD_STATUS_OK (0) on success,
 *    a negative ZTD_STATUS_* code on failure. ZTD_GetErrorString turns it into text.
 *  - Results come back only through pointers and buffers that the caller supplies.
 *    Output buffers carry no size: the caller supplies at least 51 bytes for a user ID,
 *    101 for a memo, 1024 for a template and 26 for a status message.
 *  - Texts are narrow, NUL-terminated, in the system's code page (UTF-8 on Linux).
 *  - BSTRs are length-prefixed UTF-16 strings. A BSTR that the library hands out belongs
 *    to the caller, who frees it with SysFreeString. On Linux the library exports
 *    SysAllocString, SysAllocStringLen, SysFreeString and SysStringLen for that purpose;
 *    on Windows they are the system's own (oleaut32).
 *  - A failure inside the database layer is reported to the user (standard error on
 *    Linux, a message box on Windows) and then ends the call with an exception instead
 *    of a status. The exception is not a std::exception and its type is not part of this
 *    interface: a C++ caller catches it with `catch (...)`. A C caller cannot catch it, and
 *    an exception that reaches a C frame ends the program.
 *  - The library starts no threads and takes no locks: calls on one store are made one at
 *    a time; different stores may be used on different threads.
 */
#ifndef ZTDATABASE_H
#define ZTDATABASE_H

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
#ifdef __cplusplus
typedef char16_t OLECHAR;
#else
#include <uchar.h>
typedef char16_t OLECHAR;
#endif
typedef OLECHAR* BSTR;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define ZTD_STATUS_OK 0
#define ZTD_STATUS_ERROR (-1)
#define ZTD_STATUS_NOT_SUPPORTED (-111)
#define ZTD_STATUS_INVALID_PARAMETERS (-112)
#define ZTD_STATUS_SAME_FINGER_EXISTS (-501)

/* Opaque handle of one open store. */
typedef struct ZTD_Store* ZTD_HANDLE;

/*
 * Writes the message text of `status` with its NUL to the start of `errorString` (at least
 * 26 bytes); the bytes after the NUL are left as they were. Returns ZTD_STATUS_OK for a
 * status code of this library, ZTD_STATUS_ERROR (text "Undefined status") for any other
 * value, and ZTD_STATUS_INVALID_PARAMETERS, writing nothing, when `errorString` is null.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetErrorString(int32_t status, char* errorString);

/*
 * Opens the store that `connectionString` names and loads its table. `userID` and
 * `password` may be null (absent); when given they take precedence over the string's own.
 * Connection strings are Key=Value pairs separated by ';' (quote a value with " or ' to
 * hold ';'); "Provider=SQLite;Data Source=<existing file>" opens an SQLite file.
 * Returns ZTD_STATUS_OK with the new handle in *handle; ZTD_STATUS_ERROR when the database
 * could not be opened, after reporting why, with *handle set all the same to a closed,
 * empty store that the caller releases with ZTD_Close; ZTD_STATUS_INVALID_PARAMETERS,
 * creating nothing and leaving *handle alone, when `connectionString` or `handle` is null.
 */
ZTD_API int32_t ZTD_CALL ZTD_Open(const char* connectionString, const char* userID,
                                  const char* password, ZTD_HANDLE* handle);

/*
 * Closes the store behind `handle` and frees it; the handle is not used again.
 * Returns ZTD_STATUS_OK, or ZTD_STATUS_INVALID_PARAMETERS for a null handle.
 */
ZTD_API int32_t ZTD_CALL ZTD_Close(ZTD_HANDLE handle);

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

#endif /* ZTDATABASE_H */
