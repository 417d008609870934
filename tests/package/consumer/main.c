/* A caller of the installed library: opens the SQLite file given (made with `ztdb init`),
 * adds a record, reads it back, and checks that the library is the header's version.
 * Usage: app <database file> */
#include <stdio.h>
#include <string.h>

#include "ztdatabase.h"

/* A failed check prints its place and is counted, and the run goes on, so one run can show several
   mismatches. The count becomes the exit status at the end: 0 when the checks held, 1 after a
   failed check or open, 2 for a wrong argument count. */
static int failures = 0;

/* Evaluates the condition once, so a library call with side effects can stand inside it. */
#define CHECK(condition)                                                           \
    do {                                                                           \
        if (!(condition)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                            \
        }                                                                          \
    } while (0)

int main(int argc, char** argv) {
    static const unsigned char template1[] = {1, 2, 3, 4, 5};
    unsigned char read1[ZTD_TEMPLATE_BUFFER_SIZE];
    uint32_t read1Size = 0;
    char memo[ZTD_MEMO_BUFFER_SIZE];
    char connection[1024];
    int32_t count = -1;
    ZTD_HANDLE store = NULL;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <database file>\n", argv[0]);
        return 2;
    }
    CHECK(ZTD_GetVersion() == ZTD_VERSION_NUMBER);
    /* Set before the open, so that a failure returns as a status; C code could not catch an
       exception. */
    CHECK(ZTD_SetFailureMode(ZTD_FAILURE_STATUS) == ZTD_STATUS_OK);
    snprintf(connection, sizeof connection, "Provider=SQLite;Data Source=%s", argv[1]);
    if (ZTD_Open(connection, NULL, NULL, &store) != ZTD_STATUS_OK) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        /* A failed open can still hand out a handle, which has to be closed. */
        if (store != NULL) {
            ZTD_Close(store);
        }
        return 1;
    }
    CHECK(ZTD_AddData(store, "2002", 3, template1, sizeof template1, NULL, 0, "installed") ==
          ZTD_STATUS_OK);
    CHECK(ZTD_GetDataNumber(store, &count) == ZTD_STATUS_OK);
    /* Holds only when the file had no records before, so each run needs a fresh one. */
    CHECK(count == 1);
    /* With no zero byte left in the buffer, the comparison below passes only if the call wrote the
       nine characters and their NUL. */
    memset(memo, 'x', sizeof memo);
    CHECK(ZTD_GetDataByUserInfo(store, "2002", 3, read1, &read1Size, NULL, NULL, memo) ==
          ZTD_STATUS_OK);
    CHECK(read1Size == sizeof template1 && memcmp(read1, template1, sizeof template1) == 0);
    CHECK(strcmp(memo, "installed") == 0);
    CHECK(ZTD_Close(store) == ZTD_STATUS_OK);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("ZTDatabase %s: a record added and read through the installed library\n",
           ZTD_VERSION_STRING);
    return 0;
}
