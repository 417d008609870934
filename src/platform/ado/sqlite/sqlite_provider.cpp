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

}  // namespace

std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* /*userID*/,
                                                         const char* /*password*/) {
    // SQLite has no login: User ID and Password are accepted, and neither kept nor logged.
    settings.RequireKnownKeys({"Provider", "Data Source", "Busy Timeout", "Synchronous",
                               "Journal Mode", "User ID", "Password"});
    const std::string path = EngineText(DataSource(settings)).utf8();
    const int busyTimeout = BusyTimeout(settings);
    const char* synchronous = Choice(settings, "Synchronous", {"FULL", "NORMAL"});
    // The file's own journal mode unless one is named: WAL is kept in the file, and is
    // unsafe on a network share, so an open must not switch a file to it unasked.
    const std::optional<const char*> journalMode =
        settings.GetChoice("Journal Mode", {"WAL", "DELETE"});

    // Without SQLITE_OPEN_CREATE a missing file fails instead of becoming a new database.
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    Handle handle(raw);
    if (rc != SQLITE_OK) {
        ThrowEngineError(raw, rc);
    }
    sqlite3* db = handle.get();
    sqlite3_extended_result_codes(db, 1);
    // A double-quoted name of a missing column must fail, not turn into a string literal.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    auto database = std::make_shared<Database>(std::move(handle), busyTimeout);

    // The engine reads the file only when first used: a file that is not a database fails here.
    QueryText(db, "SELECT count(*) FROM sqlite_schema");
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
