/* What the C test programs share: checks that count failures instead of stopping, the
 * schema of the Fingerprints table as tools/ztdb makes it, and the record they read back. */
#ifndef ZTD_TEST_C_PROGRAM_H
#define ZTD_TEST_C_PROGRAM_H

#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#include <oleauto.h>
#endif

#include "test_schemas.h"
#include "ztdatabase.h"

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

#define CHECK_STATUS(call, expected)                                                       \
    do {                                                                                   \
        int32_t status_ = (call);                                                          \
        if (status_ != (expected)) {                                                       \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call, \
                    (int)status_, (int)(expected));                                        \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

static const char kSchema[] = ZTD_TEST_WAL_SCHEMA;

/* A new database file at `path` with the Fingerprints table: the library never creates one. */
static inline int CreateDatabase(const char* path) {
    sqlite3* db = NULL;
    char* error = NULL;
    int ok =
        sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) == SQLITE_OK &&
        sqlite3_exec(db, kSchema, NULL, NULL, &error) == SQLITE_OK;
    if (!ok) {
        fprintf(stderr, "cannot create %s: %s\n", path, error != NULL ? error : sqlite3_errmsg(db));
    }
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

/* Reports come here instead of a message box, which would block a test run. */
static inline void ZTD_CALL OnReport(void* context, const char* text) {
    ++*(int*)context;
    fprintf(stderr, "report: %s\n", text);
}

static inline int SameBstr(BSTR text, const OLECHAR* expected) {
    unsigned int length = 0;
    while (expected[length] != 0) {
        ++length;
    }
    return text != NULL && SysStringLen(text) == length &&
           memcmp(text, expected, length * sizeof(OLECHAR)) == 0;
}

static inline int HasTemplate(const unsigned char* buffer, uint32_t size,
                              const unsigned char* expected, uint32_t expectedSize) {
    return size == expectedSize && memcmp(buffer, expected, size) == 0;
}

/* One record as read back. */
struct Record {
    int32_t serial;
    char userID[51];
    int32_t fingerIndex;
    unsigned char template1[1024];
    uint32_t template1Size;
    unsigned char template2[1024];
    uint32_t template2Size;
    char memo[101];
};

static inline void Clear(struct Record* record) {
    memset(record, 0xEE, sizeof *record);
}

#endif
