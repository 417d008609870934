/* A C caller of the library that knows it through include/ztdatabase.h alone: it creates a
 * database file with the sqlite3 C API, then opens it through the library and does a whole
 * round of record work. Exits 0 only when every result is as expected.
 * Usage: api_c_program <folder for the database file> */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/c_program.h"
#include "ztdatabase.h"

/* Address handed to the message handler as its context. It must still be 0 once the store is
   closed, since none of the calls in this round should raise a report. */
static int reportCount = 0;

/* Results of remove() are ignored, so a file that is not there is no error. The -wal and -shm
   files that SQLite keeps in WAL mode go too: an old log left beside a newly created database does
   not belong to it. */
static void RemoveDatabase(const char* path) {
    char side[4200];
    remove(path);
    sprintf(side, "%s-wal", path);
    remove(side);
    sprintf(side, "%s-shm", path);
    remove(side);
}

/* The number of rows in the file, and the user and memo of the only row when there is one. */
static int ReadTextFile(const char* path, char* userID, char* memo) {
    /* Both stay NULL when the open or the prepare does not get far enough to set them;
       sqlite3_finalize and sqlite3_close accept NULL, so one clean-up serves all paths. */
    sqlite3* db = NULL;
    sqlite3_stmt* statement = NULL;
    /* Stays -1 when the file cannot be opened or queried, which tells a failure apart from an
       empty table (0). */
    int rows = -1;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT UserID, Memo FROM Fingerprints", -1, &statement, NULL) ==
            SQLITE_OK) {
        rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* user = sqlite3_column_text(statement, 0);
            const unsigned char* text = sqlite3_column_text(statement, 1);
            ++rows;
            /* The column text is valid only until the next step or the finalize, so it is copied
               at once. The caller's buffers must hold the longest stored text and its terminator.
               With several rows the last one read remains; a NULL column becomes an empty string. */
            strcpy(userID, user != NULL ? (const char*)user : "");
            strcpy(memo, text != NULL ? (const char*)text : "");
        }
    }
    /* Finalize comes before close, because sqlite3_close refuses a connection that still has an
       open statement. */
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

/* The templates differ in content, and the lengths passed with them matter as much as the bytes,
   so a swapped or stale template shows up in HasTemplate. */
static const unsigned char kAlice1[] = {1, 2, 3};
static const unsigned char kAlice2[] = {4, 5};
static const unsigned char kBob1[] = {6};
static const unsigned char kCarol1[] = {7, 8};
static const unsigned char kNew2[] = {9, 9, 9, 9};

int main(int argc, char** argv) {
    char path[4096];
    char connection[4200];
    ZTD_HANDLE store = NULL;
    /* Counts and serials start at -1, a value no check accepts, so an output that a call leaves
       unwritten is noticed. */
    int32_t count = -1;
    int32_t templates = -1;
    /* Keeps both records in list order, as the expected result for the template list further down. */
    struct Record byIndex[2];
    struct Record record;
    int32_t aliceSerial = -1;
    int32_t bobSerial = -1;
    int i;
    /* A u literal has 16-bit units, which is what OLECHAR needs here; wchar_t is wider on some
       platforms. */
    static const OLECHAR carolText[] = u"carol";
    static const OLECHAR sameFingerText[] = u"ERROR: Same finger exists";
    BSTR carol;
    BSTR user = NULL;
    BSTR memo = NULL;
    BSTR message = NULL;
    /* Room for the longest user ID of 50 bytes and the longest memo of 100 bytes, each with its
       terminator. */
    char fileUser[51] = "";
    char fileMemo[101] = "";

    /* The limit keeps the sprintf calls within their buffers. A folder of 4000 bytes gives a path
       of 4017, which fits 4096 with its terminator; "Data Source=" adds 12 and makes 4029, and
       "-wal" makes 4021, both within 4200. */
    if (argc != 2 || strlen(argv[1]) > 4000) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    sprintf(path, "%s/api_c_program.db", argv[1]);
    sprintf(connection, "Data Source=%s", path);
    RemoveDatabase(path);
    if (!CreateDatabase(path)) {
        return 1;
    }
    /* Set before the open, so that a report made while loading is counted as well. */
    ZTD_SetMessageHandler(OnReport, &reportCount);

    CHECK_STATUS(ZTD_Open(connection, NULL, NULL, &store), ZTD_STATUS_OK);
    if (store == NULL) {
        fprintf(stderr, "no store\n");
        return 1;
    }

    /* Two records with templates. */
    CHECK_STATUS(ZTD_AddData(store, "alice", 1, kAlice1, 3, kAlice2, 2, "first"), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_AddData(store, "bob", 2, kBob1, 1, NULL, 0, NULL), ZTD_STATUS_OK);
    /* The pair alice and 1 is already listed. This add must change nothing: the count stays 2, and
       the reads below still find the first template and the memo "first". */
    CHECK_STATUS(ZTD_AddData(store, "alice", 1, kBob1, 1, NULL, 0, "again"),
                 ZTD_STATUS_SAME_FINGER_EXISTS);
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 2);

    /* By index. */
    for (i = 0; i < 2; ++i) {
        struct Record* r = &byIndex[i];
        Clear(r);
        CHECK_STATUS(
            ZTD_GetDataByIndex(store, i, &r->serial, r->userID, &r->fingerIndex, r->template1,
                               &r->template1Size, r->template2, &r->template2Size, r->memo),
            ZTD_STATUS_OK);
        /* Records are told apart by user ID, not by position, so either list order passes. */
        if (strcmp(r->userID, "alice") == 0) {
            aliceSerial = r->serial;
            CHECK(r->fingerIndex == 1);
            CHECK(HasTemplate(r->template1, r->template1Size, kAlice1, 3));
            CHECK(HasTemplate(r->template2, r->template2Size, kAlice2, 2));
            CHECK(strcmp(r->memo, "first") == 0);
        } else if (strcmp(r->userID, "bob") == 0) {
            bobSerial = r->serial;
            CHECK(r->fingerIndex == 2);
            CHECK(HasTemplate(r->template1, r->template1Size, kBob1, 1));
            CHECK(r->template2Size == 0);
            /* With no second template the size is written as 0, and the buffer must still start
               with 0xEE instead of template data. */
            CHECK(r->template2[0] == 0xEE);
            CHECK(strcmp(r->memo, "") == 0);
        } else {
            fprintf(stderr, "index %d holds unknown user\n", i);
            ++failures;
        }
    }
    /* Also fails when neither user was seen, since both serials are then still -1. */
    CHECK(aliceSerial != bobSerial);
    /* Valid positions are 0 and 1, so 2 is the first one past the end. A bad position has its own
       status, while a lookup that finds nothing gives ZTD_STATUS_ERROR. */
    CHECK_STATUS(ZTD_GetDataByIndex(store, 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
                 ZTD_STATUS_INVALID_PARAMETERS);

    /* By serial and by user info. */
    Clear(&record);
    CHECK_STATUS(ZTD_GetDataBySerial(store, aliceSerial, record.userID, &record.fingerIndex,
                                     record.template1, &record.template1Size, record.template2,
                                     &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(strcmp(record.userID, "alice") == 0);
    CHECK(record.fingerIndex == 1);
    CHECK(HasTemplate(record.template1, record.template1Size, kAlice1, 3));
    CHECK(HasTemplate(record.template2, record.template2Size, kAlice2, 2));
    /* Without this, values left from alice could hide an output that the next call did not write. */
    Clear(&record);
    CHECK_STATUS(ZTD_GetDataByUserInfo(store, "bob", 2, record.template1, &record.template1Size,
                                       record.template2, &record.template2Size, record.memo),
                 ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, kBob1, 1));
    CHECK(record.template2Size == 0);
    CHECK(strcmp(record.memo, "") == 0);
    /* bob is listed with finger 2, so asking for finger 1 shows that both parts of the key must
       match. */
    CHECK_STATUS(ZTD_GetDataByUserInfo(store, "bob", 1, NULL, NULL, NULL, NULL, NULL),
                 ZTD_STATUS_ERROR);
    /* For serials that are not negative, this sum is above both of them and so matches neither:
       serials 1 and 2 give 103. */
    CHECK_STATUS(ZTD_GetDataBySerial(store, aliceSerial + bobSerial + 100, NULL, NULL, NULL, NULL,
                                     NULL, NULL, NULL),
                 ZTD_STATUS_ERROR);

    /* The template list: in list order, template 1 before template 2. */
    CHECK_STATUS(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    /* Two templates from alice and one from bob. */
    CHECK(templates == 3);
    /* The arrays below have four slots, so the list is fetched only when the count is the expected
       one. */
    if (templates == 3) {
        static unsigned char buffers[4][1024];
        unsigned char* list[4];
        /* The fourth slot is a spare with the marker 77 and a real buffer behind it. A call that
           fills one entry too many changes the marker, which the check after the loop sees. */
        uint32_t sizes[4] = {0, 0, 0, 77};
        int32_t serials[4] = {0, 0, 0, 77};
        int slot = 0;
        for (i = 0; i < 4; ++i) {
            list[i] = buffers[i];
        }
        CHECK_STATUS(ZTD_GetTemplateListWithSerial(store, list, sizes, serials), ZTD_STATUS_OK);
        /* slot advances once for each template, not for each record. With alice first, slots 0 and
           1 are hers and slot 2 is bob's; with bob first, he has slot 0 and she has 1 and 2. */
        for (i = 0; i < 2; ++i) {
            const struct Record* r = &byIndex[i];
            CHECK(serials[slot] == r->serial);
            CHECK(HasTemplate(buffers[slot], sizes[slot], r->template1, r->template1Size));
            ++slot;
            if (r->template2Size > 0) {
                CHECK(serials[slot] == r->serial);
                CHECK(HasTemplate(buffers[slot], sizes[slot], r->template2, r->template2Size));
                ++slot;
            }
        }
        CHECK(sizes[3] == 77 && serials[3] == 77);
    }

    /* Update one: a new template 2 and memo, template 1 kept. */
    CHECK_STATUS(ZTD_UpdateDataByUserInfo(store, "alice", 1, NULL, 0, kNew2, 4, "updated"),
                 ZTD_STATUS_OK);
    Clear(&record);
    CHECK_STATUS(
        ZTD_GetDataBySerial(store, aliceSerial, NULL, NULL, record.template1, &record.template1Size,
                            record.template2, &record.template2Size, record.memo),
        ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, kAlice1, 3));
    CHECK(HasTemplate(record.template2, record.template2Size, kNew2, 4));
    CHECK(strcmp(record.memo, "updated") == 0);

    /* A BSTR twin with a BSTR from SysAllocString; outputs freed with SysFreeString. */
    carol = SysAllocString(carolText);
    /* The length is in OLECHAR units and leaves out the terminator. */
    CHECK(SysStringLen(carol) == 5);
    CHECK_STATUS(ZTD_AddData_B(store, carol, 3, kCarol1, 2, NULL, 0, NULL), ZTD_STATUS_OK);
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 3);
    /* New records go to the end of the list, so carol is at position 2. */
    CHECK_STATUS(
        ZTD_GetDataByIndex_B(store, count - 1, NULL, &user, NULL, NULL, NULL, NULL, NULL, &memo),
        ZTD_STATUS_OK);
    CHECK(SameBstr(user, carolText));
    /* A memo that was never given comes back as an allocated empty string, not as a null BSTR, and
       has to be freed like any other. */
    CHECK(memo != NULL && SysStringLen(memo) == 0);
    SysFreeString(user);
    SysFreeString(memo);
    /* Cleared so that the next check cannot pass on the pointer just freed. */
    memo = NULL;
    Clear(&record);
    CHECK_STATUS(ZTD_GetDataByUserInfo_B(store, carol, 3, record.template1, &record.template1Size,
                                         NULL, NULL, &memo),
                 ZTD_STATUS_OK);
    CHECK(HasTemplate(record.template1, record.template1Size, kCarol1, 2));
    CHECK(memo != NULL && SysStringLen(memo) == 0);
    SysFreeString(memo);
    CHECK_STATUS(ZTD_GetErrorString_B(ZTD_STATUS_SAME_FINGER_EXISTS, &message), ZTD_STATUS_OK);
    CHECK(SameBstr(message, sameFingerText));
    SysFreeString(message);

    /* Remove one by serial and one through a twin. */
    CHECK_STATUS(ZTD_RemoveDataBySerial(store, bobSerial), ZTD_STATUS_OK);
    /* The serial is gone after the first removal, so the same call now finds no record. */
    CHECK_STATUS(ZTD_RemoveDataBySerial(store, bobSerial), ZTD_STATUS_ERROR);
    CHECK_STATUS(ZTD_RemoveDataByUserID_B(store, carol), ZTD_STATUS_OK);
    /* The input string still belongs to the caller after the calls, and this is its last use. */
    SysFreeString(carol);
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 1);
    CHECK_STATUS(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
    /* Only alice is left, with her old template 1 and the new template 2. */
    CHECK(templates == 2);

    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);
    /* The handler is taken off after the close, so a report made while closing still counts. */
    ZTD_SetMessageHandler(NULL, NULL);
    CHECK(reportCount == 0);

    /* The file holds what the store wrote through. */
    CHECK(ReadTextFile(path, fileUser, fileMemo) == 1);
    CHECK(strcmp(fileUser, "alice") == 0);
    CHECK(strcmp(fileMemo, "updated") == 0);

    /* Done before the result is judged, so a failed run leaves no database behind either. */
    RemoveDatabase(path);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
