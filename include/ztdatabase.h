/*
 * ZTDatabase: a store of fingerprint records for time attendance, access control
 * and enrollment applications.
 *
 * Conventions of this interface:
 *  - Every function returns a signed 32-bit status: ZTD_STATUS_OK (0) on success,
 *    a negative ZTD_STATUS_* code on failure. ZTD_GetErrorString turns it into text.
 *  - Results come back only through pointers and buffers that the caller supplies.
 *    Output buffers carry no size: the caller supplies at least ZTD_USER_ID_BUFFER_SIZE
 *    (51) bytes for a user ID, ZTD_MEMO_BUFFER_SIZE (101) for a memo,
 *    ZTD_TEMPLATE_BUFFER_SIZE (1024) for a template and ZTD_STATUS_MESSAGE_BUFFER_SIZE (26)
 *    for a status message.
 *  - ZTD_VERSION_NUMBER is the version of this header; ZTD_GetVersion returns the library's,
 *    so that a caller can tell whether the library it loaded matches.
 *  - Texts are narrow, NUL-terminated, in the system's code page (UTF-8 on Linux).
 *  - BSTRs are length-prefixed UTF-16 strings. A BSTR that the library hands out belongs
 *    to the caller, who frees it with SysFreeString. On Linux the library exports
 *    SysAllocString, SysAllocStringLen, SysFreeString and SysStringLen for that purpose;
 *    on Windows they are the system's own (oleaut32).
 *  - A failure inside the database layer (the engine refused a write, a lock outlasted the
 *    busy timeout, the server went away) is reported first: to the handler that
 *    ZTD_SetMessageHandler installed, or else to standard error on Linux and a message box
 *    on Windows. How the call then ends depends on the process-wide failure mode
 *    (ZTD_SetFailureMode):
 *      ZTD_FAILURE_EXCEPTION (the default): the call ends with an exception instead of a
 *        status. The exception is not a std::exception and its type is not part of this
 *        interface: a C++ caller catches it with `catch (...)`. A C caller cannot catch it,
 *        and an exception that reaches a C frame ends the program; on Windows so does one
 *        that reaches code built with another compiler than the DLL's.
 *      ZTD_FAILURE_STATUS: the call returns ZTD_STATUS_DATABASE_FAILURE and no exception of
 *        any kind leaves the library. Choose it in C, Python (ctypes), VB6, Delphi and .NET
 *        hosts; C++ built with the DLL's own compiler and runtime may use either mode.
 *    Either way the store and its table stand as they did before the failed change (an add
 *    that failed leaves no record, an update that failed leaves the old values; only
 *    ZTD_RemoveDataByUserID, which removes a record at a time, keeps those it removed), and
 *    ZTD_GetLastFailure tells what went wrong in the engine's words, for logging.
 *  - The library starts no threads, and what it locks inside (a connection, its table of
 *    live handles) it holds only within a call. Calls on one store are made one at a time;
 *    different stores may be used on different threads, but ZTD_Open and ZTD_Close are
 *    never called at the same time on different threads.
 */
#ifndef ZTDATABASE_H
#define ZTDATABASE_H

#include "ztdatabase_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface. The build reads it from here (CMakeLists.txt). */
#define ZTD_VERSION_MAJOR 0
#define ZTD_VERSION_MINOR 1
#define ZTD_VERSION_PATCH 0
#define ZTD_VERSION_STRING "0.1.0"
#define ZTD_VERSION_NUMBER \
    (ZTD_VERSION_MAJOR * 1000000 + ZTD_VERSION_MINOR * 1000 + ZTD_VERSION_PATCH)

/* The sizes of the output buffers that the caller supplies, with their NUL. */
#define ZTD_USER_ID_BUFFER_SIZE 51
#define ZTD_MEMO_BUFFER_SIZE 101
#define ZTD_TEMPLATE_BUFFER_SIZE 1024
#define ZTD_STATUS_MESSAGE_BUFFER_SIZE 26

/* Status codes. */
#define ZTD_STATUS_OK 0
#define ZTD_STATUS_ERROR (-1)
/* A change (add, update, remove) to a store opened with "Mode=Read": refused before anything
 * is touched, with no report and in either failure mode. */
#define ZTD_STATUS_NOT_SUPPORTED (-111)
#define ZTD_STATUS_INVALID_PARAMETERS (-112)
#define ZTD_STATUS_SAME_FINGER_EXISTS (-501)
/* Only in ZTD_FAILURE_STATUS mode: the database layer failed and the call was ended; its
 * report has been made and ZTD_GetLastFailure tells why. */
#define ZTD_STATUS_DATABASE_FAILURE (-601)

/* Failure modes for ZTD_SetFailureMode. */
#define ZTD_FAILURE_EXCEPTION 0
#define ZTD_FAILURE_STATUS 1

/* Opaque handle of one open store. */
typedef struct ZTD_Store* ZTD_HANDLE;

/*
 * The ZTD_VERSION_NUMBER of the library as it was built (major * 1000000 + minor * 1000 +
 * patch). A caller compares it with the header's own ZTD_VERSION_NUMBER.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetVersion(void);

/*
 * Writes the message text of `status` with its NUL to the start of `errorString` (at least
 * ZTD_STATUS_MESSAGE_BUFFER_SIZE bytes); the bytes after the NUL are left as they were. Returns
 * ZTD_STATUS_OK for a status code of this library, ZTD_STATUS_ERROR (text "Undefined status") for
 * any other value, and ZTD_STATUS_INVALID_PARAMETERS, writing nothing, when `errorString` is null.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetErrorString(int32_t status, char* errorString);

/*
 * Opens the store that `connectionString` names and loads its table. `userID` and
 * `password` may be null (absent); when given they take precedence over the string's own.
 * Connection strings are Key=Value pairs separated by ';' (quote a value with " or ' to
 * hold ';'); "Provider=SQLite;Data Source=<existing file>" opens an SQLite file.
 * "Mode=Read" (any case; "Mode=ReadWrite" is the default, other values are refused) opens a
 * store that only reads, for reporting stations: the open loads, every lookup and
 * ZTD_Refresh work, and every change returns ZTD_STATUS_NOT_SUPPORTED. SQLite opens the file
 * with its read-only flag and writes nothing, so a read-only file or folder will do; nothing
 * is made or changed in the file or beside it ("Journal Mode" is refused with Mode=Read, as
 * it would change the file). A WAL file that another station has open is read through its
 * -wal and -shm; one that none has open is read as it stands, and the first ZTD_Refresh after
 * a station opened it to write reads it again through that station's files. On PostgreSQL
 * every transaction of the session is read-only, so the server refuses any write too.
 * Returns ZTD_STATUS_OK with the new handle in *handle; ZTD_STATUS_ERROR when the database
 * could not be opened, after reporting why, with *handle set all the same to a closed,
 * empty store that the caller releases with ZTD_Close; ZTD_STATUS_INVALID_PARAMETERS,
 * creating nothing and leaving *handle alone, when `connectionString` or `handle` is null.
 * A row of the table that the store cannot take (a NULL, or a value of the wrong kind, in
 * the serial, user ID, finger index or first template; a user ID over 50 bytes, a first
 * template over 1024) stops the load with the report "Database Open Error: Data Reading
 * Error". The call then ends as the failure mode says: with the exception
 * (ZTD_FAILURE_EXCEPTION, no status) or ZTD_STATUS_DATABASE_FAILURE (ZTD_FAILURE_STATUS).
 * Either way *handle holds the store, to be released with ZTD_Close, and
 * ZTD_GetLastFailure names the row's serial (or its place when the serial is what cannot be
 * read) and the column. A NULL second template or memo loads as none; a memo over 100 bytes
 * loads cut to at most 100, between characters.
 */
ZTD_API int32_t ZTD_CALL ZTD_Open(const char* connectionString, const char* userID,
                                  const char* password, ZTD_HANDLE* handle);

/*
 * Closes the store behind `handle` and frees it. Returns ZTD_STATUS_OK, or
 * ZTD_STATUS_INVALID_PARAMETERS for a null handle. A close that fails in the database layer
 * frees nothing and keeps the handle valid (in status mode it returns
 * ZTD_STATUS_DATABASE_FAILURE).
 * Every function that takes a handle looks it up among the handles that ZTD_Open handed out
 * and ZTD_Close has not yet closed, and refuses any other value (a handle closed already,
 * one never handed out) with ZTD_STATUS_INVALID_PARAMETERS, changing nothing: closing twice
 * is harmless. A handle is never handed out twice in one process.
 */
ZTD_API int32_t ZTD_CALL ZTD_Close(ZTD_HANDLE handle);

/* ---- Record functions. They answer from the store's in-memory list; the changing ones also
 * write the change through to the table before they return. Templates are byte strings
 * with a size, at most ZTD_TEMPLATE_BUFFER_SIZE (1024) bytes; size 0 means no template. Limits
 * on inputs: at most ZTD_USER_ID_BUFFER_SIZE - 1 (50) bytes of user ID, ZTD_MEMO_BUFFER_SIZE - 1
 * (100) of memo, ZTD_TEMPLATE_BUFFER_SIZE per template; a longer value is refused with
 * ZTD_STATUS_INVALID_PARAMETERS before anything changes. ---- */

/*
 * Adds a record. `memo`, `template1` and `template2` may be null (empty memo, no template).
 * Returns ZTD_STATUS_SAME_FINGER_EXISTS, adding nothing, when a record with the same user ID
 * (exact, case-sensitive) and finger index exists. That includes a record another station
 * added after this store's open or last ZTD_Refresh: the table refuses the row, the call
 * refreshes the store (see ZTD_Refresh; positions may move) and returns the status without a
 * report.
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

/* Removes every record of the user, whatever the finger. ZTD_STATUS_ERROR when none. The
 * records go one at a time, each for good: a failure part-way keeps those not yet removed,
 * in the list and in the table alike. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserID(ZTD_HANDLE handle, const char* userID);
/* Removes the record of the user's finger. ZTD_STATUS_ERROR when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataByUserInfo(ZTD_HANDLE handle, const char* userID,
                                                  int32_t fingerIndex);
/* Removes the record with this serial. ZTD_STATUS_ERROR when there is none. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveDataBySerial(ZTD_HANDLE handle, int32_t serial);
/* Removes every record; an empty store is no failure. */
ZTD_API int32_t ZTD_CALL ZTD_RemoveAllData(ZTD_HANDLE handle);

/*
 * Brings the store's records in line with the table, for stations that share it: afterwards
 * the store holds the records that a store opened now would load. Rows that others added come
 * after the records already held, in serial order; rows they changed carry the new values;
 * rows they removed are gone; the records that stay keep their order. Positions that the
 * caller held (ZTD_GetDataByIndex) may therefore move. *changes, when changes is not null,
 * receives the number of records added, changed or removed. When the table cannot have
 * changed since the open or the last refresh, no row is read. On a PostgreSQL table that
 * ztdb init made (with the log of its changes), only the rows changed since are read;
 * otherwise the table is read again and only what differs changes. The test is careful
 * rather than exact: a change made through this handle counts, and on a PostgreSQL table
 * without the log so does any transaction that commits on the server. A store whose
 * open failed holds no table and has nothing to refresh (0 changes; in ZTD_FAILURE_STATUS
 * mode such a store refuses it with ZTD_STATUS_DATABASE_FAILURE, as it refuses a change). A
 * failure of the database is handled as for any other call and leaves the records as they
 * were.
 *
 * A lost connection to a server (it restarted, or ended the session) fails the call that
 * meets it. The next change or refresh connects again, once, as ZTD_Open did and within its
 * Connect Timeout, refreshes the store as above (the write whose call failed is then seen as
 * it actually ended) and goes on; when it cannot connect, it fails as any call does.
 */
ZTD_API int32_t ZTD_CALL ZTD_Refresh(ZTD_HANDLE handle, int32_t* changes);

/*
 * Transactions. Outside one, every change is committed on its own before its call returns.
 * Between ZTD_BeginTransaction and ZTD_CommitTransaction the changes (adds, updates,
 * removals, ZTD_RemoveAllData) reach the table as one transaction of the database: other
 * stations see none of them until the commit, and all of them after it. The store's list
 * shows them at once, and reads answer from it as always. Until the end, an SQLite file takes
 * no other connection's writes (those wait, up to their busy timeout); keep a transaction
 * short.
 *  - ZTD_BeginTransaction returns ZTD_STATUS_NOT_SUPPORTED, changing nothing, while one is
 *    open already: they do not nest. ZTD_CommitTransaction and ZTD_RollbackTransaction return
 *    ZTD_STATUS_ERROR when none is open.
 *  - ZTD_RollbackTransaction takes every change since the begin back: the table's rows and
 *    the store's records, their values, order, positions and serials are as they stood at the
 *    begin. A commit that fails (reported, then ending as the failure mode says) does the same
 *    and ends the transaction too.
 *  - A change that fails inside the transaction ends its call as outside one and leaves no
 *    trace, in the list or the table; the transaction stays open with the changes before it,
 *    to be committed or rolled back. Should the database itself have ended the transaction
 *    (an SQLite disk full or I/O error, a trigger's RAISE(ROLLBACK), a lost connection to the
 *    server), every later change fails with a report ("the transaction was rolled back"), and
 *    so does the commit, which then puts the list back as it stood at the begin.
 *  - A lost connection to a server is not renewed inside a transaction, since the changes
 *    went with it: the changes fail and the commit fails with its report, the list back as at
 *    the begin; the next change after it connects again, as described at ZTD_Refresh.
 *  - ZTD_Refresh returns ZTD_STATUS_NOT_SUPPORTED inside a transaction, changing nothing.
 *    Inside one, an add whose user ID and finger index another station enrolled since the
 *    last refresh fails with a report instead of returning ZTD_STATUS_SAME_FINGER_EXISTS.
 *  - ZTD_Close with a transaction open rolls it back first.
 * Many changes in one transaction are also much faster than the same changes one by one,
 * which each wait for their own commit.
 */
ZTD_API int32_t ZTD_CALL ZTD_BeginTransaction(ZTD_HANDLE handle);
ZTD_API int32_t ZTD_CALL ZTD_CommitTransaction(ZTD_HANDLE handle);
ZTD_API int32_t ZTD_CALL ZTD_RollbackTransaction(ZTD_HANDLE handle);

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
 * buffers (ZTD_TEMPLATE_BUFFER_SIZE bytes each) that the elements of `templateList` point to, with
 * its size and its record's serial in the same element of the other two arrays. The arrays need as
 * many elements as ZTD_GetTemplateNumber reports; later elements are not touched.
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
 * connection string, user ID and password of ZTD_Open_B may have any length. Conversions
 * never fail on content, as Windows' own do: a character that the narrow code page cannot
 * hold, and an unpaired surrogate, become '?' (or a look-alike) in a Windows code page and
 * U+FFFD in UTF-8; narrow bytes that are not valid in the code page become U+FFFD in the
 * BSTRs handed out. ---- */

ZTD_API int32_t ZTD_CALL ZTD_Open_B(BSTR connectionString, BSTR userID, BSTR password,
                                    ZTD_HANDLE* handle);
ZTD_API int32_t ZTD_CALL ZTD_AddData_B(ZTD_HANDLE handle, BSTR userID, int32_t fingerIndex,
                                       const unsigned char* template1, uint32_t template1Size,
                                       const unsigned char* template2, uint32_t template2Size,
                                       BSTR memo);
ZTD_API int32_t ZTD_CALL ZTD_UpdateDataByUserInfo_B(
    ZTD_HANDLE handle, BSTR userID, int32_t fingerIndex, const unsigned char* template1,
    uint32_t template1Size, const unsigned char* template2, uint32_t template2Size, BSTR memo);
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
                                                 uint32_t* template1Size, unsigned char* template2,
                                                 uint32_t* template2Size, BSTR* memo);
ZTD_API int32_t ZTD_CALL ZTD_GetDataBySerial_B(ZTD_HANDLE handle, int32_t serial, BSTR* userID,
                                               int32_t* fingerIndex, unsigned char* template1,
                                               uint32_t* template1Size, unsigned char* template2,
                                               uint32_t* template2Size, BSTR* memo);
ZTD_API int32_t ZTD_CALL ZTD_GetErrorString_B(int32_t status, BSTR* errorString);

/* ---- Failures and reports. ---- */

/*
 * Sets how a failure inside the database layer ends a call, for every store of the
 * process and every thread, from the next call on: ZTD_FAILURE_EXCEPTION (the default) or
 * ZTD_FAILURE_STATUS (see the conventions at the top). Set it once, before the first
 * ZTD_Open. Returns ZTD_STATUS_OK, or ZTD_STATUS_INVALID_PARAMETERS, changing nothing, for
 * any other value.
 *
 * In ZTD_FAILURE_STATUS mode:
 *  - every function that a failure of the database layer (or memory that cannot be had)
 *    would end with an exception returns ZTD_STATUS_DATABASE_FAILURE instead, after the
 *    same report. ZTD_Open still returns ZTD_STATUS_ERROR when the database cannot be
 *    opened, and ZTD_STATUS_DATABASE_FAILURE where the open would end with the exception
 *    (a row of the table that cannot be read, a close during its report that fails); in
 *    both cases *handle holds a store to release with ZTD_Close;
 *  - a ZTD_Close that fails returns ZTD_STATUS_DATABASE_FAILURE and keeps the handle valid:
 *    the store is not freed, and ZTD_Close may be called on it again;
 *  - a change (add, update, remove) to a store whose ZTD_Open failed returns
 *    ZTD_STATUS_DATABASE_FAILURE and changes nothing, rather than changing a list that no
 *    table keeps; reading it still answers from its empty list.
 */
ZTD_API int32_t ZTD_CALL ZTD_SetFailureMode(int32_t mode);

/*
 * The last failure of a call on `handle`, in either mode: in *code the HRESULT of the
 * failure (0 when there is none), and in `text` one line saying what went wrong in the
 * engine's own words ("database is locked", "no such table: Fingerprints", the message of a
 * trigger that raised), or an empty text when there is none. A failed ZTD_Open leaves its
 * reason here too. The next call on the handle that returns ZTD_STATUS_OK clears it.
 * `text` receives at most `textSize` bytes with its NUL: a longer text is cut (between
 * characters), and nothing is written past `textSize`; with a `textSize` of 0 or a null
 * `text` no text is written. `code` may be null. The text never holds a password.
 * Returns ZTD_STATUS_OK, or ZTD_STATUS_INVALID_PARAMETERS for a null handle or a negative
 * `textSize`.
 */
ZTD_API int32_t ZTD_CALL ZTD_GetLastFailure(ZTD_HANDLE handle, int32_t* code, char* text,
                                            int32_t textSize);
/* The same with the text as a new BSTR in *text (empty when there is no failure), which the
 * caller frees with SysFreeString; `text` may be null. */
ZTD_API int32_t ZTD_CALL ZTD_GetLastFailure_B(ZTD_HANDLE handle, int32_t* code, BSTR* text);

/* Receives the text of every report, on the thread that made the failing call. */
typedef void(ZTD_CALL* ZTD_MessageHandler)(void* context, const char* text);

/*
 * Sends every later report to `handler` with `context` instead of the default (standard
 * error on Linux, a message box on Windows); null restores the default. Safe to call from
 * any thread. The call that failed still ends as the failure mode says. An unattended
 * station installs one, so that no message box waits for a click.
 */
ZTD_API void ZTD_CALL ZTD_SetMessageHandler(ZTD_MessageHandler handler, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZTDATABASE_H */
