#include "schema.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exit_codes.h"

namespace ztdb {

const char* const kFingerprintsSchema =
    "CREATE TABLE Fingerprints ("
    "Serial INTEGER PRIMARY KEY AUTOINCREMENT, "
    "UserID TEXT NOT NULL CHECK (length(CAST(UserID AS BLOB)) <= 50), "
    "FingerIndex INTEGER NOT NULL, "
    "Template1 BLOB CHECK (Template1 IS NULL OR length(Template1) <= 1024), "
    "Template2 BLOB CHECK (Template2 IS NULL OR length(Template2) <= 1024), "
    "Memo TEXT CHECK (Memo IS NULL OR length(CAST(Memo AS BLOB)) <= 100), "
    "UNIQUE (UserID, FingerIndex))";

namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Removes the temporary file (and any journal SQLite left) unless the rename consumed it.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::string& target) {
        std::string pattern = target + ".tmp-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const int fd = mkstemp(buffer.data());
        if (fd < 0) {
            throw Failure(kExitFile,
                          "cannot create a file next to " + target + ": " + std::strerror(errno));
        }
        close(fd);
        path_ = buffer.data();
    }
    ~TemporaryFile() {
        if (!path_.empty()) {
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                std::remove((path_ + suffix).c_str());
            }
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void Release() { path_.clear(); }

  private:
    std::string path_;
};

// Closes the connection on every way out.
class Connection {
  public:
    explicit Connection(const std::string& path) {
        const int result = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        if (result != SQLITE_OK) {
            const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw Failure(kExitDatabase, "cannot create database: " + reason);
        }
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Execute(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string reason = error != nullptr ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw Failure(kExitDatabase, "cannot create database: " + reason);
        }
    }

    // The single text that a one-row statement returns.
    std::string QueryText(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement, 0);
            text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        }
        sqlite3_finalize(statement);
        return text;
    }

    void Close() {
        const int result = sqlite3_close(db_);
        if (result != SQLITE_OK) {
            throw Failure(kExitDatabase,
                          std::string("cannot create database: ") + sqlite3_errstr(result));
        }
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace

void CreateDatabase(const std::string& path, bool force) {
    const std::string companions[] = {path + "-wal", path + "-shm"};
    if (!force) {
        for (const std::string& existing : {path, companions[0], companions[1]}) {
            if (Exists(existing)) {
                throw Failure(kExitFile, existing + " exists; use --force to replace it");
            }
        }
    }

    TemporaryFile temporary(path);
    {
        Connection db(temporary.path());
        // WAL is kept in the file header, so every later connection uses it too.
        if (db.QueryText("PRAGMA journal_mode=WAL") != "wal") {
            throw Failure(kExitDatabase, "cannot create database: WAL journal mode refused");
        }
        db.Execute(kFingerprintsSchema);
        db.Close();
    }

    if (force) {
        for (const std::string& companion : companions) {
            if (std::remove(companion.c_str()) != 0 && errno != ENOENT) {
                throw Failure(kExitFile,
                              "cannot remove " + companion + ": " + std::strerror(errno));
            }
        }
    }
    // rename replaces an existing file in one step.
    if (std::rename(temporary.path().c_str(), path.c_str()) != 0) {
        throw Failure(kExitFile, "cannot create " + path + ": " + std::strerror(errno));
    }
    temporary.Release();
}

}  // namespace ztdb
