// The SQLite provider's entry point: the connection string read, the database file opened
// and its journal mode, synchronous mode and busy timeout set.
#include "platform/ado/sqlite/sqlite_provider.h"

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_snapshot.h"
#include "platform/ado/sqlite/sqlite_text.h"
#include "sqlite_connection.h"
#include "sqlite_statement.h"

namespace ztd::ado {

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

[[noreturn]] void ThrowBadSetting(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

std::string DataSource(const ConnectionString& settings) {
    const std::optional<std::string> path = settings.Get("Data Source");
    if (!path || path->empty()) {
        ThrowBadSetting(
            "The connection string has no \"Data Source\": the SQLite provider needs the path "
            "of an existing database file.");
    }
    // The engine would read a NUL as the end of the path, and ":memory:" as a new database.
    if (path->find('\0') != std::string::npos || *path == ":memory:") {
        ThrowBadSetting("The \"Data Source\" is not the path of a database file.");
    }
    // An engine built to read URIs would take "file:x?nolock=1" as a file with locking
    // off (or read-only, or another VFS): the path names a file, and nothing more.
    if (path->compare(0, 5, "file:") == 0) {
        return "./" + *path;
    }
    return *path;
}

int BusyTimeout(const ConnectionString& settings) {
    return static_cast<int>(
        settings.GetWholeNumber("Busy Timeout", 0, INT_MAX, "a whole number of milliseconds")
            .value_or(kDefaultBusyTimeoutMs));
}

// One of `choices` (any case), the first when absent; the SQL holds only these words.
const char* Choice(const ConnectionString& settings, const char* key,
                   const std::vector<const char*>& choices) {
    return settings.GetChoice(key, choices).value_or(choices.front());
}

// Whether the header of the file that `db` opened marks it as a WAL file (bytes 18 and 19,
// its write and read versions, are 2). Read before any statement, which in a WAL file would
// open the -wal and -shm.
bool IsWalFile(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr) {
        return false;
    }
    unsigned char header[20] = {};
    // A short file reads as zeros past its end: it is no WAL file, and the first statement
    // says what it is.
    const int rc = file->pMethods->xRead(file, header, sizeof header, 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        ThrowEngineError(db, rc);
    }
    return header[18] == 2 || header[19] == 2;
}

// A URI that names the file of `path` (the engine's full path) and opens it immutable.
std::string ImmutableUri(const std::string& path) {
    std::string uri = path.compare(0, 1, "/") == 0 ? "file://" : "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

Handle OpenHandle(const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw,
                                   flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    Handle handle(raw);
    if (rc != SQLITE_OK) {
        ThrowEngineError(raw, rc);
    }
    return handle;
}

// Opens the file of `path` (UTF-8). Without SQLITE_OPEN_CREATE a missing file fails instead
// of becoming a new database. Read-only, nothing is made or changed beside the file: a WAL
// file that a connection has open is read through its -wal and -shm as any reader does, one
// that none has open as it stands (sqlite_snapshot.h).
std::shared_ptr<Database> OpenDatabase(const std::string& path, int busyTimeout, bool readOnly) {
    Handle handle = OpenHandle(path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    std::optional<FileSnapshot> snapshot;
    if (readOnly && IsWalFile(handle.get())) {
        const char* name = sqlite3_db_filename(handle.get(), "main");
        const std::string full = name != nullptr ? name : path;
        const bool log = FileSnapshot::Exists(full + "-wal");
        const bool index = FileSnapshot::Exists(full + "-shm");
        if (log != index) {
            // Commits may wait in a -wal, which a reader can only trust with its -shm.
            throw ProviderError(
                kPermissionDenied,
                std::string("The WAL file's ") + (log ? "-wal" : "-shm") +
                    " is there without its " + (log ? "-shm" : "-wal") +
                    ", which a read-only open would have to make. Open the file once to "
                    "write, which puts them in order.");
        }
        if (!log) {
            snapshot = FileSnapshot::Take(full);
            handle = OpenHandle(ImmutableUri(full), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        }
    }
    sqlite3* db = handle.get();
    sqlite3_extended_result_codes(db, 1);
    // A double-quoted name of a missing column must fail, not turn into a string literal.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    auto database = std::make_shared<Database>(std::move(handle), busyTimeout);
    database->snapshot = std::move(snapshot);
    // The engine reads the file only when first used: a file that is not a database fails here.
    QueryText(db, "SELECT count(*) FROM sqlite_schema");
    return database;
}

}  // namespace

std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* /*userID*/,
                                                         const char* /*password*/) {
    // SQLite has no login: User ID and Password are accepted, and neither kept nor logged.
    settings.RequireKnownKeys({"Provider", "Data Source", "Busy Timeout", "Synchronous",
                               "Journal Mode", "Mode", "User ID", "Password"});
    const std::string path = EngineText(DataSource(settings)).utf8();
    const int busyTimeout = BusyTimeout(settings);
    const char* synchronous = Choice(settings, "Synchronous", {"FULL", "NORMAL"});
    // The file's own journal mode unless one is named: WAL is kept in the file, and is
    // unsafe on a network share, so an open must not switch a file to it unasked.
    const std::optional<const char*> journalMode =
        settings.GetChoice("Journal Mode", {"WAL", "DELETE"});
    const bool readOnly = AccessModeOf(settings) == AccessMode::kRead;
    if (readOnly && journalMode) {
        ThrowBadSetting(
            "\"Journal Mode\" would change the file, which \"Mode=Read\" opens only to read.");
    }

    if (readOnly) {
        // Synchronous governs writes, of which there are none.
        Reopen reopen = [path, busyTimeout] { return OpenDatabase(path, busyTimeout, true); };
        return MakeSqliteConnection(reopen(), reopen);
    }
    std::shared_ptr<Database> database = OpenDatabase(path, busyTimeout, false);
    sqlite3* db = database->get();
    if (journalMode) {
        const std::optional<std::string> mode =
            QueryText(db, std::string("PRAGMA journal_mode = ") + *journalMode);
        if (!mode || !SameName(*mode, *journalMode)) {
            throw ProviderError(E_FAIL, std::string("The database did not take journal mode ") +
                                            *journalMode + ".");
        }
    }
    QueryText(db, std::string("PRAGMA synchronous = ") + synchronous);

    return MakeSqliteConnection(std::move(database));
}

}  // namespace ztd::ado
