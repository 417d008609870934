/*
 * Keeps one SQLite file per process and gives raw access to it beside the library under test. The
 * first call of Instance makes the folder, creates the file with its schema, and leaves one
 * connection open that Clear and Rows then share. Any failure on that connection ends the process
 * through Die, so callers get no error codes.
 */
#include "sqlite_scratch.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ztd_schema.h"
#include "ztdatabase.h"

namespace {

// std::abort skips atexit handlers, so RemoveFolder doesn't run after a failure here.
[[noreturn]] void Die(const std::string& what, sqlite3* db) {
    std::fprintf(stderr, "sqlite_scratch: %s: %s\n", what.c_str(),
                 db != nullptr ? sqlite3_errmsg(db) : "no connection");
    std::abort();
}

// The raw connection, open for the whole process; it holds no lock between statements.
sqlite3* Raw(const std::string& path) {
    static sqlite3* db = nullptr;
    // Only the first call uses `path`. SQLITE_OPEN_CREATE is left out, so the constructor has to
    // create the file before this runs.
    if (db == nullptr &&
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Die("open " + path, db);
    }
    return db;
}

void Execute(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Die(sql, db);
    }
}

std::string Column(sqlite3_stmt* statement, int column) {
    // The bytes are copied with their length, so embedded zeros survive and the result outlives
    // the next step. SQLite gives a null pointer for NULL and for a zero-length blob; both become
    // an empty string.
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return bytes != nullptr ? std::string(static_cast<const char*>(bytes), size) : std::string();
}

std::string* removeAtExit = nullptr;

void RemoveFolder() {
    if (removeAtExit != nullptr) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            // Files go first because rmdir only removes an empty folder; a name that doesn't exist
            // is passed over.
            std::remove((*removeAtExit + "/fingerprints.db" + suffix).c_str());
        }
        ::rmdir(removeAtExit->c_str());
    }
}

}  // namespace

namespace {

void ZTD_CALL DiscardReport(void* /*context*/, const char* /*text*/) {}

}  // namespace

void StartQuietStore() {
    ZTD_SetFailureMode(ZTD_FAILURE_STATUS);
    ZTD_SetMessageHandler(DiscardReport, nullptr);
    SqliteScratch::Instance();
}

SqliteScratch& SqliteScratch::Instance() {
    static SqliteScratch scratch;
    return scratch;
}

SqliteScratch::SqliteScratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ztd-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("sqlite_scratch: mkdtemp");
        std::abort();
    }
    folder_ = pattern;
    path_ = folder_ + "/fingerprints.db";
    connectionString_ =
        "Provider=SQLite;Data Source=" + path_ + ";Journal Mode=WAL;Synchronous=NORMAL";
    // A heap copy, because the static instance and its folder_ are destroyed before RemoveFolder
    // runs: the handler is registered inside the constructor, ahead of the destructor.
    removeAtExit = new std::string(folder_);
    std::atexit(RemoveFolder);

    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        Die("create " + path_, db);
    }
    Execute(db, ZTD_SQLITE_SCHEMA);
    sqlite3_close(db);
    Raw(path_);
}

void SqliteScratch::Clear() {
    // No busy timeout is set, so a lock held elsewhere ends in Die.
    Execute(Raw(path_),
            "DELETE FROM Fingerprints; DELETE FROM sqlite_sequence WHERE name = 'Fingerprints';");
}

std::vector<RawRecord> SqliteScratch::Rows() {
    sqlite3* db = Raw(path_);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo "
                           "FROM Fingerprints ORDER BY Serial",
                           -1, &statement, nullptr) != SQLITE_OK) {
        Die("prepare", db);
    }
    std::vector<RawRecord> rows;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        RawRecord row;
        row.serial = sqlite3_column_int64(statement, 0);
        row.userID = Column(statement, 1);
        row.fingerIndex = sqlite3_column_int64(statement, 2);
        row.template1 = Column(statement, 3);
        row.template2 = Column(statement, 4);
        row.memo = Column(statement, 5);
        rows.push_back(std::move(row));
    }
    // The loop stops on any code but SQLITE_ROW; without this check an error midway would pass for
    // a shorter table.
    if (rc != SQLITE_DONE) {
        Die("step", db);
    }
    sqlite3_finalize(statement);
    return rows;
}
