/* A Windows caller that binds to ZTDatabase.dll at run time, as applications written against
 * the original DLL do: LoadLibraryA, then GetProcAddress by name and by ordinal. It checks the
 * export table from the inside, then does a round of record work, narrow and BSTR, on an
 * SQLite file that it creates itself (the library never creates one), closes, reopens and
 * checks what persisted, in the store and in the file.
 * Usage: load_library_program <database file to create> */
#include <windows.h>
#include <oleauto.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../support/c_program.h"
#include "ztdatabase.h"

/* The exports' types, written out as a caller without the import library would. */
typedef int32_t(ZTD_CALL* OpenFn)(const char*, const char*, const char*, ZTD_HANDLE*);
/* ZTD_CALL sits inside each pointer type, so the calling convention is part of the type and
   CheckTypesAgainstHeader compares it along with the parameters. */
typedef int32_t(ZTD_CALL* CloseFn)(ZTD_HANDLE);
typedef int32_t(ZTD_CALL* AddDataFn)(ZTD_HANDLE, const char*, int32_t, const unsigned char*,
                                     uint32_t, const unsigned char*, uint32_t, const char*);
typedef int32_t(ZTD_CALL* UpdateDataByUserInfoFn)(ZTD_HANDLE, const char*, int32_t,
                                                  const unsigned char*, uint32_t,
                                                  const unsigned char*, uint32_t, const char*);
typedef int32_t(ZTD_CALL* UpdateDataBySerialFn)(ZTD_HANDLE, int32_t, const unsigned char*, uint32_t,
                                                const unsigned char*, uint32_t, const char*);
typedef int32_t(ZTD_CALL* RemoveDataByUserIDFn)(ZTD_HANDLE, const char*);
typedef int32_t(ZTD_CALL* RemoveDataByUserInfoFn)(ZTD_HANDLE, const char*, int32_t);
typedef int32_t(ZTD_CALL* RemoveDataBySerialFn)(ZTD_HANDLE, int32_t);
typedef int32_t(ZTD_CALL* RemoveAllDataFn)(ZTD_HANDLE);
typedef int32_t(ZTD_CALL* GetDataNumberFn)(ZTD_HANDLE, int32_t*);
typedef int32_t(ZTD_CALL* GetDataByIndexFn)(ZTD_HANDLE, int32_t, int32_t*, char*, int32_t*,
                                            unsigned char*, uint32_t*, unsigned char*, uint32_t*,
                                            char*);
typedef int32_t(ZTD_CALL* GetDataByUserInfoFn)(ZTD_HANDLE, const char*, int32_t, unsigned char*,
                                               uint32_t*, unsigned char*, uint32_t*, char*);
typedef int32_t(ZTD_CALL* GetDataBySerialFn)(ZTD_HANDLE, int32_t, char*, int32_t*, unsigned char*,
                                             uint32_t*, unsigned char*, uint32_t*, char*);
typedef int32_t(ZTD_CALL* GetTemplateNumberFn)(ZTD_HANDLE, int32_t*);
typedef int32_t(ZTD_CALL* GetTemplateListWithSerialFn)(ZTD_HANDLE, unsigned char**, uint32_t*,
                                                       int32_t*);
typedef int32_t(ZTD_CALL* GetErrorStringFn)(int32_t, char*);
typedef int32_t(ZTD_CALL* OpenBFn)(BSTR, BSTR, BSTR, ZTD_HANDLE*);
typedef int32_t(ZTD_CALL* AddDataBFn)(ZTD_HANDLE, BSTR, int32_t, const unsigned char*, uint32_t,
                                      const unsigned char*, uint32_t, BSTR);
typedef int32_t(ZTD_CALL* UpdateDataByUserInfoBFn)(ZTD_HANDLE, BSTR, int32_t, const unsigned char*,
                                                   uint32_t, const unsigned char*, uint32_t, BSTR);
typedef int32_t(ZTD_CALL* UpdateDataBySerialBFn)(ZTD_HANDLE, int32_t, const unsigned char*,
                                                 uint32_t, const unsigned char*, uint32_t, BSTR);
typedef int32_t(ZTD_CALL* RemoveDataByUserIDBFn)(ZTD_HANDLE, BSTR);
typedef int32_t(ZTD_CALL* RemoveDataByUserInfoBFn)(ZTD_HANDLE, BSTR, int32_t);
typedef int32_t(ZTD_CALL* GetDataByIndexBFn)(ZTD_HANDLE, int32_t, int32_t*, BSTR*, int32_t*,
                                             unsigned char*, uint32_t*, unsigned char*, uint32_t*,
                                             BSTR*);
typedef int32_t(ZTD_CALL* GetDataByUserInfoBFn)(ZTD_HANDLE, BSTR, int32_t, unsigned char*,
                                                uint32_t*, unsigned char*, uint32_t*, BSTR*);
typedef int32_t(ZTD_CALL* GetDataBySerialBFn)(ZTD_HANDLE, int32_t, BSTR*, int32_t*, unsigned char*,
                                              uint32_t*, unsigned char*, uint32_t*, BSTR*);
typedef int32_t(ZTD_CALL* GetErrorStringBFn)(int32_t, BSTR*);
typedef void(ZTD_CALL* SetMessageHandlerFn)(ZTD_MessageHandler, void*);
typedef int32_t(ZTD_CALL* SetFailureModeFn)(int32_t);
typedef int32_t(ZTD_CALL* GetLastFailureFn)(ZTD_HANDLE, int32_t*, char*, int32_t);
typedef int32_t(ZTD_CALL* GetLastFailureBFn)(ZTD_HANDLE, int32_t*, BSTR*);
typedef int32_t(ZTD_CALL* GetVersionFn)(void);
typedef int32_t(ZTD_CALL* RefreshFn)(ZTD_HANDLE, int32_t*);
/* One type serves begin, commit and rollback; CheckTypesAgainstHeader assigns all three exports to
   it, so a change to any one signature stops the build. */
typedef int32_t(ZTD_CALL* TransactionFn)(ZTD_HANDLE);

/* Every export with the ordinal it must keep. */
struct Export {
    const char* name;
    /* A WORD because GetProcAddress takes an ordinal in the low 16 bits of its name argument. */
    WORD ordinal;
    /* NULL until ResolveExports stores the result of the lookup by name; Find reads it from here. */
    FARPROC address;
};

/* The ordinals run from 1 to 35 without a gap. ResolveExports relies on that when it tries
   EXPORT_COUNT + 1 as the first number that must be free, so a new export needs its entry here
   with the next ordinal. */
static struct Export exports[] = {
    {"ZTD_Open", 1, NULL},
    {"ZTD_Close", 2, NULL},
    {"ZTD_AddData", 3, NULL},
    {"ZTD_UpdateDataByUserInfo", 4, NULL},
    {"ZTD_UpdateDataBySerial", 5, NULL},
    {"ZTD_RemoveDataByUserID", 6, NULL},
    {"ZTD_RemoveDataByUserInfo", 7, NULL},
    {"ZTD_RemoveDataBySerial", 8, NULL},
    {"ZTD_RemoveAllData", 9, NULL},
    {"ZTD_GetDataNumber", 10, NULL},
    {"ZTD_GetDataByIndex", 11, NULL},
    {"ZTD_GetDataByUserInfo", 12, NULL},
    {"ZTD_GetDataBySerial", 13, NULL},
    {"ZTD_GetTemplateNumber", 14, NULL},
    {"ZTD_GetTemplateListWithSerial", 15, NULL},
    {"ZTD_GetErrorString", 16, NULL},
    {"ZTD_Open_B", 17, NULL},
    {"ZTD_AddData_B", 18, NULL},
    {"ZTD_UpdateDataByUserInfo_B", 19, NULL},
    {"ZTD_UpdateDataBySerial_B", 20, NULL},
    {"ZTD_RemoveDataByUserID_B", 21, NULL},
    {"ZTD_RemoveDataByUserInfo_B", 22, NULL},
    {"ZTD_GetDataByIndex_B", 23, NULL},
    {"ZTD_GetDataByUserInfo_B", 24, NULL},
    {"ZTD_GetDataBySerial_B", 25, NULL},
    {"ZTD_GetErrorString_B", 26, NULL},
    {"ZTD_SetMessageHandler", 27, NULL},
    {"ZTD_SetFailureMode", 28, NULL},
    {"ZTD_GetLastFailure", 29, NULL},
    {"ZTD_GetLastFailure_B", 30, NULL},
    {"ZTD_GetVersion", 31, NULL},
    {"ZTD_Refresh", 32, NULL},
    {"ZTD_BeginTransaction", 33, NULL},
    {"ZTD_CommitTransaction", 34, NULL},
    {"ZTD_RollbackTransaction", 35, NULL},
};
/* Cast to int so that it compares with the signed loop indexes without a signedness warning, and
   so that EXPORT_COUNT + 1 stays a plain int. */
#define EXPORT_COUNT ((int)(sizeof exports / sizeof exports[0]))

/* The functions this program calls, once resolved. */
static OpenFn Open;
/* Like the other pointers here, NULL until ResolveExports returns 1, and usable only until main
   calls FreeLibrary. */
static CloseFn Close;
static AddDataFn AddData;
static UpdateDataBySerialFn UpdateDataBySerial;
static RemoveDataBySerialFn RemoveDataBySerial;
static GetDataNumberFn GetDataNumber;
static GetDataByIndexFn GetDataByIndex;
static GetDataByUserInfoFn GetDataByUserInfo;
static GetDataBySerialFn GetDataBySerial;
static GetTemplateNumberFn GetTemplateNumber;
static GetErrorStringFn GetErrorString;
static AddDataBFn AddDataB;
static GetDataByIndexBFn GetDataByIndexB;
static GetErrorStringBFn GetErrorStringB;
static SetMessageHandlerFn SetMessageHandler;
static GetVersionFn LibraryVersion; /* Windows has a GetVersion of its own */

/* The typedefs above must be the header's own types: each assignment is type-checked
 * (incompatible pointers are an error under -Werror) but, inside sizeof, never evaluated, so
 * nothing here refers to the import library. */
static void CheckTypesAgainstHeader(void) {
    /* The variables exist only as targets for the assignments below; as those are not evaluated,
       each one stays NULL. */
    OpenFn open_ = NULL;
    CloseFn close_ = NULL;
    AddDataFn addData = NULL;
    UpdateDataByUserInfoFn updateByUserInfo = NULL;
    UpdateDataBySerialFn updateBySerial = NULL;
    RemoveDataByUserIDFn removeByUserID = NULL;
    RemoveDataByUserInfoFn removeByUserInfo = NULL;
    RemoveDataBySerialFn removeBySerial = NULL;
    RemoveAllDataFn removeAll = NULL;
    GetDataNumberFn dataNumber = NULL;
    GetDataByIndexFn byIndex = NULL;
    GetDataByUserInfoFn byUserInfo = NULL;
    GetDataBySerialFn bySerial = NULL;
    GetTemplateNumberFn templateNumber = NULL;
    GetTemplateListWithSerialFn templateList = NULL;
    GetErrorStringFn errorString = NULL;
    OpenBFn openB = NULL;
    AddDataBFn addDataB = NULL;
    UpdateDataByUserInfoBFn updateByUserInfoB = NULL;
    UpdateDataBySerialBFn updateBySerialB = NULL;
    RemoveDataByUserIDBFn removeByUserIDB = NULL;
    RemoveDataByUserInfoBFn removeByUserInfoB = NULL;
    GetDataByIndexBFn byIndexB = NULL;
    GetDataByUserInfoBFn byUserInfoB = NULL;
    GetDataBySerialBFn bySerialB = NULL;
    GetErrorStringBFn errorStringB = NULL;
    SetMessageHandlerFn setHandler = NULL;
    SetFailureModeFn setFailureMode = NULL;
    GetLastFailureFn lastFailure = NULL;
    GetLastFailureBFn lastFailureB = NULL;
    GetVersionFn version = NULL;
    RefreshFn refresh = NULL;
    TransactionFn begin = NULL;
    TransactionFn commit = NULL;
    TransactionFn rollback = NULL;
    (void)sizeof(open_ = ZTD_Open);
    (void)sizeof(close_ = ZTD_Close);
    (void)sizeof(addData = ZTD_AddData);
    (void)sizeof(updateByUserInfo = ZTD_UpdateDataByUserInfo);
    (void)sizeof(updateBySerial = ZTD_UpdateDataBySerial);
    (void)sizeof(removeByUserID = ZTD_RemoveDataByUserID);
    (void)sizeof(removeByUserInfo = ZTD_RemoveDataByUserInfo);
    (void)sizeof(removeBySerial = ZTD_RemoveDataBySerial);
    (void)sizeof(removeAll = ZTD_RemoveAllData);
    (void)sizeof(dataNumber = ZTD_GetDataNumber);
    (void)sizeof(byIndex = ZTD_GetDataByIndex);
    (void)sizeof(byUserInfo = ZTD_GetDataByUserInfo);
    (void)sizeof(bySerial = ZTD_GetDataBySerial);
    (void)sizeof(templateNumber = ZTD_GetTemplateNumber);
    (void)sizeof(templateList = ZTD_GetTemplateListWithSerial);
    (void)sizeof(errorString = ZTD_GetErrorString);
    (void)sizeof(openB = ZTD_Open_B);
    (void)sizeof(addDataB = ZTD_AddData_B);
    (void)sizeof(updateByUserInfoB = ZTD_UpdateDataByUserInfo_B);
    (void)sizeof(updateBySerialB = ZTD_UpdateDataBySerial_B);
    (void)sizeof(removeByUserIDB = ZTD_RemoveDataByUserID_B);
    (void)sizeof(removeByUserInfoB = ZTD_RemoveDataByUserInfo_B);
    (void)sizeof(byIndexB = ZTD_GetDataByIndex_B);
    (void)sizeof(byUserInfoB = ZTD_GetDataByUserInfo_B);
    (void)sizeof(bySerialB = ZTD_GetDataBySerial_B);
    (void)sizeof(errorStringB = ZTD_GetErrorString_B);
    (void)sizeof(setHandler = ZTD_SetMessageHandler);
    (void)sizeof(setFailureMode = ZTD_SetFailureMode);
    (void)sizeof(lastFailure = ZTD_GetLastFailure);
    (void)sizeof(lastFailureB = ZTD_GetLastFailure_B);
    (void)sizeof(version = ZTD_GetVersion);
    (void)sizeof(refresh = ZTD_Refresh);
    (void)sizeof(begin = ZTD_BeginTransaction);
    (void)sizeof(commit = ZTD_CommitTransaction);
    (void)sizeof(rollback = ZTD_RollbackTransaction);
}

/* FARPROC to a typed pointer through the generic function type, which casts to any. */
typedef void (*AnyFunction)(void);

/* Looks the name up in the exports table, not in the DLL, so it gives a useful answer only after
   the loop in ResolveExports has filled in the addresses. The name must be spelled as in the
   table: any other gives NULL, which the casts at the call sites would pass on unnoticed. */
static FARPROC Find(const char* name) {
    int i;
    for (i = 0; i < EXPORT_COUNT; ++i) {
        if (strcmp(exports[i].name, name) == 0) {
            return exports[i].address;
        }
    }
    return NULL;
}

/* Resolves every export by name, and by ordinal to the same address. */
static int ResolveExports(HMODULE dll) {
    /* Names that GetProcAddress must not find. The first two are decorated forms as 32-bit stdcall
       makes them, where @16 is the size of the arguments: four pointers of 4 bytes each. The rest
       are oleaut32's own functions, which callers are to take from oleaut32 and not from this DLL. */
    static const char* const notExported[] = {
        "ZTD_Open@16",       "_ZTD_Open@16",  "SysAllocString",
        "SysAllocStringLen", "SysFreeString", "SysStringLen",
    };
    int i;
    /* Cleared only when a name is not found. A wrong ordinal counts as a failure too, but the
       address found by name still works, so the run can go on. */
    int resolved = 1;
    for (i = 0; i < EXPORT_COUNT; ++i) {
        struct Export* e = &exports[i];
        /* The ordinal is looked up before the name, so that GetLastError in the message below
           belongs to the lookup by name. MAKEINTRESOURCEA turns the number into a pointer value
           with only the low word set, which is how GetProcAddress tells an ordinal from a string. */
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(e->ordinal));
        e->address = GetProcAddress(dll, e->name);
        if (e->address == NULL) {
            fprintf(stderr, "GetProcAddress(\"%s\") failed (error %lu)\n", e->name,
                    (unsigned long)GetLastError());
            ++failures;
            resolved = 0;
        } else if (byOrdinal != e->address) {
            fprintf(stderr, "ordinal %u does not resolve to %s\n", (unsigned)e->ordinal, e->name);
            ++failures;
        }
    }
    /* With 35 entries this asks for ordinal 36. An export added to the DLL under that number but
       not to the table fails here. */
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(EXPORT_COUNT + 1)) == NULL);
    for (i = 0; i < (int)(sizeof notExported / sizeof notExported[0]); ++i) {
        if (GetProcAddress(dll, notExported[i]) != NULL) {
            fprintf(stderr, "the DLL exports %s\n", notExported[i]);
            ++failures;
        }
    }
    /* Leaves before any typed pointer is set; main ends the program on 0, so none of them is
       called while NULL. */
    if (!resolved) {
        return 0;
    }
    /* From here on every table entry has an address, and each name passed to Find below is in the
       table, so no pointer ends up NULL. */
    Open = (OpenFn)(AnyFunction)Find("ZTD_Open");
    Close = (CloseFn)(AnyFunction)Find("ZTD_Close");
    AddData = (AddDataFn)(AnyFunction)Find("ZTD_AddData");
    UpdateDataBySerial = (UpdateDataBySerialFn)(AnyFunction)Find("ZTD_UpdateDataBySerial");
    RemoveDataBySerial = (RemoveDataBySerialFn)(AnyFunction)Find("ZTD_RemoveDataBySerial");
    GetDataNumber = (GetDataNumberFn)(AnyFunction)Find("ZTD_GetDataNumber");
    GetDataByIndex = (GetDataByIndexFn)(AnyFunction)Find("ZTD_GetDataByIndex");
    GetDataByUserInfo = (GetDataByUserInfoFn)(AnyFunction)Find("ZTD_GetDataByUserInfo");
    GetDataBySerial = (GetDataBySerialFn)(AnyFunction)Find("ZTD_GetDataBySerial");
    GetTemplateNumber = (GetTemplateNumberFn)(AnyFunction)Find("ZTD_GetTemplateNumber");
    GetErrorString = (GetErrorStringFn)(AnyFunction)Find("ZTD_GetErrorString");
    AddDataB = (AddDataBFn)(AnyFunction)Find("ZTD_AddData_B");
    GetDataByIndexB = (GetDataByIndexBFn)(AnyFunction)Find("ZTD_GetDataByIndex_B");
    GetErrorStringB = (GetErrorStringBFn)(AnyFunction)Find("ZTD_GetErrorString_B");
    SetMessageHandler = (SetMessageHandlerFn)(AnyFunction)Find("ZTD_SetMessageHandler");
    LibraryVersion = (GetVersionFn)(AnyFunction)Find("ZTD_GetVersion");
    return 1;
}

/* Deletes the database together with the side files SQLite may leave next to it. A stale -wal or
   -journal must not survive, since SQLite could apply it to a new database of the same name.
   Results of DeleteFileA are ignored because most of these files normally don't exist. Call it
   only while nothing holds the database open, as Windows would then refuse the deletion. */
static void RemoveDatabase(const char* path) {
    static const char* const suffixes[] = {"", "-wal", "-shm", "-journal"};
    /* main limits the path to MAX_PATH - 16, that is 244 characters; with the longest suffix, the
       8 of "-journal", and the terminator that makes 253 of 276 bytes. */
    char name[MAX_PATH + 16];
    int i;
    /* The 4 is the number of suffixes and has to change with that array. */
    for (i = 0; i < 4; ++i) {
        snprintf(name, sizeof name, "%s%s", path, suffixes[i]);
        DeleteFileA(name);
    }
}

/* Any failure to get the attributes counts as not existing, and a directory of that name counts as
   existing. */
static int Exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

/* The rows in the file, read past the library: the number, and "user/finger/memo" of each in
 * serial order, joined with ','. */
static int ReadRows(const char* path, char* summary, size_t summarySize) {
    sqlite3* db = NULL;
    sqlite3_stmt* statement = NULL;
    /* Stays -1 when the file can't be opened or queried, which keeps an unreadable file apart from
       an empty table, where the result is 0. */
    int rows = -1;
    /* Emptied first, so the caller can compare and print the summary even when the query fails. */
    summary[0] = '\0';
    /* Opened read-only, so a wrong path fails instead of creating a file. The coalesce matters
       because sqlite3_column_text returns a null pointer for an SQL NULL, which %s must not be
       given. */
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT UserID, FingerIndex, coalesce(Memo, '') FROM Fingerprints "
                           "ORDER BY Serial",
                           -1, &statement, NULL) == SQLITE_OK) {
        rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            /* Each row is appended at the current end: after "alice/1/updated" used is 15, and
               ",carol/3/wide memo" goes in from there. snprintf terminates within the space it is
               given, so a summary that is too long is cut off while rows still counts every row. */
            size_t used = strlen(summary);
            snprintf(summary + used, summarySize - used, "%s%s/%d/%s", rows > 0 ? "," : "",
                     (const char*)sqlite3_column_text(statement, 0),
                     sqlite3_column_int(statement, 1),
                     (const char*)sqlite3_column_text(statement, 2));
            ++rows;
        }
    } else {
        /* SQLite normally sets db even when opening fails, so the message can be read from it, and
           the handle has to be closed below on this path as well. */
        fprintf(stderr, "cannot read %s: %s\n", path, sqlite3_errmsg(db));
    }
    /* The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open,
       and the file would stay open. Both calls accept NULL, so the failure path needs no tests of
       its own. */
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

/* main hands its address to the library along with OnReport. CheckMissingFile needs it to rise and
   then puts it back; everything else must leave it at 0, which main checks at the end. */
static int reportCount = 0;

/* The two templates of alice differ in length as well as content, 3 bytes and 2, so a swap or a
   wrong size shows up in the comparisons. */
static const unsigned char kAlice1[] = {1, 2, 3};
static const unsigned char kAlice2[] = {4, 5};
static const unsigned char kBob1[] = {6};
static const unsigned char kCarol1[] = {7, 8};
/* Twice as long as kAlice2, which it replaces, so the update has to change the stored size and not
   just the bytes. */
static const unsigned char kNew2[] = {9, 9, 9, 9};

/* Opening a file that is not there fails, reports, creates nothing, and still hands out a
 * handle to close. */
static void CheckMissingFile(const char* path) {
    /* The prefix takes 28 characters, the path at most 244 and ".missing" 8, so with the
       terminator 281 of 324 bytes are used. */
    char connection[MAX_PATH + 64];
    ZTD_HANDLE store = NULL;
    /* Kept so that the report provoked here can be taken out of the total again. The message
       handler must already be installed when this runs. */
    int reportsBefore = reportCount;
    snprintf(connection, sizeof connection, "Provider=SQLite;Data Source=%s.missing", path);
    fprintf(stderr, "opening a missing file (one report expected)\n");
    CHECK_STATUS(Open(connection, NULL, NULL, &store), ZTD_STATUS_ERROR);
    CHECK(reportCount > reportsBefore);
    CHECK(store != NULL);
    if (store != NULL) {
        CHECK_STATUS(Close(store), ZTD_STATUS_OK);
    }
    /* The buffer is reused, now for the bare file name without the connection string around it. */
    snprintf(connection, sizeof connection, "%s.missing", path);
    CHECK(!Exists(connection));
    /* Without this the expected report would make main's final check for zero reports fail. */
    reportCount = reportsBefore;
}

/* Needs no open store, since both calls take only a status code; main can therefore run it before
   there is a database. */
static void CheckErrorStrings(void) {
    char text[64];
    BSTR message = NULL;
    /* Filled with a non-zero byte so that the comparison passes only if the call writes the
       terminator itself; the expected text needs 26 of the 64 bytes. */
    memset(text, 'x', sizeof text);
    CHECK_STATUS(GetErrorString(ZTD_STATUS_INVALID_PARAMETERS, text), ZTD_STATUS_OK);
    CHECK(strcmp(text, "ERROR: Invalid parameters") == 0);
    CHECK_STATUS(GetErrorStringB(ZTD_STATUS_INVALID_PARAMETERS, &message), ZTD_STATUS_OK);
    CHECK(SameBstr(message, L"ERROR: Invalid parameters"));
    /* The caller owns a BSTR it is handed and frees it with SysFreeString. */
    SysFreeString(message);
    /* Reset so that the next check can't be looking at the string just freed. */
    message = NULL;
    /* A code without a text of its own: the call returns an error yet still hands out a string,
       which must be freed like the other. */
    CHECK_STATUS(GetErrorStringB(12345, &message), ZTD_STATUS_ERROR);
    CHECK(SameBstr(message, L"Undefined status"));
    SysFreeString(message);
}

/* The first session: records added, read, changed and removed, narrow and BSTR. Leaves alice
 * (updated) and carol; returns their serials. */
static void FirstSession(ZTD_HANDLE store, int32_t* aliceSerial, int32_t* carolSerial) {
    struct Record record;
    /* The outputs start at -1, a value none of the checks accept, so a call that reports success
       without writing its result is caught. */
    int32_t count = -1;
    int32_t templates = -1;
    int32_t bobSerial = -1;
    int32_t serial = -1;
    int i;
    BSTR carol = SysAllocString(L"carol");
    BSTR wideMemo = SysAllocString(L"wide memo");
    BSTR user = NULL;
    BSTR memo = NULL;

    CHECK_STATUS(
        AddData(store, "alice", 1, kAlice1, sizeof kAlice1, kAlice2, sizeof kAlice2, "first"),
        ZTD_STATUS_OK);
    /* No second template and a NULL memo; read back below, they must appear as size 0 and an empty
       string. */
    CHECK_STATUS(AddData(store, "bob", 2, kBob1, sizeof kBob1, NULL, 0, NULL), ZTD_STATUS_OK);
    /* The same user and finger as the first record but a different template. User and finger alone
       decide that it is a duplicate, and the count below must still be 2. */
    CHECK_STATUS(AddData(store, "alice", 1, kBob1, sizeof kBob1, NULL, 0, "again"),
                 ZTD_STATUS_SAME_FINGER_EXISTS);
    CHECK_STATUS(GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 2);
    CHECK_STATUS(GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    /* Templates are counted, not records: two for alice and one for bob. */
    CHECK(templates == 3);

    *aliceSerial = -1;
    /* The indexes are 0 and 1, but which record has which is left open, so each is recognised by
       its user. */
    for (i = 0; i < 2; ++i) {
        Clear(&record);
        CHECK_STATUS(GetDataByIndex(store, i, &record.serial, record.userID, &record.fingerIndex,
                                    record.template1, &record.template1Size, record.template2,
                                    &record.template2Size, record.memo),
                     ZTD_STATUS_OK);
        if (strcmp(record.userID, "alice") == 0) {
            *aliceSerial = record.serial;
        } else if (strcmp(record.userID, "bob") == 0) {
            bobSerial = record.serial;
            CHECK(record.fingerIndex == 2);
            CHECK(HasTemplate(record.template1, record.template1Size, kBob1, sizeof kBob1));
            CHECK(record.template2Size == 0);
            CHECK(strcmp(record.memo, "") == 0);
        } else {
            fprintf(stderr, "index %d holds an unknown user\n", i);
            ++failures;
        }
    }
    /* If both indexes gave the same record, the other serial would still be -1 and fail here. */
    CHECK(*aliceSerial > 0 && bobSerial > 0 && *aliceSerial != bobSerial);

    /* The serial found by index must lead to the same record when used as a key; all of alice's
       fields are compared here, since the loop above looked only at bob's. */
    Clear(&record);
    CHECK_STATUS(GetDataBySerial(store, *aliceSerial, record.userID, &record.fingerIndex,
                                 record.template1, &record.template1Size, record.template2,
                                 &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(strcmp(record.userID, "alice") == 0);
    CHECK(record.fingerIndex == 1);
    CHECK(HasTemplate(record.template1, record.template1Size, kAlice1, sizeof kAlice1));
    CHECK(HasTemplate(record.template2, record.template2Size, kAlice2, sizeof kAlice2));
    CHECK(strcmp(record.memo, "first") == 0);

    /* A new template 2 and memo; template 1 kept. */
    CHECK_STATUS(UpdateDataBySerial(store, *aliceSerial, NULL, 0, kNew2, sizeof kNew2, "updated"),
                 ZTD_STATUS_OK);
    Clear(&record);
    /* NULL for the user and the finger index: outputs that the caller doesn't want may be left
       out. */
    CHECK_STATUS(
        GetDataBySerial(store, *aliceSerial, NULL, NULL, record.template1, &record.template1Size,
                        record.template2, &record.template2Size, record.memo),
        ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, kAlice1, sizeof kAlice1));
    CHECK(HasTemplate(record.template2, record.template2Size, kNew2, sizeof kNew2));
    CHECK(strcmp(record.memo, "updated") == 0);

    /* The same removal is tried twice. The second must fail, which shows that the first took the
       row out and that removing an unknown serial is not passed off as success. */
    CHECK_STATUS(RemoveDataBySerial(store, bobSerial), ZTD_STATUS_OK);
    CHECK_STATUS(RemoveDataBySerial(store, bobSerial), ZTD_STATUS_ERROR);
    /* With every output NULL the call only tests for existence; its status is the whole answer. */
    CHECK_STATUS(GetDataBySerial(store, bobSerial, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
                 ZTD_STATUS_ERROR);

    /* The BSTR twins, with BSTRs of oleaut32's own. */
    CHECK(carol != NULL && wideMemo != NULL);
    CHECK_STATUS(AddDataB(store, carol, 3, kCarol1, sizeof kCarol1, NULL, 0, wideMemo),
                 ZTD_STATUS_OK);
    /* The duplicate rule holds for the BSTR call too, whatever the memo. The count of 2 below is
       alice plus one carol. */
    CHECK_STATUS(AddDataB(store, carol, 3, kCarol1, sizeof kCarol1, NULL, 0, NULL),
                 ZTD_STATUS_SAME_FINGER_EXISTS);
    CHECK_STATUS(GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 2);
    *carolSerial = -1;
    for (i = 0; i < count; ++i) {
        Clear(&record);
        CHECK_STATUS(
            GetDataByIndexB(store, i, &serial, &user, &record.fingerIndex, record.template1,
                            &record.template1Size, record.template2, &record.template2Size, &memo),
            ZTD_STATUS_OK);
        CHECK(user != NULL && memo != NULL);
        if (SameBstr(user, L"carol")) {
            *carolSerial = serial;
            CHECK(record.fingerIndex == 3);
            CHECK(HasTemplate(record.template1, record.template1Size, kCarol1, sizeof kCarol1));
            CHECK(record.template2Size == 0);
            CHECK(SameBstr(memo, L"wide memo"));
        } else {
            /* With bob gone, alice is the only other user there may be, so this branch checks for
               her instead of reporting an unknown one. */
            CHECK(SameBstr(user, L"alice"));
            CHECK(serial == *aliceSerial);
            CHECK(SameBstr(memo, L"updated"));
        }
        /* Every turn receives new strings that belong to the caller. Freeing them here avoids a
           leak, and setting them to NULL lets the next turn's check see only what that call handed
           out. */
        SysFreeString(user);
        SysFreeString(memo);
        user = NULL;
        memo = NULL;
    }
    /* Compared with alice's serial only. Bob's row is already gone, so his number is not held
       against carol's. */
    CHECK(*carolSerial > 0 && *carolSerial != *aliceSerial);
    /* An index out of range still hands out (empty) BSTRs. */
    CHECK_STATUS(GetDataByIndexB(store, count, NULL, &user, NULL, NULL, NULL, NULL, NULL, &memo),
                 ZTD_STATUS_INVALID_PARAMETERS);
    /* NULL has to be tested separately, because SysStringLen gives 0 for NULL as well. The index
       tried is count, 2, the first one past the end. */
    CHECK(user != NULL && SysStringLen(user) == 0);
    CHECK(memo != NULL && SysStringLen(memo) == 0);
    /* These came from a call that failed, but they still belong to the caller. */
    SysFreeString(user);
    SysFreeString(memo);
    SysFreeString(carol);
    SysFreeString(wideMemo);
}

/* After a reopen: what the first session left, loaded from the file. */
static void SecondSession(ZTD_HANDLE store, int32_t aliceSerial, int32_t carolSerial) {
    /* The serials passed in were handed out before the store was closed, so the lookups below also
       show that a record keeps its serial across a reopen. */
    struct Record record;
    int32_t count = -1;
    int32_t templates = -1;
    CHECK_STATUS(GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 2);
    CHECK_STATUS(GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    /* Two for alice and one for carol. */
    CHECK(templates == 3);
    Clear(&record);
    CHECK_STATUS(GetDataByUserInfo(store, "alice", 1, record.template1, &record.template1Size,
                                   record.template2, &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, kAlice1, sizeof kAlice1));
    CHECK(HasTemplate(record.template2, record.template2Size, kNew2, sizeof kNew2));
    CHECK(strcmp(record.memo, "updated") == 0);
    Clear(&record);
    /* Carol was written through the BSTR call and is read here through the narrow one, so both
       must agree on the stored text. */
    CHECK_STATUS(GetDataBySerial(store, carolSerial, record.userID, &record.fingerIndex,
                                 record.template1, &record.template1Size, record.template2,
                                 &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(strcmp(record.userID, "carol") == 0);
    CHECK(record.fingerIndex == 3);
    CHECK(HasTemplate(record.template1, record.template1Size, kCarol1, sizeof kCarol1));
    CHECK(record.template2Size == 0);
    CHECK(strcmp(record.memo, "wide memo") == 0);
    /* The record is not cleared first: fingerIndex still holds carol's 3, so finding 1 afterwards
       shows that the call wrote it. */
    CHECK_STATUS(GetDataBySerial(store, aliceSerial, NULL, &record.fingerIndex, NULL, NULL, NULL,
                                 NULL, NULL),
                 ZTD_STATUS_OK);
    CHECK(record.fingerIndex == 1);
    /* The removal must have reached the file too, or bob would come back with the reload. */
    CHECK_STATUS(GetDataByUserInfo(store, "bob", 2, NULL, NULL, NULL, NULL, NULL),
                 ZTD_STATUS_ERROR);
}

int main(int argc, char** argv) {
    const char* path;
    /* Sized for a path in which every character is a quote and gets doubled: 29 characters up to
       the opening quote, 2 * 244 for the path, then the closing quote and the terminator make 519
       of 584 bytes. */
    char connection[2 * MAX_PATH + 64];
    char summary[512];
    char expected[128];
    size_t used;
    HMODULE dll;
    ZTD_HANDLE store = NULL;
    int32_t aliceSerial = -1;
    int32_t carolSerial = -1;
    const char* c;

    /* Has no effect at run time; the call keeps the static function from being reported as unused. */
    CheckTypesAgainstHeader();
    /* The limit on the length is what the fixed buffers of RemoveDatabase and CheckMissingFile
       count on. Wrong usage exits with 2, a failed test with 1. */
    if (argc != 2 || strlen(argv[1]) > MAX_PATH - 16) {
        fprintf(stderr, "usage: %s <database file to create>\n", argv[0]);
        return 2;
    }
    path = argv[1];

    dll = LoadLibraryA("ZTDatabase.dll");
    if (dll == NULL) {
        fprintf(stderr, "LoadLibraryA(\"ZTDatabase.dll\") failed (error %lu)\n",
                (unsigned long)GetLastError());
        return 1;
    }
    if (!ResolveExports(dll)) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    /* Installed before any other library call, so that reports from all of them are counted. */
    SetMessageHandler(OnReport, &reportCount);
    /* The DLL is the one this program was compiled against. */
    CHECK(LibraryVersion() == ZTD_VERSION_NUMBER);
    CheckErrorStrings();

    /* Clears what an earlier, interrupted run may have left, before CreateDatabase makes the file
       anew. */
    RemoveDatabase(path);
    CheckMissingFile(path);
    if (!CreateDatabase(path)) {
        return 1;
    }

    /* The path as a quoted value: a doubled quote stands for one, and ';' may appear. */
    used = (size_t)snprintf(connection, sizeof connection, "Provider=SQLite;Data Source=\"");
    /* Each turn may write two characters, and the closing quote and terminator follow the loop,
       hence the room for 3 beyond used. A path a"b becomes "a""b" in the connection string. */
    for (c = path; *c != '\0' && used + 3 < sizeof connection; ++c) {
        connection[used++] = *c;
        if (*c == '"') {
            connection[used++] = '"';
        }
    }
    connection[used++] = '"';
    connection[used] = '\0';

    CHECK_STATUS(Open(connection, NULL, NULL, &store), ZTD_STATUS_OK);
    /* Status and handle are tested separately because a failed open can still hand out a handle,
       as CheckMissingFile shows. Without one there is nothing to run the sessions on. */
    if (store == NULL) {
        fprintf(stderr, "no store\n");
        return 1;
    }
    FirstSession(store, &aliceSerial, &carolSerial);
    CHECK_STATUS(Close(store), ZTD_STATUS_OK);

    /* Written through: the file holds both rows before the store is opened again. */
    snprintf(expected, sizeof expected, "alice/1/updated,carol/3/wide memo");
    /* ReadRows sorts by serial, so the expected text also requires carol, added later, to have the
       higher serial. An unreadable file gives -1 and fails here. */
    CHECK(ReadRows(path, summary, sizeof summary) == 2);
    if (strcmp(summary, expected) != 0) {
        fprintf(stderr, "the file holds \"%s\", expected \"%s\"\n", summary, expected);
        ++failures;
    }

    /* Otherwise a failed open could leave the handle already closed above in store, and the test
       below would take it for a new one. */
    store = NULL;
    CHECK_STATUS(Open(connection, NULL, NULL, &store), ZTD_STATUS_OK);
    if (store != NULL) {
        SecondSession(store, aliceSerial, carolSerial);
        CHECK_STATUS(Close(store), ZTD_STATUS_OK);
    }

    /* The refusals provoked in the sessions, such as a duplicate finger, an unknown serial or an
       index out of range, are to show only in the returned status and not as reports. */
    CHECK(reportCount == 0);
    /* The handler is taken out while the DLL is still loaded; after FreeLibrary none of the
       resolved pointers may be called. */
    SetMessageHandler(NULL, NULL);
    CHECK(FreeLibrary(dll));
    RemoveDatabase(path);
    /* Takes in everything counted since the start, including wrong ordinals and unwanted exports
       that did not stop the run in ResolveExports. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("ZTDatabase.dll: %d exports by name and ordinal, records round-tripped\n", EXPORT_COUNT);
    return EXIT_SUCCESS;
}
