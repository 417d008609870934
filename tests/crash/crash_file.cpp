/*
 * Prepares, inspects, copies and damages a SQLite database for crash tests, working on the main
 * file together with its side files. ReadRaw goes straight through SQLite and reports what it
 * finds in a RawState. CreateFingerprintFile reports failure through its return value and error
 * text, while the file system helpers ignore errors.
 */
#include "crash_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ztd_schema.h"

namespace crash {

namespace {

// The main file and the names SQLite gives its companions. They are handled as a set, since a
// leftover log or journal could be applied to a database it does not belong to.
const char* const kSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Takes the length from SQLite, so zero bytes inside a value survive. NULL and a zero-length value
// both come back as an empty string.
std::string Blob(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

}  // namespace

bool CreateFingerprintFile(const std::string& path, std::string* error) {
    RemoveFiles(path);
    sqlite3* db = nullptr;
    char* message = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                    nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, ZTD_SQLITE_SCHEMA, nullptr, nullptr, &message) == SQLITE_OK;
    // The error text must be copied before the message is freed and the connection closed. If
    // opening failed there is no message, so the connection's own text is used.
    if (!ok) {
        *error = message != nullptr ? message : sqlite3_errmsg(db);
    }
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

// Opening without the create flag makes a missing file an error instead of a new empty database.
// Opening for writing lets SQLite recover from a log or journal, so reading may change the files.
RawState ReadRaw(const std::string& path) {
    RawState state;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        state.error = std::string("open: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return state;
    }
    // A sound file answers with the single row "ok"; several problems are joined with "; " on one
    // line.
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* line = sqlite3_column_text(statement, 0);
            state.integrity += (state.integrity.empty() ? "" : "; ");
            std::string text = line != nullptr ? reinterpret_cast<const char*>(line) : "(null)";
            std::replace(text.begin(), text.end(), '\n', ' ');
            state.integrity += text;
        }
    }
    sqlite3_finalize(statement);
    if (state.integrity.empty()) {
        state.integrity = std::string("no answer: ") + sqlite3_errmsg(db);
    }
    if (sqlite3_prepare_v2(db,
                           "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo "
                           "FROM Fingerprints ORDER BY Serial",
                           -1, &statement, nullptr) != SQLITE_OK) {
        state.error = std::string("read: ") + sqlite3_errmsg(db);
    } else {
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            Row row;
            row.serial = sqlite3_column_int64(statement, 0);
            row.userID = Blob(statement, 1);
            row.fingerIndex = sqlite3_column_int(statement, 2);
            row.template1 = Blob(statement, 3);
            row.template2 = Blob(statement, 4);
            row.memo = Blob(statement, 5);
            state.rows[row.serial] = row;
        }
        // A loop that ends with anything but SQLITE_DONE was cut short; the rows read until then
        // stay in the state beside the error.
        if (rc != SQLITE_DONE) {
            state.error = std::string("read: ") + sqlite3_errmsg(db);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return state;
}

void CopyFiles(const std::string& path, const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string name = std::filesystem::path(path).filename().string();
    for (const char* suffix : kSuffixes) {
        const std::string target = folder + "/" + name + suffix;
        // Removed even when there is no source to copy, so that an old side file in the folder
        // cannot end up next to the new database.
        std::filesystem::remove(target, ignored);
        if (std::filesystem::exists(path + suffix, ignored)) {
            std::filesystem::copy_file(path + suffix, target, ignored);
        }
    }
}

void RemoveFiles(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : kSuffixes) {
        std::filesystem::remove(path + suffix, ignored);
    }
}

void InjectFault(const std::string& path, Fault fault) {
    std::error_code ignored;
    if (fault == Fault::kLoseWal) {
        // Transactions that exist only in the log are lost with it. The -shm file goes too, as it
        // is the index to that log.
        std::filesystem::remove(path + "-wal", ignored);
        std::filesystem::remove(path + "-shm", ignored);
    } else if (fault == Fault::kDamagePages) {
        const std::uintmax_t size = std::filesystem::file_size(path, ignored);
        // 4096 is the default page size, which the schema keeps.
        if (size != static_cast<std::uintmax_t>(-1) && size > 4096) {
            // Opening for both reading and writing keeps the existing content. Page 1, with the
            // header, stays intact: in a file of 12288 bytes, the 8192 bytes from offset 4096 are
            // overwritten.
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(4096);
            const std::string junk(static_cast<std::size_t>(size - 4096), '\x5a');
            file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
}

}  // namespace crash
