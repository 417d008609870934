/* A Windows ODBC client: through odbc32.dll (under Wine, Wine's own, which hands each call to
 * the host's unixODBC) it connects to the SQLite3 driver with a driver connection string, makes
 * a table with an INTEGER, a TEXT and a BLOB column, adds a row whose BLOB holds every byte
 * 0-255 bound as SQL_C_BINARY, and reads the row back. Exits 0 only when all of it is right;
 * any failed call prints the ODBC diagnostics. The ANSI calls go by their plain names, as
 * <sqlext.h> has them without UNICODE: Wine 8's odbc32 implements those, but most of its ...A
 * exports (SQLDriverConnectA, SQLExecDirectA) are stubs that end the process.
 * Usage: odbc_program <database file, made anew> [driver name, SQLite3 when not given] */
#include <windows.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Every diagnostic record that `handle` holds. */
static void PrintDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    SQLSMALLINT record;
    for (record = 1;; ++record) {
        SQLCHAR state[6];
        SQLINTEGER native = 0;
        SQLCHAR message[1024];
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, message,
                                     (SQLSMALLINT)sizeof message, &length);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        fprintf(stderr, "  diagnostic %d: [%s] native %ld: %s\n", (int)record, (char*)state,
                (long)native, (char*)message);
    }
}

/* True when `rc` is a success; otherwise counts a failure and prints what `handle` says. */
static int Succeeded(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what, int line) {
    if (SQL_SUCCEEDED(rc)) {
        return 1;
    }
    fprintf(stderr, "odbc_program.c:%d: %s returned %d\n", line, what, (int)rc);
    if (handle != SQL_NULL_HANDLE) {
        PrintDiagnostics(type, handle);
    }
    ++failures;
    return 0;
}

#define OK(call, type, handle) Succeeded((call), (type), (handle), #call, __LINE__)

#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            fprintf(stderr, "odbc_program.c:%d: failed: %s\n", __LINE__, #condition); \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

static SQLRETURN Execute(SQLHSTMT statement, const char* sql) {
    return SQLExecDirect(statement, (SQLCHAR*)sql, SQL_NTS);
}

/* The table, its row added with bound parameters, and the row read back. */
static void RoundTrip(SQLHDBC connection) {
    static const char kText[] = "a row added through odbc32";
    SQLHSTMT statement = SQL_NULL_HSTMT;
    unsigned char bytes[256];
    SQLINTEGER id = 42;
    SQLLEN id_length = 0;
    SQLLEN text_length = SQL_NTS;
    SQLLEN bytes_length = (SQLLEN)sizeof bytes;
    int i;

    for (i = 0; i < 256; ++i) {
        bytes[i] = (unsigned char)i;
    }
    if (!OK(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement), SQL_HANDLE_DBC, connection)) {
        return;
    }
    if (!OK(Execute(statement, "CREATE TABLE items (id INTEGER, name TEXT, data BLOB)"),
            SQL_HANDLE_STMT, statement) ||
        !OK(SQLPrepare(statement, (SQLCHAR*)"INSERT INTO items (id, name, data) VALUES (?, ?, ?)",
                       SQL_NTS),
            SQL_HANDLE_STMT, statement) ||
        !OK(SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0,
                             &id_length),
            SQL_HANDLE_STMT, statement) ||
        !OK(SQLBindParameter(statement, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                             sizeof kText - 1, 0, (SQLPOINTER)kText, 0, &text_length),
            SQL_HANDLE_STMT, statement) ||
        !OK(SQLBindParameter(statement, 3, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY,
                             sizeof bytes, 0, bytes, (SQLLEN)sizeof bytes, &bytes_length),
            SQL_HANDLE_STMT, statement) ||
        !OK(SQLExecute(statement), SQL_HANDLE_STMT, statement)) {
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        return;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);

    /* A new statement, so nothing bound above can stand in for what the file holds. The type
     * SQLite stored says whether the value went in as a BLOB rather than as text. */
    if (!OK(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement), SQL_HANDLE_DBC, connection)) {
        return;
    }
    if (OK(Execute(statement, "SELECT id, name, data, typeof(data), length(data) FROM items"),
           SQL_HANDLE_STMT, statement) &&
        OK(SQLFetch(statement), SQL_HANDLE_STMT, statement)) {
        SQLINTEGER read_id = 0;
        SQLCHAR read_text[128] = "";
        unsigned char read_bytes[512];
        SQLCHAR stored_type[32] = "";
        SQLINTEGER stored_length = 0;
        SQLLEN length = 0;

        if (OK(SQLGetData(statement, 1, SQL_C_SLONG, &read_id, 0, &length), SQL_HANDLE_STMT,
               statement)) {
            CHECK(read_id == 42);
        }
        if (OK(SQLGetData(statement, 2, SQL_C_CHAR, read_text, sizeof read_text, &length),
               SQL_HANDLE_STMT, statement)) {
            CHECK(length == (SQLLEN)(sizeof kText - 1));
            CHECK(strcmp((char*)read_text, kText) == 0);
        }
        memset(read_bytes, 0xAA, sizeof read_bytes);
        if (OK(SQLGetData(statement, 3, SQL_C_BINARY, read_bytes, sizeof read_bytes, &length),
               SQL_HANDLE_STMT, statement)) {
            CHECK(length == 256);
            CHECK(memcmp(read_bytes, bytes, sizeof bytes) == 0);
            if (length != 256 || memcmp(read_bytes, bytes, sizeof bytes) != 0) {
                fprintf(stderr, "  read %ld bytes, first ones: %02x %02x %02x %02x\n", (long)length,
                        read_bytes[0], read_bytes[1], read_bytes[2], read_bytes[3]);
            }
        }
        if (OK(SQLGetData(statement, 4, SQL_C_CHAR, stored_type, sizeof stored_type, &length),
               SQL_HANDLE_STMT, statement)) {
            CHECK(strcmp((char*)stored_type, "blob") == 0);
        }
        if (OK(SQLGetData(statement, 5, SQL_C_SLONG, &stored_length, 0, &length), SQL_HANDLE_STMT,
               statement)) {
            CHECK(stored_length == 256);
        }
        printf("row: id %ld, name \"%s\", data %ld bytes stored as %s\n", (long)read_id,
               (char*)read_text, (long)stored_length, (char*)stored_type);
        CHECK(SQLFetch(statement) == SQL_NO_DATA);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

int main(int argc, char** argv) {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    char in[1024];
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    SQLCHAR dbms[128];
    SQLSMALLINT dbms_length = 0;

    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: odbc_program <database file> [driver name]\n");
        return 2;
    }
    /* A run again (ctest repeats a failed one) starts from no file. */
    DeleteFileA(argv[1]);
    snprintf(in, sizeof in, "Driver={%s};Database=%s", argc == 3 ? argv[2] : "SQLite3", argv[1]);

    if (!OK(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment), SQL_HANDLE_ENV,
            SQL_NULL_HANDLE)) {
        return 1;
    }
    if (OK(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0),
           SQL_HANDLE_ENV, environment) &&
        OK(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection), SQL_HANDLE_ENV, environment)) {
        if (OK(SQLDriverConnect(connection, NULL, (SQLCHAR*)in, SQL_NTS, out, sizeof out,
                                &out_length, SQL_DRIVER_NOPROMPT),
               SQL_HANDLE_DBC, connection)) {
            printf("connected: %s\n", (char*)out);
            if (OK(SQLGetInfo(connection, SQL_DBMS_NAME, dbms, sizeof dbms, &dbms_length),
                   SQL_HANDLE_DBC, connection)) {
                printf("DBMS: %s\n", (char*)dbms);
                CHECK(strcmp((char*)dbms, "SQLite") == 0);
            }
            RoundTrip(connection);
            OK(SQLDisconnect(connection), SQL_HANDLE_DBC, connection);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, connection);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, environment);

    if (failures != 0) {
        fprintf(stderr, "odbc_program: %d failures\n", failures);
        return 1;
    }
    printf("odbc_program: all passed\n");
    return 0;
}
