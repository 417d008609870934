/* A C caller in status mode (ZTD_FAILURE_STATUS), which a C caller must choose, since an
 * exception would end it. It makes real faults happen under the library and checks how each
 * failed call ends: ZTD_STATUS_DATABASE_FAILURE, one report to its handler, the engine's
 * reason from ZTD_GetLastFailure, and a record list that still matches the table, read back
 * with the engine's own client library. It knows the library through include/ztdatabase.h
 * alone. The SQLite files are made in the working directory: under Wine it is the one Unix
 * folder that surely has a drive. Built with ZTD_TEST_POSTGRES, it does the same against the
 * PostgreSQL server that ZTD_TEST_PG_* name, and against a server of its own that it restarts.
 * Exits 0 only when every check passed. */
#if !defined(_WIN32)
/* setenv, unsetenv, mkdtemp and getpid, for the PostgreSQL cases. */
#define _POSIX_C_SOURCE 200809L
#endif

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(ZTD_TEST_POSTGRES)
#include <libpq-fe.h>
#include <unistd.h>
#endif

#include "../support/c_program.h"
#include "../support/postgres_required.h"
#include "ztdatabase.h"

enum { kMaxRecords = 8, kSeedCount = 3 };

/* ---- Reports ---- */

struct Reports {
    int count;
    char last[4096];
};
static struct Reports reports;

/* Counts and prints each report (OnReport) and keeps the last one's text. */
static void ZTD_CALL KeepReport(void* context, const char* text) {
    struct Reports* seen = (struct Reports*)context;
    OnReport(&seen->count, text);
    snprintf(seen->last, sizeof seen->last, "%s", text);
}

/* ---- The changes that a fault must refuse ---- */

enum Change {
    ADD,
    ADD_B,
    UPDATE_BY_SERIAL,
    UPDATE_BY_USER_INFO,
    REMOVE_BY_SERIAL,
    REMOVE_BY_USER_ID,
    REMOVE_BY_USER_INFO,
    REMOVE_ALL
};
static const char* const kChangeNames[] = {"ZTD_AddData",
                                           "ZTD_AddData_B",
                                           "ZTD_UpdateDataBySerial",
                                           "ZTD_UpdateDataByUserInfo",
                                           "ZTD_RemoveDataBySerial",
                                           "ZTD_RemoveDataByUserID",
                                           "ZTD_RemoveDataByUserInfo",
                                           "ZTD_RemoveAllData"};

/* How each operation's report starts. Updates and removals find the row first, so a table
 * that is gone fails them in the find. */
static const char kAddReport[] = "Database Add Error: ";
static const char kUpdateReport[] = "Database Update Error: ";
static const char kFindReport[] = "Find Record Error: ";
static const char kRemoveReport[] = "Database Remove Error: ";
static const char kClearReport[] = "Database Clear Error: ";
static const char kOpenReport[] = "Database Open Error";

/* The records every case starts with: a full-size template with zero bytes in it, a record
 * without a second template (a NULL) and with an empty memo, one with an empty first template
 * and a NULL memo. An empty first template is an empty value, as the library writes it: a
 * NULL Template1 is a row that the library cannot read. */
struct Seed {
    const char* userID;
    int32_t fingerIndex;
    uint32_t template1Size;
    uint32_t template2Size;
    unsigned char fill;
    const char* memo; /* NULL: the column is NULL */
};
static const struct Seed kSeeds[kSeedCount] = {
    {"ann", 1, 1024, 20, 0x11, "front desk"},
    {"ann", 2, 300, 0, 0x22, ""},
    {"ben", 1, 0, 512, 0x33, NULL},
};

static const unsigned char kNewTemplate[] = {0, 1, 2, 3, 250, 251, 252, 253, 0, 9};

/* The change, on the seeded records (their serials in seeded[i].serial). Each would succeed
 * on a healthy store. */
static int32_t Apply(ZTD_HANDLE store, enum Change change, const struct Record* seeded) {
    int32_t status = ZTD_STATUS_ERROR;
    switch (change) {
        case ADD:
            status =
                ZTD_AddData(store, "cat", 4, kNewTemplate, sizeof kNewTemplate, NULL, 0, "new");
            break;
        case ADD_B: {
            BSTR user = SysAllocString(OLESTR("cat"));
            BSTR memo = SysAllocString(OLESTR("new"));
            status = ZTD_AddData_B(store, user, 5, kNewTemplate, sizeof kNewTemplate, kNewTemplate,
                                   3, memo);
            SysFreeString(user);
            SysFreeString(memo);
            break;
        }
        case UPDATE_BY_SERIAL:
            status = ZTD_UpdateDataBySerial(store, seeded[2].serial, kNewTemplate,
                                            sizeof kNewTemplate, NULL, 0, "updated");
            break;
        case UPDATE_BY_USER_INFO:
            status = ZTD_UpdateDataByUserInfo(store, "ann", 2, NULL, 0, kNewTemplate,
                                              sizeof kNewTemplate, "updated");
            break;
        case REMOVE_BY_SERIAL:
            status = ZTD_RemoveDataBySerial(store, seeded[0].serial);
            break;
        case REMOVE_BY_USER_ID:
            status = ZTD_RemoveDataByUserID(store, "ann");
            break;
        case REMOVE_BY_USER_INFO:
            status = ZTD_RemoveDataByUserInfo(store, "ben", 1);
            break;
        case REMOVE_ALL:
            status = ZTD_RemoveAllData(store);
            break;
    }
    return status;
}

/* ---- Records ---- */

static void MakeRecord(const struct Seed* seed, struct Record* record) {
    uint32_t i;
    memset(record, 0, sizeof *record);
    snprintf(record->userID, sizeof record->userID, "%s", seed->userID);
    record->fingerIndex = seed->fingerIndex;
    record->template1Size = seed->template1Size;
    record->template2Size = seed->template2Size;
    for (i = 0; i < seed->template1Size; ++i) {
        record->template1[i] = (unsigned char)(seed->fill + i);
    }
    for (i = 0; i < seed->template2Size; ++i) {
        record->template2[i] = (unsigned char)(seed->fill * 3 + i);
    }
    snprintf(record->memo, sizeof record->memo, "%s", seed->memo != NULL ? seed->memo : "");
}

static int BySerial(const void* a, const void* b) {
    const int32_t left = ((const struct Record*)a)->serial;
    const int32_t right = ((const struct Record*)b)->serial;
    return (left > right) - (left < right);
}

/* The store's records in serial order, or -1. */
static int ReadList(ZTD_HANDLE store, struct Record* records) {
    int32_t count = -1;
    int32_t i;
    if (ZTD_GetDataNumber(store, &count) != ZTD_STATUS_OK || count < 0 || count > kMaxRecords) {
        fprintf(stderr, "cannot count the records (%d)\n", (int)count);
        return -1;
    }
    for (i = 0; i < count; ++i) {
        struct Record* r = &records[i];
        Clear(r);
        if (ZTD_GetDataByIndex(store, i, &r->serial, r->userID, &r->fingerIndex, r->template1,
                               &r->template1Size, r->template2, &r->template2Size,
                               r->memo) != ZTD_STATUS_OK) {
            fprintf(stderr, "cannot read record %d\n", (int)i);
            return -1;
        }
    }
    qsort(records, (size_t)count, sizeof *records, BySerial);
    return (int)count;
}

/* What tells two sets of records apart (both in serial order), or NULL when they are alike. */
static const char* Difference(const struct Record* a, int aCount, const struct Record* b,
                              int bCount) {
    static char what[160];
    int i;
    if (aCount < 0 || bCount < 0 || aCount != bCount) {
        snprintf(what, sizeof what, "%d records against %d", aCount, bCount);
        return what;
    }
    for (i = 0; i < aCount; ++i) {
        const struct Record* x = &a[i];
        const struct Record* y = &b[i];
        const char* field = NULL;
        if (x->serial != y->serial) {
            field = "serial";
        } else if (strcmp(x->userID, y->userID) != 0) {
            field = "user ID";
        } else if (x->fingerIndex != y->fingerIndex) {
            field = "finger index";
        } else if (!HasTemplate(x->template1, x->template1Size, y->template1, y->template1Size)) {
            field = "template 1";
        } else if (!HasTemplate(x->template2, x->template2Size, y->template2, y->template2Size)) {
            field = "template 2";
        } else if (strcmp(x->memo, y->memo) != 0) {
            field = "memo";
        }
        if (field != NULL) {
            snprintf(what, sizeof what, "the %s of record %d (serial %d, %s)", field, i,
                     (int)x->serial, x->userID);
            return what;
        }
    }
    return NULL;
}

#define CHECK_SAME(a, aCount, b, bCount)                                                 \
    do {                                                                                 \
        const char* difference_ = Difference(a, aCount, b, bCount);                      \
        if (difference_ != NULL) {                                                       \
            fprintf(stderr, "%s:%d: %s and %s differ: %s\n", __FILE__, __LINE__, #a, #b, \
                    difference_);                                                        \
            ++failures;                                                                  \
        }                                                                                \
    } while (0)

/* ---- The last failure of a handle ---- */

enum { kGuard = 0x5A };

static int Untouched(const char* buffer, size_t from, size_t to) {
    size_t i;
    for (i = from; i < to; ++i) {
        if ((unsigned char)buffer[i] != kGuard) {
            return 0;
        }
    }
    return 1;
}

/* The BSTR holds `text` (ASCII, as the engines' reasons are). */
static int SameText(BSTR wide, const char* text) {
    size_t i;
    const size_t length = strlen(text);
    if (wide == NULL || SysStringLen(wide) != length) {
        return 0;
    }
    for (i = 0; i < length; ++i) {
        if (wide[i] != (OLECHAR)(unsigned char)text[i]) {
            return 0;
        }
    }
    return 1;
}

/* The handle keeps a failure whose text holds `reason` (any text when NULL), and hands it out
 * whole, cut to a small buffer, not at all for a size of 0, and as a BSTR. */
static void CheckLastFailure(ZTD_HANDLE store, const char* reason) {
    char text[1024];
    char small[16];
    int32_t code = 0;
    int32_t again = 0;
    BSTR wide = NULL;

    memset(text, kGuard, sizeof text);
    CHECK_STATUS(ZTD_GetLastFailure(store, &code, text, (int32_t)sizeof text), ZTD_STATUS_OK);
    CHECK(memchr(text, 0, sizeof text) != NULL);
    text[sizeof text - 1] = 0;
    fprintf(stderr, "   last failure: code 0x%08lx, \"%s\"\n", (unsigned long)(uint32_t)code, text);
    CHECK(code < 0);
    CHECK(text[0] != 0);
    if (reason != NULL && strstr(text, reason) == NULL) {
        fprintf(stderr, "%s:%d: the last failure does not say \"%s\"\n", __FILE__, __LINE__,
                reason);
        ++failures;
    }

    /* Eight bytes with the NUL: seven of the text, and nothing after them. */
    memset(small, kGuard, sizeof small);
    CHECK_STATUS(ZTD_GetLastFailure(store, &again, small, 8), ZTD_STATUS_OK);
    CHECK(again == code);
    CHECK(memchr(small, 0, 8) != NULL);
    CHECK(Untouched(small, 8, sizeof small));
    if (memchr(small, 0, 8) != NULL) {
        CHECK(strlen(small) == (strlen(text) < 7 ? strlen(text) : 7));
        CHECK(strncmp(small, text, strlen(small)) == 0);
    }

    memset(small, kGuard, sizeof small);
    again = 0;
    CHECK_STATUS(ZTD_GetLastFailure(store, &again, small, 0), ZTD_STATUS_OK);
    CHECK(again == code);
    CHECK(Untouched(small, 0, sizeof small));
    CHECK_STATUS(ZTD_GetLastFailure(store, NULL, NULL, 8), ZTD_STATUS_OK);

    again = 0;
    CHECK_STATUS(ZTD_GetLastFailure_B(store, &again, &wide), ZTD_STATUS_OK);
    CHECK(again == code);
    CHECK(SameText(wide, text));
    SysFreeString(wide);
}

/* The handle keeps no failure. */
static void CheckNoFailure(ZTD_HANDLE store) {
    char text[64];
    int32_t code = -1;
    BSTR wide = NULL;
    memset(text, kGuard, sizeof text);
    CHECK_STATUS(ZTD_GetLastFailure(store, &code, text, (int32_t)sizeof text), ZTD_STATUS_OK);
    CHECK(code == 0);
    CHECK(text[0] == 0);
    code = -1;
    CHECK_STATUS(ZTD_GetLastFailure_B(store, &code, &wide), ZTD_STATUS_OK);
    CHECK(code == 0);
    CHECK(wide != NULL && SysStringLen(wide) == 0);
    SysFreeString(wide);
}

/* The change fails in the database layer: the status says so, one report starting with
 * `report` reaches the handler, and the handle tells the reason. */
static void ExpectDatabaseFailure(ZTD_HANDLE store, enum Change change, const char* report,
                                  const struct Record* seeded, const char* reason) {
    const int before = reports.count;
    const int32_t status = Apply(store, change, seeded);
    fprintf(stderr, "-- %s gave %d\n", kChangeNames[change], (int)status);
    CHECK(status == ZTD_STATUS_DATABASE_FAILURE);
    CHECK(reports.count == before + 1);
    if (reports.count > before && strncmp(reports.last, report, strlen(report)) != 0) {
        fprintf(stderr, "%s:%d: the report does not start with \"%s\"\n", __FILE__, __LINE__,
                report);
        ++failures;
    }
    CheckLastFailure(store, reason);
}

/* ---- Faults ---- */

enum Engine { SQLITE, POSTGRES };
enum { ON_SQLITE = 1, ON_POSTGRES = 2, ON_OWN_SERVER = 4 };

struct PgServer;
struct Fixture;

struct Attempt {
    enum Change change;
    const char* report; /* how its report starts; NULL ends the list */
    const char* reason; /* when it is not the fault's */
};

struct Fault {
    const char* id; /* names the case's file or schema */
    const char* what;
    unsigned engines;
    const char* settings; /* added to the connection string, or NULL */
    int rollbackJournal;  /* SQLite: the file has a rollback journal rather than WAL */
    int beforeOpen;       /* made before the store opens */
    int (*make)(struct Fixture*);
    int (*undo)(struct Fixture*); /* NULL: the fault stays */
    int tableGone;                /* the fault takes the table away */
    const char* reason;           /* what the last failure says, in the engine's words */
    struct Attempt attempts[6];
};

#if defined(ZTD_TEST_POSTGRES)
struct PgServer {
    char host[128];
    char port[16];
    char database[64];
    char user[64];
    char password[256];
    char script[512]; /* scripts/pg_server.sh */
    char dir[256];    /* the folder of a server of our own, or empty */
};
#endif

struct Fixture {
    enum Engine engine;
    const struct Fault* fault;
    ZTD_HANDLE store;
    char connection[1024];
    const char* password;
    struct Record seeded[kSeedCount];
    char path[128]; /* SQLite */
    sqlite3* lite;
#if defined(ZTD_TEST_POSTGRES)
    const struct PgServer* server;
    PGconn* pg;
    char schema[96];
#endif
};

static int LiteExec(sqlite3* db, const char* sql) {
    char* error = NULL;
    const int ok = sqlite3_exec(db, sql, NULL, NULL, &error) == SQLITE_OK;
    if (!ok) {
        fprintf(stderr, "sqlite3 refused \"%s\": %s\n", sql, error != NULL ? error : "?");
    }
    sqlite3_free(error);
    return ok;
}

/* Inserts the record with the seed's NULLs; returns its serial, or -1. */
static int32_t LiteInsert(sqlite3* db, const struct Seed* seed, const struct Record* record) {
    sqlite3_stmt* statement = NULL;
    int32_t serial = -1;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, "
                           "Memo) VALUES (?, ?, ?, ?, ?)",
                           -1, &statement, NULL) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, record->userID, -1, SQLITE_STATIC);
        sqlite3_bind_int(statement, 2, record->fingerIndex);
        sqlite3_bind_blob(statement, 3, record->template1, (int)record->template1Size,
                          SQLITE_STATIC);
        if (record->template2Size == 0) {
            sqlite3_bind_null(statement, 4);
        } else {
            sqlite3_bind_blob(statement, 4, record->template2, (int)record->template2Size,
                              SQLITE_STATIC);
        }
        if (seed->memo == NULL) {
            sqlite3_bind_null(statement, 5);
        } else {
            sqlite3_bind_text(statement, 5, record->memo, -1, SQLITE_STATIC);
        }
        if (sqlite3_step(statement) == SQLITE_DONE) {
            serial = (int32_t)sqlite3_last_insert_rowid(db);
        }
    }
    if (serial < 0) {
        fprintf(stderr, "cannot insert %s: %s\n", record->userID, sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    return serial;
}

static void CopyBytes(unsigned char* to, uint32_t* size, const void* from, size_t length) {
    *size = from != NULL ? (uint32_t)(length > 1024 ? 1024 : length) : 0;
    if (*size > 0) {
        memcpy(to, from, *size);
    }
}

/* Every row of the file in serial order, read on a connection of its own; -1 when the file
 * cannot be read. */
static int LiteReadRows(const char* path, struct Record* rows) {
    sqlite3* db = NULL;
    sqlite3_stmt* statement = NULL;
    int count = -1;
    int step = SQLITE_ERROR;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo "
                           "FROM Fingerprints ORDER BY Serial",
                           -1, &statement, NULL) == SQLITE_OK) {
        count = 0;
        while (count < kMaxRecords && (step = sqlite3_step(statement)) == SQLITE_ROW) {
            struct Record* r = &rows[count++];
            const unsigned char* user = sqlite3_column_text(statement, 1);
            const unsigned char* memo = sqlite3_column_text(statement, 5);
            memset(r, 0, sizeof *r);
            r->serial = sqlite3_column_int(statement, 0);
            snprintf(r->userID, sizeof r->userID, "%s", user != NULL ? (const char*)user : "");
            r->fingerIndex = sqlite3_column_int(statement, 2);
            CopyBytes(r->template1, &r->template1Size, sqlite3_column_blob(statement, 3),
                      (size_t)sqlite3_column_bytes(statement, 3));
            CopyBytes(r->template2, &r->template2Size, sqlite3_column_blob(statement, 4),
                      (size_t)sqlite3_column_bytes(statement, 4));
            snprintf(r->memo, sizeof r->memo, "%s", memo != NULL ? (const char*)memo : "");
        }
        if (step != SQLITE_DONE) {
            count = -1;
        }
    }
    if (count < 0) {
        fprintf(stderr, "cannot read the rows of %s: %s\n", path, sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

#if defined(ZTD_TEST_POSTGRES)
static char applicationName[64];

static int PgSucceeded(PGconn* pg, PGresult* result, const char* sql) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return 1;
    }
    fprintf(stderr, "the server refused \"%s\": %s", sql, PQerrorMessage(pg));
    return 0;
}

static int PgExec(PGconn* pg, const char* sql) {
    PGresult* result = PQexec(pg, sql);
    const int ok = PgSucceeded(pg, result, sql);
    PQclear(result);
    return ok;
}

/* The first column of the first row as a number, or -1. */
static long PgNumber(PGconn* pg, const char* sql) {
    PGresult* result = PQexec(pg, sql);
    long number = -1;
    if (PgSucceeded(pg, result, sql) && PQntuples(result) > 0) {
        number = strtol(PQgetvalue(result, 0, 0), NULL, 10);
    }
    PQclear(result);
    return number;
}

static int32_t PgInsert(PGconn* pg, const struct Seed* seed, const struct Record* record) {
    static const char sql[] =
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, Memo) "
        "VALUES ($1, $2, $3, $4, $5) RETURNING Serial";
    char finger[16];
    const char* values[5];
    int lengths[5] = {0, 0, (int)record->template1Size, (int)record->template2Size, 0};
    const int formats[5] = {0, 0, 1, 1, 0};
    PGresult* result;
    int32_t serial = -1;
    snprintf(finger, sizeof finger, "%d", (int)record->fingerIndex);
    values[0] = record->userID;
    values[1] = finger;
    values[2] = (const char*)record->template1;
    values[3] = record->template2Size > 0 ? (const char*)record->template2 : NULL;
    values[4] = seed->memo != NULL ? record->memo : NULL;
    result = PQexecParams(pg, sql, 5, NULL, values, lengths, formats, 0);
    if (PgSucceeded(pg, result, sql) && PQntuples(result) == 1) {
        serial = (int32_t)strtol(PQgetvalue(result, 0, 0), NULL, 10);
    }
    PQclear(result);
    return serial;
}

static void PgCopyBytes(PGresult* result, int row, int column, unsigned char* to, uint32_t* size) {
    size_t length = 0;
    unsigned char* bytes;
    *size = 0;
    if (PQgetisnull(result, row, column)) {
        return;
    }
    bytes = PQunescapeBytea((const unsigned char*)PQgetvalue(result, row, column), &length);
    if (bytes != NULL) {
        CopyBytes(to, size, bytes, length);
        PQfreemem(bytes);
    }
}

static int PgReadRows(PGconn* pg, struct Record* rows) {
    static const char sql[] =
        "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo FROM Fingerprints "
        "ORDER BY Serial";
    PGresult* result = PQexec(pg, sql);
    int count = -1;
    int i;
    if (PgSucceeded(pg, result, sql) && PQntuples(result) <= kMaxRecords) {
        count = PQntuples(result);
        for (i = 0; i < count; ++i) {
            struct Record* r = &rows[i];
            memset(r, 0, sizeof *r);
            r->serial = (int32_t)strtol(PQgetvalue(result, i, 0), NULL, 10);
            snprintf(r->userID, sizeof r->userID, "%s", PQgetvalue(result, i, 1));
            r->fingerIndex = (int32_t)strtol(PQgetvalue(result, i, 2), NULL, 10);
            PgCopyBytes(result, i, 3, r->template1, &r->template1Size);
            PgCopyBytes(result, i, 4, r->template2, &r->template2Size);
            snprintf(r->memo, sizeof r->memo, "%s", PQgetvalue(result, i, 5));
        }
    }
    PQclear(result);
    return count;
}
#endif

/* ---- What a fixture does, whatever its engine ---- */

static int Exec(struct Fixture* f, const char* sql) {
#if defined(ZTD_TEST_POSTGRES)
    if (f->engine == POSTGRES) {
        return PgExec(f->pg, sql);
    }
#endif
    return LiteExec(f->lite, sql);
}

static int ReadRows(struct Fixture* f, struct Record* rows) {
#if defined(ZTD_TEST_POSTGRES)
    if (f->engine == POSTGRES) {
        return PgReadRows(f->pg, rows);
    }
#endif
    return LiteReadRows(f->path, rows);
}

static int HasTable(struct Fixture* f) {
    sqlite3_stmt* statement = NULL;
    int found = 0;
#if defined(ZTD_TEST_POSTGRES)
    if (f->engine == POSTGRES) {
        return PgNumber(f->pg,
                        "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'fingerprints' "
                        "AND schemaname = current_schema()") != 0;
    }
#endif
    if (sqlite3_prepare_v2(f->lite,
                           "SELECT COUNT(*) FROM sqlite_master WHERE name = 'Fingerprints'", -1,
                           &statement, NULL) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        found = sqlite3_column_int(statement, 0) != 0;
    }
    sqlite3_finalize(statement);
    return found;
}

/* A trigger "refuse" that raises before each row of `event`. */
static int Refuse(struct Fixture* f, const char* event) {
    char sql[512];
    if (f->engine == POSTGRES) {
        snprintf(sql, sizeof sql,
                 "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'station is read-only'; END$$; "
                 "CREATE TRIGGER refuse BEFORE %s ON Fingerprints FOR EACH ROW "
                 "EXECUTE FUNCTION refuse()",
                 event);
    } else {
        snprintf(sql, sizeof sql,
                 "CREATE TRIGGER refuse BEFORE %s ON Fingerprints "
                 "BEGIN SELECT RAISE(ABORT, 'station is read-only'); END;",
                 event);
    }
    return Exec(f, sql);
}

static int RefuseInserts(struct Fixture* f) {
    return Refuse(f, "INSERT");
}
static int RefuseUpdates(struct Fixture* f) {
    return Refuse(f, "UPDATE");
}
static int RefuseDeletes(struct Fixture* f) {
    return Refuse(f, "DELETE");
}
static int AllowChanges(struct Fixture* f) {
    return Exec(f, f->engine == POSTGRES
                       ? "DROP TRIGGER refuse ON Fingerprints; DROP FUNCTION refuse()"
                       : "DROP TRIGGER refuse");
}

/* Another connection takes the write lock and keeps it past the store's busy timeout. */
static int HoldWriteLock(struct Fixture* f) {
    return Exec(f, "BEGIN EXCLUSIVE");
}
static int ReleaseWriteLock(struct Fixture* f) {
    return Exec(f, "COMMIT");
}

/* A write version of 3 in the header (byte 18): SQLite reads such a file but writes nothing
 * to it, whoever we are (root passes any chmod). */
static int MarkReadOnly(struct Fixture* f) {
    FILE* file;
    int ok;
    sqlite3_close(f->lite);
    f->lite = NULL;
    file = fopen(f->path, "r+b");
    ok = file != NULL && fseek(file, 18, SEEK_SET) == 0 && fputc(3, file) == 3;
    if (file != NULL && fclose(file) != 0) {
        ok = 0;
    }
    if (!ok) {
        fprintf(stderr, "cannot mark %s read-only\n", f->path);
        return 0;
    }
    return sqlite3_open_v2(f->path, &f->lite, SQLITE_OPEN_READWRITE, NULL) == SQLITE_OK;
}

static int DropTable(struct Fixture* f) {
    return Exec(f, "DROP TABLE Fingerprints");
}

#if defined(ZTD_TEST_POSTGRES)
/* The server ends the store's sessions, as an administrator's pg_terminate_backend does; it
 * waits until they are gone. */
static int EndStoreSessions(struct Fixture* f) {
    char sql[256];
    long ended;
    /* Materialized, so that only the store's sessions are asked to end. */
    snprintf(sql, sizeof sql,
             "WITH store AS MATERIALIZED (SELECT pid FROM pg_stat_activity "
             "WHERE application_name = '%s') "
             "SELECT COUNT(*) FROM store WHERE pg_terminate_backend(pid, 10000)",
             applicationName);
    ended = PgNumber(f->pg, sql);
    fprintf(stderr, "   ended %ld session(s) of %s\n", ended, applicationName);
    return ended >= 1;
}

static int RunServerScript(const struct PgServer* server, const char* command) {
    char line[1024];
    if (strchr(server->script, '\'') != NULL || strchr(server->dir, '\'') != NULL) {
        fprintf(stderr, "cannot quote %s %s\n", server->script, server->dir);
        return 0;
    }
    snprintf(line, sizeof line, "'%s' %s '%s' >/dev/null", server->script, command, server->dir);
    return system(line) == 0;
}

static int RestartServer(struct Fixture* f) {
    return RunServerScript(f->server, "restart");
}

/* Our own connection went down with the server too. */
static int Reconnect(struct Fixture* f) {
    PQreset(f->pg);
    if (PQstatus(f->pg) != CONNECTION_OK) {
        fprintf(stderr, "cannot connect again: %s", PQerrorMessage(f->pg));
        return 0;
    }
    return 1;
}
#endif

static const char kRefusal[] = "station is read-only";

#if defined(ZTD_TEST_POSTGRES)
/* libpq's words when the call finds the connection closed. */
static const char kConnectionClosed[] = "server closed the connection unexpectedly";
/* The store's own connection comes back by itself. */
static int NothingToUndo(struct Fixture* f) {
    (void)f;
    return 1;
}
#endif

static const struct Fault kFaults[] = {
    {.id = "insert_trigger",
     .what = "a trigger refuses every insert",
     .engines = ON_SQLITE | ON_POSTGRES,
     .make = RefuseInserts,
     .undo = AllowChanges,
     .reason = kRefusal,
     .attempts = {{ADD, kAddReport, NULL}, {ADD_B, kAddReport, NULL}}},
    {.id = "update_trigger",
     .what = "a trigger refuses every update",
     .engines = ON_SQLITE | ON_POSTGRES,
     .make = RefuseUpdates,
     .undo = AllowChanges,
     .reason = kRefusal,
     .attempts = {{UPDATE_BY_SERIAL, kUpdateReport, NULL},
                  {UPDATE_BY_USER_INFO, kUpdateReport, NULL}}},
    {.id = "delete_trigger",
     .what = "a trigger refuses every delete",
     .engines = ON_SQLITE | ON_POSTGRES,
     .make = RefuseDeletes,
     .undo = AllowChanges,
     .reason = kRefusal,
     .attempts = {{REMOVE_BY_SERIAL, kRemoveReport, NULL},
                  {REMOVE_BY_USER_ID, kRemoveReport, NULL},
                  {REMOVE_BY_USER_INFO, kRemoveReport, NULL},
                  {REMOVE_ALL, kClearReport, NULL}}},
    {.id = "lock",
     .what = "another connection holds the write lock past the busy timeout",
     .engines = ON_SQLITE,
     .settings = "Busy Timeout=200",
     .make = HoldWriteLock,
     .undo = ReleaseWriteLock,
     .reason = "database is locked",
     .attempts = {{ADD, kAddReport, NULL},
                  {UPDATE_BY_SERIAL, kUpdateReport, NULL},
                  {REMOVE_BY_SERIAL, kRemoveReport, NULL}}},
    {.id = "read_only",
     .what = "the file may only be read",
     .engines = ON_SQLITE,
     .settings = "Journal Mode=DELETE",
     .rollbackJournal = 1,
     .beforeOpen = 1,
     .make = MarkReadOnly,
     .reason = "attempt to write a readonly database",
     .attempts = {{ADD, kAddReport, NULL},
                  {UPDATE_BY_SERIAL, kUpdateReport, NULL},
                  {REMOVE_BY_SERIAL, kRemoveReport, NULL},
                  {REMOVE_ALL, kClearReport, NULL}}},
    {.id = "dropped_table",
     .what = "another connection dropped the table",
     .engines = ON_SQLITE,
     .make = DropTable,
     .tableGone = 1,
     .reason = "no such table: Fingerprints",
     /* The clear last: after a clear that fails this way the store has no rowset to find in. */
     .attempts = {{ADD, kAddReport, NULL},
                  {UPDATE_BY_SERIAL, kFindReport, NULL},
                  {REMOVE_BY_SERIAL, kFindReport, NULL},
                  {REMOVE_BY_USER_ID, kFindReport, NULL},
                  {REMOVE_ALL, kClearReport, NULL}}},
#if defined(ZTD_TEST_POSTGRES)
    /* The call that meets the lost connection fails; the next one connects again by itself. */
    {.id = "ended_session",
     .what = "the server ended the store's session",
     .engines = ON_POSTGRES,
     .make = EndStoreSessions,
     .undo = NothingToUndo,
     .reason = kConnectionClosed,
     .attempts = {{ADD, kAddReport, NULL}}},
    {.id = "restart",
     .what = "the server restarted",
     .engines = ON_OWN_SERVER,
     .make = RestartServer,
     .undo = Reconnect,
     .reason = kConnectionClosed,
     .attempts = {{ADD, kAddReport, NULL}}},
#endif
};

/* ---- The fixture: a fresh table per case ---- */

static const char kRollbackJournalSchema[] = ZTD_TEST_ROLLBACK_JOURNAL_SCHEMA;

#if defined(ZTD_TEST_POSTGRES)
static const char kPostgresSchema[] = ZTD_POSTGRES_SCHEMA;

static char pgOptions[160];

/* A schema of the case's own holding the table; our connection names it itself, and the
 * library's connections find it through PGOPTIONS, set before each open. */
static int CreatePostgresTable(struct Fixture* f) {
    char sql[256];
    const char* keys[] = {"host",     "port",    "dbname",           "user",
                          "password", "options", "application_name", NULL};
    const char* values[8];
    snprintf(f->schema, sizeof f->schema, "ztd_status_mode_%ld_%s", (long)getpid(), f->fault->id);
    snprintf(pgOptions, sizeof pgOptions, "-c search_path=%s -c client_min_messages=warning",
             f->schema);
    values[0] = f->server->host;
    values[1] = f->server->port;
    values[2] = f->server->database;
    values[3] = f->server->user;
    values[4] = f->server->password;
    values[5] = pgOptions;
    values[6] = "ztd_status_mode_test";
    values[7] = NULL;
    f->pg = PQconnectdbParams(keys, values, 0);
    if (PQstatus(f->pg) != CONNECTION_OK) {
        fprintf(stderr, "cannot connect to %s:%s: %s", f->server->host, f->server->port,
                PQerrorMessage(f->pg));
        return 0;
    }
    snprintf(sql, sizeof sql, "DROP SCHEMA IF EXISTS %s CASCADE; CREATE SCHEMA %s", f->schema,
             f->schema);
    snprintf(f->connection, sizeof f->connection,
             "Provider=PostgreSQL;Host=%s;Port=%s;Database=%s;User ID=%s;Application Name=%s",
             f->server->host, f->server->port, f->server->database, f->server->user,
             applicationName);
    f->password = f->server->password;
    return PgExec(f->pg, sql) && PgExec(f->pg, kPostgresSchema);
}
#endif

static void RemoveFile(const char* path) {
    static const char* const sides[] = {"", "-wal", "-shm", "-journal"};
    char name[160];
    size_t i;
    for (i = 0; i < sizeof sides / sizeof sides[0]; ++i) {
        snprintf(name, sizeof name, "%s%s", path, sides[i]);
        remove(name);
    }
}

static int CreateSqliteFile(struct Fixture* f) {
    snprintf(f->path, sizeof f->path, "status_mode_%s.db", f->fault->id);
    snprintf(f->connection, sizeof f->connection, "Data Source=%s", f->path);
    RemoveFile(f->path);
    if (sqlite3_open_v2(f->path, &f->lite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) !=
        SQLITE_OK) {
        fprintf(stderr, "cannot create %s\n", f->path);
        return 0;
    }
    return LiteExec(f->lite, f->fault->rollbackJournal ? kRollbackJournalSchema : kSchema);
}

static int32_t OpenStore(struct Fixture* f) {
    int32_t status;
#if defined(ZTD_TEST_POSTGRES)
    if (f->engine == POSTGRES) {
        setenv("PGOPTIONS", pgOptions, 1);
    }
#endif
    f->store = NULL;
    status = ZTD_Open(f->connection, NULL, f->password, &f->store);
    if (status != ZTD_STATUS_OK) {
        fprintf(stderr, "ZTD_Open(\"%s\") gave %d\n", f->connection, (int)status);
        if (f->store != NULL) {
            ZTD_Close(f->store);
            f->store = NULL;
        }
    }
    return status;
}

/* A fresh table for the case with the seeded rows, the fault made when it comes before the
 * open, and a store open on it. Returns 0 when the case cannot go on. */
static int OpenFixture(struct Fixture* f, enum Engine engine, const struct PgServer* server,
                       const struct Fault* fault) {
    int i;
    int ok;
    memset(f, 0, sizeof *f);
    f->engine = engine;
    f->fault = fault;
#if defined(ZTD_TEST_POSTGRES)
    f->server = server;
    ok = engine == POSTGRES ? CreatePostgresTable(f) : CreateSqliteFile(f);
#else
    (void)server;
    ok = CreateSqliteFile(f);
#endif
    for (i = 0; ok && i < kSeedCount; ++i) {
        MakeRecord(&kSeeds[i], &f->seeded[i]);
#if defined(ZTD_TEST_POSTGRES)
        if (engine == POSTGRES) {
            f->seeded[i].serial = PgInsert(f->pg, &kSeeds[i], &f->seeded[i]);
        } else
#endif
        {
            f->seeded[i].serial = LiteInsert(f->lite, &kSeeds[i], &f->seeded[i]);
        }
        ok = f->seeded[i].serial > 0;
    }
    if (ok && fault->settings != NULL) {
        const size_t used = strlen(f->connection);
        snprintf(f->connection + used, sizeof f->connection - used, ";%s", fault->settings);
    }
    if (ok && fault->beforeOpen) {
        ok = fault->make(f);
    }
    return ok && OpenStore(f) == ZTD_STATUS_OK;
}

static void CloseFixture(struct Fixture* f) {
    if (f->store != NULL) {
        CHECK_STATUS(ZTD_Close(f->store), ZTD_STATUS_OK);
    }
    sqlite3_close(f->lite);
#if defined(ZTD_TEST_POSTGRES)
    if (f->pg != NULL) {
        char sql[160];
        snprintf(sql, sizeof sql, "DROP SCHEMA IF EXISTS %s CASCADE", f->schema);
        if (PQstatus(f->pg) == CONNECTION_OK) {
            PgExec(f->pg, sql);
        }
        PQfinish(f->pg);
    }
#endif
}

/* ---- One case: a fault, every change it must refuse, and the state afterwards ---- */

static void RunCase(enum Engine engine, const struct PgServer* server, const struct Fault* fault) {
    struct Fixture f;
    struct Record before[kMaxRecords];
    struct Record list[kMaxRecords];
    struct Record rows[kMaxRecords];
    const struct Attempt* attempt;
    int listed;

    fprintf(stderr, "== %s: %s\n", engine == SQLITE ? "SQLite" : "PostgreSQL", fault->what);
    if (!OpenFixture(&f, engine, server, fault)) {
        fprintf(stderr, "%s:%d: the case could not be set up\n", __FILE__, __LINE__);
        ++failures;
        CloseFixture(&f);
        return;
    }
    /* The open loaded every seeded row. */
    listed = ReadList(f.store, before);
    CHECK_SAME(before, listed, f.seeded, kSeedCount);
    CheckNoFailure(f.store);

    if (!fault->beforeOpen) {
        CHECK(fault->make(&f));
    }
    for (attempt = fault->attempts; attempt->report != NULL; ++attempt) {
        int now;
        ExpectDatabaseFailure(f.store, attempt->change, attempt->report, f.seeded,
                              attempt->reason != NULL ? attempt->reason : fault->reason);
        /* The list stands as it did; the read that shows it succeeds and clears the failure. */
        now = ReadList(f.store, list);
        CHECK_SAME(list, now, before, listed);
        CheckNoFailure(f.store);
    }

    if (fault->undo != NULL) {
        CHECK(fault->undo(&f));
    }
    if (fault->tableGone) {
        CHECK(!HasTable(&f));
    } else {
        /* The table holds what the list held: no failed change reached it. */
        const int stored = ReadRows(&f, rows);
        const int now = ReadList(f.store, list);
        CHECK_SAME(rows, stored, before, listed);
        CHECK_SAME(list, now, before, listed);
    }

    if (fault->undo != NULL) {
        /* With the fault gone the same change goes through: the failed one left nothing behind
         * (an add finds no record of its own to be a duplicate of). */
        const int reportsBefore = reports.count;
        CHECK_STATUS(Apply(f.store, fault->attempts[0].change, f.seeded), ZTD_STATUS_OK);
        CHECK(reports.count == reportsBefore);
        CheckNoFailure(f.store);
        {
            const int stored = ReadRows(&f, rows);
            const int now = ReadList(f.store, list);
            CHECK_SAME(list, now, rows, stored);
            CHECK(Difference(list, now, before, listed) != NULL);
        }
    }
    CloseFixture(&f);
}

/* ---- A store that could not be opened ---- */

static void CheckFailedOpen(void) {
    static const char path[] = "status_mode_missing.db";
    /* SQLite's words, and HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). */
    static const char reason[] = "unable to open database file";
    const int32_t fileNotFound = (int32_t)0x80070002u;
    ZTD_HANDLE store = NULL;
    int32_t count = -1;
    int32_t code = 0;
    int before;
    FILE* created;

    fprintf(stderr, "== SQLite: the file to open does not exist\n");
    RemoveFile(path);
    before = reports.count;
    CHECK_STATUS(ZTD_Open("Data Source=status_mode_missing.db", NULL, NULL, &store),
                 ZTD_STATUS_ERROR);
    CHECK(reports.count == before + 1);
    CHECK(strncmp(reports.last, kOpenReport, strlen(kOpenReport)) == 0);
    CHECK(store != NULL);
    if (store == NULL) {
        return;
    }
    CheckLastFailure(store, reason);
    CHECK_STATUS(ZTD_GetLastFailure(store, &code, NULL, 0), ZTD_STATUS_OK);
    CHECK(code == fileNotFound);
    CHECK_STATUS(ZTD_GetLastFailure(store, NULL, NULL, -1), ZTD_STATUS_INVALID_PARAMETERS);
    CHECK_STATUS(ZTD_GetLastFailure(NULL, &code, NULL, 0), ZTD_STATUS_INVALID_PARAMETERS);

    /* Reading answers from the empty list, and clears the failure. */
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 0);
    CheckNoFailure(store);

    /* No table keeps a change to this store: it is refused with the open's reason, and adds
     * nothing. That failure was reported when the open failed; the refusal adds no report. */
    before = reports.count;
    CHECK_STATUS(Apply(store, ADD, NULL), ZTD_STATUS_DATABASE_FAILURE); /* no serials needed */
    CHECK(reports.count == before);
    CheckLastFailure(store, reason);
    CHECK_STATUS(ZTD_GetLastFailure(store, &code, NULL, 0), ZTD_STATUS_OK);
    CHECK(code == fileNotFound);
    CHECK_STATUS(ZTD_GetDataNumber(store, &count), ZTD_STATUS_OK);
    CHECK(count == 0);
    CHECK_STATUS(ZTD_Close(store), ZTD_STATUS_OK);

    /* The library never creates a file. */
    created = fopen(path, "rb");
    CHECK(created == NULL);
    if (created != NULL) {
        fclose(created);
    }
}

/* ---- PostgreSQL servers ---- */

#if defined(ZTD_TEST_POSTGRES)
static int ReadSecret(const char* path, char* secret, size_t size) {
    FILE* file = fopen(path, "r");
    int ok = file != NULL && fgets(secret, (int)size, file) != NULL;
    if (file != NULL) {
        fclose(file);
    }
    if (ok) {
        secret[strcspn(secret, "\r\n")] = 0;
    }
    return ok;
}

static int Copy(char* to, size_t size, const char* from) {
    if (from == NULL || from[0] == 0 || strlen(from) >= size) {
        return 0;
    }
    memcpy(to, from, strlen(from) + 1);
    return 1;
}

/* The server that ZTD_TEST_PG_* name, or 0 when they name none. */
static int SharedServer(struct PgServer* server) {
    memset(server, 0, sizeof *server);
    return Copy(server->host, sizeof server->host, getenv("ZTD_TEST_PG_HOST")) &&
           Copy(server->port, sizeof server->port, getenv("ZTD_TEST_PG_PORT")) &&
           Copy(server->database, sizeof server->database, getenv("ZTD_TEST_PG_DATABASE")) &&
           Copy(server->user, sizeof server->user, getenv("ZTD_TEST_PG_USER")) &&
           getenv("ZTD_TEST_PG_PASSWORD_FILE") != NULL &&
           ReadSecret(getenv("ZTD_TEST_PG_PASSWORD_FILE"), server->password,
                      sizeof server->password);
}

/* The value of `key` in the env file that pg_server.sh writes. */
static int EnvValue(const char* text, const char* key, char* value, size_t size) {
    const size_t keyLength = strlen(key);
    const char* line = text;
    while (line != NULL && *line != 0) {
        if (strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
            const char* start = line + keyLength + 1;
            const size_t length = strcspn(start, "\r\n");
            if (length >= size) {
                return 0;
            }
            memcpy(value, start, length);
            value[length] = 0;
            return 1;
        }
        line = strchr(line, '\n');
        line = line != NULL ? line + 1 : NULL;
    }
    return 0;
}

/* A server of our own, started with pg_server.sh in a new folder under /tmp (its user must
 * reach the folder). */
static int StartOwnServer(const char* script, struct PgServer* server) {
    char folder[] = "/tmp/ztd-status-mode-pg.XXXXXX";
    char path[512];
    char text[2048];
    char passwordFile[512];
    size_t length = 0;
    FILE* env;
    memset(server, 0, sizeof *server);
    if (mkdtemp(folder) == NULL || !Copy(server->script, sizeof server->script, script)) {
        return 0;
    }
    Copy(server->dir, sizeof server->dir, folder);
    if (!RunServerScript(server, "start")) {
        return 0;
    }
    snprintf(path, sizeof path, "%s/env", server->dir);
    env = fopen(path, "r");
    if (env != NULL) {
        length = fread(text, 1, sizeof text - 1, env);
        fclose(env);
    }
    text[length] = 0;
    return EnvValue(text, "ZTD_TEST_PG_HOST", server->host, sizeof server->host) &&
           EnvValue(text, "ZTD_TEST_PG_PORT", server->port, sizeof server->port) &&
           EnvValue(text, "ZTD_TEST_PG_DATABASE", server->database, sizeof server->database) &&
           EnvValue(text, "ZTD_TEST_PG_USER", server->user, sizeof server->user) &&
           EnvValue(text, "ZTD_TEST_PG_PASSWORD_FILE", passwordFile, sizeof passwordFile) &&
           ReadSecret(passwordFile, server->password, sizeof server->password);
}

static void RunFaultsOn(unsigned engines, const struct PgServer* server) {
    size_t i;
    for (i = 0; i < sizeof kFaults / sizeof kFaults[0]; ++i) {
        if (kFaults[i].engines & engines) {
            RunCase(POSTGRES, server, &kFaults[i]);
        }
    }
}

static void RunPostgresCases(void) {
    struct PgServer shared;
    struct PgServer own;
    const char* script = getenv("ZTD_TEST_PG_SERVER_SCRIPT");
    const char* options = getenv("PGOPTIONS");
    char savedOptions[256] = "";
    const int hadOptions = options != NULL && Copy(savedOptions, sizeof savedOptions, options);

    if (!SharedServer(&shared)) {
        fprintf(stderr,
                "== PostgreSQL: skipped, ZTD_TEST_PG_* name no server "
                "(scripts/test.sh starts one)\n");
        if (ZtdTestPostgresRequired()) {
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, ZTD_TEST_REQUIRE_POSTGRES_HINT);
            ++failures;
        }
        return;
    }
    snprintf(applicationName, sizeof applicationName, "ztd_status_mode_%ld", (long)getpid());
    RunFaultsOn(ON_POSTGRES, &shared);

    if (script == NULL || script[0] == 0) {
        fprintf(stderr,
                "== PostgreSQL: the restart skipped, ZTD_TEST_PG_SERVER_SCRIPT is not set\n");
        if (ZtdTestPostgresRequired()) {
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, ZTD_TEST_REQUIRE_POSTGRES_HINT);
            ++failures;
        }
    } else {
        if (StartOwnServer(script, &own)) {
            RunFaultsOn(ON_OWN_SERVER, &own);
        } else {
            fprintf(stderr, "%s:%d: %s could not start a server\n", __FILE__, __LINE__, script);
            ++failures;
        }
        if (own.dir[0] != 0) {
            CHECK(RunServerScript(&own, "stop"));
        }
    }
    if (hadOptions) {
        setenv("PGOPTIONS", savedOptions, 1);
    } else {
        unsetenv("PGOPTIONS");
    }
}
#endif

/* ---- The program ---- */

int main(void) {
    char message[64];
    size_t i;

    ZTD_SetMessageHandler(KeepReport, &reports);
    CHECK_STATUS(ZTD_SetFailureMode(ZTD_FAILURE_STATUS), ZTD_STATUS_OK);
    /* An unknown mode changes nothing: had it left status mode, the first fault below would
     * end the program. */
    CHECK_STATUS(ZTD_SetFailureMode(7), ZTD_STATUS_INVALID_PARAMETERS);

    memset(message, kGuard, sizeof message);
    CHECK_STATUS(ZTD_GetErrorString(ZTD_STATUS_DATABASE_FAILURE, message), ZTD_STATUS_OK);
    CHECK(memchr(message, 0, 26) != NULL);
    message[sizeof message - 1] = 0;
    CHECK(message[0] != 0);
    fprintf(stderr, "ZTD_STATUS_DATABASE_FAILURE: \"%s\"\n", message);

    CheckFailedOpen();
    for (i = 0; i < sizeof kFaults / sizeof kFaults[0]; ++i) {
        if (kFaults[i].engines & ON_SQLITE) {
            RunCase(SQLITE, NULL, &kFaults[i]);
        }
    }
#if defined(ZTD_TEST_POSTGRES)
    RunPostgresCases();
#endif

    CHECK_STATUS(ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION), ZTD_STATUS_OK);
    ZTD_SetMessageHandler(NULL, NULL);
    if (failures != 0) {
        fprintf(stderr, "status_mode_program: %d check(s) failed\n", failures);
        return 1;
    }
    fprintf(stderr, "status_mode_program: every check passed\n");
    return 0;
}
