/* A Windows caller of ZTDatabase.dll whose store is reached through ODBC: odbc32 and the
 * SQLite3 driver. It makes the Fingerprints table with raw ODBC calls (the library never
 * creates one), then, through the DLL's exports alone, adds records whose templates hold
 * every byte value, reads them by index, serial and user, updates and removes some, closes,
 * reopens and checks what persisted, and last reads the file's rows through raw ODBC again.
 * Usage: odbc_store_program <database file to create> [driver name]
 * Under Wine the file name reaches the Linux driver as it is: a relative or Unix one. */
#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <string.h>

#include "../support/c_program.h"
#include "ztdatabase.h"

static unsigned char kAscending[256];  /* 0, 1, ..., 255 */
static unsigned char kDescending[256]; /* 255, 254, ..., 0 */
static unsigned char kLong[1024];      /* every byte value four times, in a scattered order */
static unsigned char kSingle[1] = {0}; /* one NUL byte */

static void MakeTemplates(void) {
    int i;
    for (i = 0; i < 256; ++i) {
        kAscending[i] = (unsigned char)i;
        kDescending[i] = (unsigned char)(255 - i);
    }
    for (i = 0; i < 1024; ++i) {
        kLong[i] = (unsigned char)((i * 167 + i / 256) & 0xFF);
    }
}

static void PrintDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6];
    SQLCHAR text[512];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLSMALLINT i;
    for (i = 1;
         SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &length));
         ++i) {
        fprintf(stderr, "  [%s] %s (native %ld)\n", (char*)state, (char*)text, (long)native);
    }
}

static int Succeeded(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what, int line) {
    if (SQL_SUCCEEDED(rc)) {
        return 1;
    }
    fprintf(stderr, "odbc_store_program.c:%d: %s returned %d\n", line, what, (int)rc);
    if (handle != SQL_NULL_HANDLE) {
        PrintDiagnostics(type, handle);
    }
    ++failures;
    return 0;
}

#define OK(call, type, handle) Succeeded((call), (type), (handle), #call, __LINE__)

/* What the raw ODBC side does: one statement on a connection of its own, whose result's
 * first row is written as "a|b|c" (NULL as "-") when `row` is not null. */
static int RawStatement(const char* connection, const char* sql, char* row, size_t rowSize) {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    int ok = 0;

    if (row != NULL) {
        row[0] = '\0';
    }
    if (!OK(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment), SQL_HANDLE_ENV,
            SQL_NULL_HANDLE)) {
        return 0;
    }
    if (OK(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0),
           SQL_HANDLE_ENV, environment) &&
        OK(SQLAllocHandle(SQL_HANDLE_DBC, environment, &dbc), SQL_HANDLE_ENV, environment)) {
        if (OK(SQLDriverConnect(dbc, NULL, (SQLCHAR*)connection, SQL_NTS, NULL, 0, NULL,
                                SQL_DRIVER_NOPROMPT),
               SQL_HANDLE_DBC, dbc)) {
            if (OK(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &statement), SQL_HANDLE_DBC, dbc)) {
                ok = OK(SQLExecDirect(statement, (SQLCHAR*)sql, SQL_NTS), SQL_HANDLE_STMT,
                        statement);
                if (ok && row != NULL) {
                    SQLSMALLINT columns = 0;
                    SQLSMALLINT c;
                    ok = OK(SQLNumResultCols(statement, &columns), SQL_HANDLE_STMT, statement) &&
                         OK(SQLFetch(statement), SQL_HANDLE_STMT, statement);
                    for (c = 1; ok && c <= columns; ++c) {
                        char value[128] = "";
                        SQLLEN length = 0;
                        ok = OK(SQLGetData(statement, (SQLUSMALLINT)c, SQL_C_CHAR, value,
                                           sizeof value, &length),
                                SQL_HANDLE_STMT, statement);
                        if (ok) {
                            size_t used = strlen(row);
                            snprintf(row + used, rowSize - used, "%s%s", c > 1 ? "|" : "",
                                     length == SQL_NULL_DATA ? "-" : value);
                        }
                    }
                }
                SQLFreeHandle(SQL_HANDLE_STMT, statement);
            }
            SQLDisconnect(dbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
    return ok;
}

static void ExpectRow(const char* connection, const char* sql, const char* expected) {
    char row[512];
    if (RawStatement(connection, sql, row, sizeof row) && strcmp(row, expected) != 0) {
        fprintf(stderr, "%s\n  gave \"%s\", expected \"%s\"\n", sql, row, expected);
        ++failures;
    }
}

/* The record of user/finger, read by user and by serial, against what it should hold. */
static void ExpectRecord(ZTD_HANDLE store, const char* user, int32_t finger, int32_t serial,
                         const unsigned char* t1, uint32_t t1Size, const unsigned char* t2,
                         uint32_t t2Size, const char* memo) {
    struct Record record;

    Clear(&record);
    CHECK_STATUS(ZTD_GetDataByUserInfo(store, user, finger, record.template1, &record.template1Size,
                                       record.template2, &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, t1, t1Size));
    CHECK(HasTemplate(record.template2, record.template2Size, t2, t2Size));
    CHECK(strcmp(record.memo, memo) == 0);

    Clear(&record);
    CHECK_STATUS(ZTD_GetDataBySerial(store, serial, record.userID, &record.fingerIndex,
                                     record.template1, &record.template1Size, record.template2,
                                     &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(strcmp(record.userID, user) == 0);
    CHECK(record.fingerIndex == finger);
    CHECK(HasTemplate(record.template1, record.template1Size, t1, t1Size));
    CHECK(HasTemplate(record.template2, record.template2Size, t2, t2Size));
    CHECK(strcmp(record.memo, memo) == 0);
}

/* The serial of user's record as GetDataByIndex lists it, after checking the list's size. */
static int32_t SerialByIndex(ZTD_HANDLE store, int32_t expectedCount, const char* user,
                             int32_t finger) {
    struct Record record;
    int32_t count = -1;
    int32_t serial = -1;
    int32_t i;

    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == expectedCount);
    for (i = 0; i < count; ++i) {
        Clear(&record);
        CHECK_STATUS(
            ZTD_GetDataByIndex(store, i, &record.serial, record.userID, &record.fingerIndex,
                               record.template1, &record.template1Size, record.template2,
                               &record.template2Size, record.memo),
            ZTD_STATUS_OK);
        if (strcmp(record.userID, user) == 0 && record.fingerIndex == finger) {
            CHECK(serial == -1);
            serial = record.serial;
        }
    }
    if (serial <= 0) {
        fprintf(stderr, "no record of %s/%d by index\n", user, (int)finger);
        ++failures;
    }
    return serial;
}

/* The first session: leaves alice/1 (updated) and bob/2 (updated); returns their serials. */
static void FirstSession(ZTD_HANDLE store, int32_t* aliceSerial, int32_t* bobSerial) {
    int32_t templates = -1;
    int32_t carolSerial;

    CHECK_STATUS(ZTD_AddData(store, "alice", 1, kAscending, sizeof kAscending, kDescending,
                             sizeof kDescending, "first"),
                 ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "bob", 2, kLong, sizeof kLong, NULL, 0, NULL), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "carol", 3, kSingle, sizeof kSingle, kAscending,
                             sizeof kAscending, "to go"),
                 ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "dave", 4, kDescending, sizeof kDescending, NULL, 0, "also"),
                 ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "alice", 1, kLong, sizeof kLong, NULL, 0, "again"),
                 ZTD_STATUS_SAME_FINGER_EXISTS);
    CHECK_STATUS(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    CHECK(templates == 6);

    *aliceSerial = SerialByIndex(store, 4, "alice", 1);
    *bobSerial = SerialByIndex(store, 4, "bob", 2);
    carolSerial = SerialByIndex(store, 4, "carol", 3);
    ExpectRecord(store, "alice", 1, *aliceSerial, kAscending, sizeof kAscending, kDescending,
                 sizeof kDescending, "first");
    ExpectRecord(store, "bob", 2, *bobSerial, kLong, sizeof kLong, kSingle, 0, "");
    ExpectRecord(store, "carol", 3, carolSerial, kSingle, sizeof kSingle, kAscending,
                 sizeof kAscending, "to go");

    /* By serial: a new template 2 and memo, template 1 kept. By user: a new template 1. */
    CHECK_STATUS(
        ZTD_UpdateDataBySerial(store, *aliceSerial, NULL, 0, kLong, sizeof kLong, "updated"),
        ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_UpdateDataByUserInfo(store, "bob", 2, kDescending, sizeof kDescending,
                                          kAscending, sizeof kAscending, "bob's"),
                 ZTD_STATUS_OK);
    CHECK_STATUS(
        ZTD_UpdateDataByUserInfo(store, "nobody", 9, kSingle, sizeof kSingle, NULL, 0, NULL),
        ZTD_STATUS_ERROR);
    ExpectRecord(store, "alice", 1, *aliceSerial, kAscending, sizeof kAscending, kLong,
                 sizeof kLong, "updated");
    ExpectRecord(store, "bob", 2, *bobSerial, kDescending, sizeof kDescending, kAscending,
                 sizeof kAscending, "bob's");

    /* Removed by serial and by user ID. */
    CHECK_STATUS(ZTD_RemoveDataBySerial(store, carolSerial), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_RemoveDataBySerial(store, carolSerial), ZTD_STATUS_ERROR);
    CHECK_STATUS(ZTD_RemoveDataByUserID(store, "dave"), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_RemoveDataByUserInfo(store, "dave", 4), ZTD_STATUS_ERROR);
    CHECK(SerialByIndex(store, 2, "alice", 1) == *aliceSerial);
}

int main(int argc, char** argv) {
    char connection[MAX_PATH + 64];
    char expected[64];
    ZTD_HANDLE store = NULL;
    int32_t aliceSerial = -1;
    int32_t bobSerial = -1;
    int32_t templates = -1;
    int32_t count = -1;
    int reports = 0;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: odbc_store_program <database file to create> [driver name]\n");
        return 2;
    }
    if (strlen(argv[1]) > MAX_PATH || strchr(argv[1], ';') != NULL) {
        fprintf(stderr, "odbc_store_program: give a shorter file name, without ';'\n");
        return 2;
    }
    MakeTemplates();
    ZTD_SetMessageHandler(OnReport, &reports);

    /* A run again (ctest repeats a failed one) starts from no file. */
    DeleteFileA(argv[1]);
    snprintf(connection, sizeof connection, "Driver={%s};Database=%s",
             argc == 3 ? argv[2] : "SQLite3", argv[1]);
    /* schema/sqlite.sql from its CREATE TABLE on: the SQLite3 driver takes one statement, and
     * reads the ';' in the comments before it as the end of one. */
    if (strstr(ZTD_SQLITE_SCHEMA, "CREATE TABLE") == NULL ||
        !RawStatement(connection, strstr(ZTD_SQLITE_SCHEMA, "CREATE TABLE"), NULL, 0)) {
        fprintf(stderr, "odbc_store_program: cannot make the table\n");
        return 1;
    }

    CHECK_STATUS(ZTD_Open(connection, NULL, NULL, &store), ZTD_STATUS_OK);
    if (store == NULL) {
        fprintf(stderr, "odbc_store_program: no store\n");
        return 1;
    }
    FirstSession(store, &aliceSerial, &bobSerial);
    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);
    store = NULL;

    /* Written through: the file holds the two rows, their templates as BLOBs. */
    ExpectRow(connection,
              "SELECT COUNT(*), SUM(length(Template1) + length(Template2)) FROM Fingerprints",
              "2|1792");
    snprintf(expected, sizeof expected, "%ld|blob|blob|updated", (long)aliceSerial);
    ExpectRow(connection,
              "SELECT Serial, typeof(Template1), typeof(Template2), Memo FROM Fingerprints "
              "WHERE UserID = 'alice'",
              expected);

    /* Reopened: the same records, by index, serial and user. */
    CHECK_STATUS(ZTD_Open(connection, NULL, NULL, &store), ZTD_STATUS_OK);
    if (store == NULL) {
        fprintf(stderr, "odbc_store_program: no store on reopening\n");
        return 1;
    }
    CHECK(SerialByIndex(store, 2, "alice", 1) == aliceSerial);
    CHECK(SerialByIndex(store, 2, "bob", 2) == bobSerial);
    CHECK_STATUS(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    CHECK(templates == 4);
    ExpectRecord(store, "alice", 1, aliceSerial, kAscending, sizeof kAscending, kLong, sizeof kLong,
                 "updated");
    ExpectRecord(store, "bob", 2, bobSerial, kDescending, sizeof kDescending, kAscending,
                 sizeof kAscending, "bob's");

    /* Everything removed, and the file empty. */
    CHECK_STATUS(ZTD_RemoveAllData(store), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 0);
    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);
    ExpectRow(connection, "SELECT COUNT(*) FROM Fingerprints", "0");
    CHECK(reports == 0);

    if (failures != 0) {
        fprintf(stderr, "odbc_store_program: %d failures\n", failures);
        return 1;
    }
    printf("odbc_store_program: all passed\n");
    return 0;
}
