#include "platform/ado/sqlite/sqlite_errors.h"

#include <sqlite3.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/ado/hresults.h"
#include "platform/ado/sqlite/sqlite_text.h"
#include "platform/win32/last_error.h"

namespace ztd::ado {

namespace {

struct Rule {
    int code;                   // an extended code, or a primary one that covers all of its own
    const char* messagePrefix;  // null: any message
    HRESULT hr;
};

// The one mapping; the first rule that fits wins, so narrower rules come first.
constexpr Rule kRules[] = {
    {SQLITE_ERROR, "no such table", kNoSuchTable},
    {SQLITE_ERROR, nullptr, kErrorsInCommand},
    {SQLITE_CONSTRAINT, nullptr, kIntegrityViolation},  // RAISE(ABORT) in triggers included
    {SQLITE_MISMATCH, nullptr, kIntegrityViolation},    // a value the column refuses
    {SQLITE_READONLY, nullptr, kPermissionDenied},
    {SQLITE_PERM, nullptr, kPermissionDenied},
    {SQLITE_AUTH, nullptr, kLoginFailed},
    {SQLITE_NOMEM, nullptr, E_OUTOFMEMORY},
    {SQLITE_IOERR_NOMEM, nullptr, E_OUTOFMEMORY},
    {SQLITE_CANTOPEN, nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
    {SQLITE_BUSY, nullptr, kLockViolation},
    {SQLITE_LOCKED, nullptr, kLockViolation},
    {SQLITE_RANGE, nullptr, E_UNEXPECTED},  // the provider's own mistake, not the caller's
    {SQLITE_MISUSE, nullptr, E_UNEXPECTED},
    {SQLITE_NOTADB, nullptr, E_FAIL},
    {SQLITE_CORRUPT, nullptr, E_FAIL},
    {SQLITE_IOERR, nullptr, E_FAIL},
    {SQLITE_FULL, nullptr, E_FAIL},
};

bool Fits(const Rule& rule, int extendedCode, const char* message) {
    const bool codeFits =
        rule.code > 0xFF ? rule.code == extendedCode : rule.code == (extendedCode & 0xFF);
    if (!codeFits) {
        return false;
    }
    return rule.messagePrefix == nullptr ||
           (message != nullptr &&
            std::strncmp(message, rule.messagePrefix, std::strlen(rule.messagePrefix)) == 0);
}

}  // namespace

HRESULT MapSqliteError(int extendedCode, const char* message) {
    for (const Rule& rule : kRules) {
        if (Fits(rule, extendedCode, message)) {
            return rule.hr;
        }
    }
    return E_FAIL;
}

constexpr const char* kFileMovedMessage =
    "The database file was deleted, renamed or replaced after it was opened; the change was "
    "not made. Open the store again.";

ProviderError SqliteError(sqlite3* db, int code) {
    if (code == SQLITE_READONLY_DBMOVED) {
        return ProviderError(MapSqliteError(code, nullptr), kFileMovedMessage);
    }
    // The handle's message belongs to `code` only while it is the handle's latest error.
    const char* message = (db != nullptr && sqlite3_extended_errcode(db) == code)
                              ? sqlite3_errmsg(db)
                              : sqlite3_errstr(code);
    std::string description = message != nullptr ? message : "";
    const HRESULT hr = MapSqliteError(code, description.c_str());
    // The engine's message is UTF-8; the description is narrow text like every other.
    try {
        std::string narrow;
        AssignNarrow(narrow, description);
        description.swap(narrow);
    } catch (const std::bad_alloc&) {
        // The message stays as the engine wrote it.
    }
    return ProviderError(hr, description);
}

[[noreturn]] void ThrowEngineError(sqlite3* db, int code) {
    throw SqliteError(db, code);
}

bool ReleaseLogOfMovedFile(sqlite3* db) {
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved == 0) {
        return false;
    }
    // The log keeps the file's name, so the file that now has that name would take this
    // connection's pages from it as its own: they go into the file this connection still
    // has open (which no one can reach any more), and the log is emptied. A rollback
    // journal has nothing left over; the engine skips this itself for a moved file.
    sqlite3_exec(db, "PRAGMA main.wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return true;
}

void RequireFileInPlace(sqlite3* db) {
    // The engine checks this itself only for a rollback journal; with WAL a change would be
    // committed to a file no one can open again.
    if (ReleaseLogOfMovedFile(db)) {
        throw ProviderError(MapSqliteError(SQLITE_READONLY_DBMOVED, nullptr), kFileMovedMessage);
    }
}

[[noreturn]] void ThrowOutOfMemory() {
    throw ProviderError(E_OUTOFMEMORY, "Out of memory.");
}

}  // namespace ztd::ado
