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
 *    a time; different stores may be used on different threads, but ZTD_Open and ZTD_Close
 *    are never called at the same time on different threads.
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
/* A wide literal of OLECHARs, as Windows' own headers define it. */
#ifndef OLESTR
#define OLESTR(text) u##text
#endif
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

/* ---- Record functions. They answer from the store's in-memory list; the changing ones also
 * write the change through to the table before they return. Templates are byte strings
 * with a size, at most 1024 bytes; size 0 means no template. Limits on inputs: at most 50
 * bytes of user ID, 100 of memo, 1024 per template; a longer value is refused with
 * ZTD_STATUS_INVALID_PARAMETERS before anything changes. ---- */

/*
 * Adds a record. `memo`, `template1` and `template2` may be null (empty memo, no template).
 * Returns ZTD_STATUS_SAME_FINGER_EXISTS, adding nothing, when a record with the same user ID
 * (exact, case-sensitive) and finger index exists.
 */
ZTD_API int32_t ZTD_CALL ZTD_AddData(ZTD_HANDLE handle, const char* userID, int32_t fingerIndex,
                                     const unsigned char* template1, uint32_t template1Size,
                                     const unsigned char* template2, uint32_t template2Size,
                                     const char* memo);

/*
 * Replaces the templates and memo of the record with this user ID and finger index (or
 * serial). A null template or a size of 0 keeps the stored template; a null memo keeps the
 * memo, an empty one empties it. Returns ZTD_STATUS_ERROR when no record matches, or when
 * the record's row is no longer in the table (the record then keeps its previous values).
 */
ZTD_API int32_t ZTD_CALL ZTD_UpdateDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                                  int32_t fingerIndex,
                                                  const unsigned char* template1,
                                                  uint32_t template1Size,
                                                  const unsigned char* template2,
                                                  uint32_t template2Size, const char* memo);
ZTD_API int32_t ZTD_CALL ZTD_UpdateDataBySerial(ZTD_HANDLE handle, int32_t serial,
                                                const unsigned char* template1,
                                                uint32_t template1Size,
                                                const unsigned char* template2,
                                                uint32_t template2Size, const char* memo);

/* Removes every record of the user, whatever the finger. ZTD_STATUS_ERROR when none. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserID(ZTD_HANDLE handle, const char* userID);
/* Removes the record of the user's finger. ZTD_STATUS_ERROR when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                                  int32_t fingerIndex);
/* Removes the record with this serial. ZTD_STATUS_ERROR when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataBySerial(ZTD_HANDLE handle, int32_t serial);
/* Removes every record; an empty store is no failure. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveAllData(ZTD_HANDLE handle);

/* Stores the number of records in *dataNumber. */
ZTD_API int32_t ZTD_CALL ZTD_GetDataNumber(ZTD_HANDLE handle, int32_t* dataNumber);

/*
 * Reads the record at position `index` (0 to the record count - 1; others give
 * ZTD_STATUS_INVALID_PARAMETERS, writing nothing). Every output may be null and is then not
 * written. A template is written only when both its buffer and its size pointer are given;
 * for a record without that template the size becomes 0 and the buffer is left alone. The
 * memo buffer receives an empty text for an empty memo.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetDataByIndex(ZTD_HANDLE handle, int32_t index, int32_t* serial,
                                            char* userID, int32_t* fingerIndex,
                                            unsigned char* template1, uint32_t* template1Size,
                                            unsigned char* template2, uint32_t* template2Size,
                                            char* memo);
/* Reads the record of the user's finger as ZTD_GetDataByIndex does; ZTD_STATUS_ERROR, writing
 * nothing, when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_GetDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                               int32_t fingerIndex, unsigned char* template1,
                                               uint32_t* template1Size, unsigned char* template2,
                                               uint32_t* template2Size, char* memo);
/* Reads the record with this serial as ZTD_GetDataByIndex does; ZTD_STATUS_ERROR, writing
 * nothing, when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_GetDataBySerial(ZTD_HANDLE handle, int32_t serial, char* userID,
                                             int32_t* fingerIndex, unsigned char* template1,
                                             uint32_t* template1Size, unsigned char* template2,
                                             uint32_t* template2Size, char* memo);

/* Stores in *templateNumber how many templates the store holds (0, 1 or 2 per record). */
ZTD_API int32_t ZTD_CALL ZTD_GetTemplateNumber(ZTD_HANDLE handle, int32_t* templateNumber);
/*
 * Copies every stored template, in list order and template 1 before template 2, into the
 * buffers (1024 bytes each) that the elements of `templateList` point to, with its size and
 * its record's serial in the same element of the other two arrays. The arrays need as many
 * elements as ZTD_GetTemplateNumber reports; later elements are not touched.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetTemplateListWithSerial(ZTD_HANDLE handle,
                                                       unsigned char** templateList,
                                                       uint32_t* templateSizeList,
                                                       int32_t* serialList);

/* ---- BSTR twins. Each converts its BSTR inputs (null stays null; a BSTR is read up to its
 * first NUL) and calls its narrow twin with the other arguments unchanged, returning its
 * status. A BSTR output always receives a new BSTR, also when the twin fails (then an empty
 * one); the caller frees it with SysFreeString, and the variable's old value is not freed.
 * A BSTR input longer than the narrow limits is refused by the twin's own check; the
 * connection string, user ID and password of ZTD_Open_B may have any length. ---- */

ZTD_API int32_t ZTD_CALL ZTD_Open_B(BSTR connectionString, BSTR userID, BSTR password,
                                    ZTD_HANDLE* handle);
ZTD_API int32_t ZTD_CALL ZTD_AddData_B(ZTD_HANDLE handle, BSTR userID, int32_t fingerIndex,
                                       const unsigned char* template1, uint32_t template1Size,
                                       const unsigned char* template2, uint32_t template2Size,
                                       BSTR memo);
ZTD_API int32_t ZTD_CALL ZTD_UpdateDataByUserInfo_B(ZTD_HANDLE handle, BSTR userID,
                                                    int32_t fingerIndex,
                                                    const unsigned char* template1,
                                                    uint32_t template1Size,
                                                    const unsigned char* template2,
                                                    uint32_t template2Size, BSTR memo);
ZTD_API int32_t ZTD_CALL ZTD_UpdateDataBySerial_B(ZTD_HANDLE handle, int32_t serial,
                                                  const unsigned char* template1,
                                                  uint32_t template1Size,
                                                  const unsigned char* template2,
                                                  uint32_t template2Size, BSTR memo);
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserID_B(ZTD_HANDLE handle, BSTR userID);
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserInfo_B(ZTD_HANDLE handle, BSTR userID,
                                                    int32_t fingerIndex);
ZTD_API int32_t ZTD_CALL ZTD_GetDataByIndex_B(ZTD_HANDLE handle, int32_t index, int32_t* serial,
                                              BSTR* userID, int32_t* fingerIndex,
                                              unsigned char* template1, uint32_t* template1Size,
                                              unsigned char* template2, uint32_t* template2Size,
                                              BSTR* memo);
ZTD_API int32_t ZTD_CALL ZTD_GetDataByUserInfo_B(ZTD_HANDLE handle, BSTR userID,
                                                 int32_t fingerIndex, unsigned char* template1,
                                                 uint32_t* template1Size,
                                                 unsigned char* template2,
                                                 uint32_t* template2Size, BSTR* memo);
ZTD_API int32_t ZTD_CALL ZTD_GetDataBySerial_B(ZTD_HANDLE handle, int32_t serial, BSTR* userID,
                                               int32_t* fingerIndex, unsigned char* template1,
                                               uint32_t* template1Size, unsigned char* template2,
                                               uint32_t* template2Size, BSTR* memo);
ZTD_API int32_t ZTD_CALL ZTD_GetErrorString_B(int32_t status, BSTR* errorString);

/* ---- Reports. ---- */

/* Receives the text of every report, on the thread that made the failing call. */
typedef void(ZTD_CALL* ZTD_MessageHandler)(void* context, const char* text);

/*
 * Sends every later report to `handler` with `context` instead of the default (standard
 * error on Linux, a message box on Windows); null restores the default. Safe to call from
 * any thread. The call that failed still ends with the exception described above.
 */
ZTD_API void ZTD_CALL ZTD_SetMessageHandler(ZTD_MessageHandler handler, void* context);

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
