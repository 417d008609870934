// What an SQLite store does to the file it is given, through the exported interface on real
// files: a Data Source is a path and nothing more, the file keeps its journal mode unless
// the connection string names one, and a file deleted or replaced while open takes no change
// that would be lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/api_calls.h"
#include "support/api_fixture.h"
#include "support/temp_dir.h"
#include "ztdatabase.h"

namespace {

using api_test::ReadRows;
using api_test::RecordsOf;
using api_test::ReportCapture;

const char kPlainTable[] =
    "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT NULL,"
    " FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT,"
    " UNIQUE (UserID, FingerIndex));";

const unsigned char kTemplate[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// A raw connection of the test's own, to see the file as another program does.
std::string QueryText(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text = "<open failed>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement, 0);
            text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        } else {
            text = std::string("<error: ") + sqlite3_errmsg(db) + ">";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return text;
}

// Runs `sql` on the file at `path`, creating it when missing.
void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* error = nullptr;
    const int ran =
        opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(ran, SQLITE_OK) << path << ": " << message;
}

// The mode the file header keeps: WAL files say so in bytes 18 and 19 (2, not 1).
bool HeaderSaysWal(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    unsigned char header[20] = {};
    const std::size_t read = std::fread(header, 1, sizeof header, file);
    std::fclose(file);
    return read == sizeof header && header[18] == 2 && header[19] == 2;
}

class SqliteFileSafetyTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZTD_SetFailureMode(ZTD_FAILURE_STATUS), ZTD_STATUS_OK); }
    void TearDown() override {
        for (ZTD_HANDLE handle : handles_) {
            ZTD_Close(handle);
        }
        ZTD_SetFailureMode(ZTD_FAILURE_EXCEPTION);
    }

    // A file holding the table (and `sql` after it) in the journal mode `mode`.
    std::string MakeFile(const std::string& name, const char* mode, const std::string& sql = "") {
        const std::string path = dir_.File(name);
        Exec(path, std::string("PRAGMA journal_mode = ") + mode + ";" + kPlainTable + sql);
        return path;
    }

    int32_t Open(const std::string& connectionString, ZTD_HANDLE* handle) {
        *handle = nullptr;
        const int32_t status = ZTD_Open(connectionString.c_str(), nullptr, nullptr, handle);
        if (*handle != nullptr) {
            handles_.push_back(*handle);
        }
        return status;
    }

    static std::string LastFailureText(ZTD_HANDLE handle) {
        char text[512] = "";
        int32_t code = 0;
        EXPECT_EQ(ZTD_GetLastFailure(handle, &code, text, sizeof text), ZTD_STATUS_OK);
        return text;
    }

    TempDir dir_;
    ReportCapture reports_;
    std::vector<ZTD_HANDLE> handles_;
};

// ---- The journal mode is the file's ----

// An open that succeeds or fails leaves the journal mode alone unless the string names one;
// WAL would make a file on a network share unsafe for every station that shares it.
TEST_F(SqliteFileSafetyTest, OpenKeepsTheFilesJournalModeUnlessOneIsNamed) {
    struct Case {
        const char* name;
        const char* fileMode;  // "" for a file of 0 bytes
        const char* setupSql;  // run on the file before the open
        const char* settings;
        int32_t status;
        const char* modeAfter;
    };
    const Case cases[] = {
        {"a DELETE file", "delete", "", "", ZTD_STATUS_OK, "delete"},
        {"a WAL file", "wal", "", "", ZTD_STATUS_OK, "wal"},
        {"a DELETE file without the table", "delete", "DROP TABLE Fingerprints;", "",
         ZTD_STATUS_ERROR, "delete"},
        {"a file of 0 bytes", "", "", "", ZTD_STATUS_ERROR, "delete"},
        {"a DELETE file asked for WAL", "delete", "", "Journal Mode=WAL", ZTD_STATUS_OK, "wal"},
        {"a WAL file asked for DELETE", "wal", "", "Journal Mode=DELETE", ZTD_STATUS_OK, "delete"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.File("mode" + std::to_string(++n) + ".db");
        if (*c.fileMode == '\0') {
            std::FILE* empty = std::fopen(path.c_str(), "wb");
            ASSERT_NE(empty, nullptr);
            std::fclose(empty);
        } else {
            Exec(path, std::string("PRAGMA journal_mode = ") + c.fileMode + ";" + kPlainTable +
                           c.setupSql);
        }
        std::string connectionString = "Data Source=" + path;
        if (*c.settings != '\0') {
            connectionString += std::string(";") + c.settings;
        }
        ZTD_HANDLE handle = nullptr;
        EXPECT_EQ(Open(connectionString, &handle), c.status);
        EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
        handles_.pop_back();
        EXPECT_EQ(QueryText(path, "PRAGMA journal_mode"), c.modeAfter);
        EXPECT_EQ(HeaderSaysWal(path), std::string(c.modeAfter) == "wal");
    }
}

// ---- A Data Source is a path ----

// An engine built to read URIs would open "file:...?nolock=1" with locking off, and with
// four writers on it a file ends "malformed". Each of these names a file of that very name,
// which does not exist: the open fails and the real file is untouched.
TEST_F(SqliteFileSafetyTest, UriInTheDataSourceIsAPathNotOptions) {
    const std::string path = MakeFile("real.db", "delete");
    const std::string forms[] = {
        "file:" + path + "?nolock=1",      "file:" + path + "?mode=ro",
        "file:" + path + "?vfs=unix-none", "file:" + path + "?immutable=1",
        "file://localhost" + path,         "file:" + path,
    };
    for (const std::string& source : forms) {
        SCOPED_TRACE(source);
        ZTD_HANDLE handle = nullptr;
        EXPECT_EQ(Open("Data Source=" + source, &handle), ZTD_STATUS_ERROR);
        EXPECT_NE(LastFailureText(handle).find("unable to open"), std::string::npos)
            << LastFailureText(handle);
    }
    EXPECT_EQ(QueryText(path, "PRAGMA journal_mode"), "delete");
}

// A file whose name starts with "file:" opens as that file, with the engine's locking.
TEST_F(SqliteFileSafetyTest, FileNamedLikeAUriOpensAsItself) {
    MakeFile("file:named.db?nolock=1", "delete");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ZTD_HANDLE handle = nullptr;
    const int32_t status = Open("Data Source=file:named.db?nolock=1", &handle);
    const int32_t added = ZTD_AddData(handle, "ann", 1, kTemplate, 8, nullptr, 0, "m");
    std::filesystem::current_path(before);
    EXPECT_EQ(status, ZTD_STATUS_OK) << LastFailureText(handle);
    EXPECT_EQ(added, ZTD_STATUS_OK);
    EXPECT_EQ(ReadRows(dir_.File("file:named.db?nolock=1")).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("named.db")));
}

// ---- A file deleted or replaced while open ----

// Every change after the file went away is refused with a report: with WAL it would
// otherwise succeed and be lost at the close, or land, through the log that keeps its name,
// in the file that took the old one's place; and what the log held of the old file is
// kept out of the new one.
TEST_F(SqliteFileSafetyTest, FileDeletedOrReplacedWhileOpenTakesNoChange) {
    struct Change {
        const char* name;
        int32_t (*call)(ZTD_HANDLE handle, int32_t serial);
    };
    const Change changes[] = {
        {"add",
         [](ZTD_HANDLE h, int32_t) {
             return ZTD_AddData(h, "late", 1, kTemplate, 8, nullptr, 0, "late");
         }},
        {"update",
         [](ZTD_HANDLE h, int32_t serial) {
             return ZTD_UpdateDataBySerial(h, serial, kTemplate, 4, nullptr, 0, "changed");
         }},
        {"remove", [](ZTD_HANDLE h, int32_t serial) { return ZTD_RemoveDataBySerial(h, serial); }},
        {"remove all", [](ZTD_HANDLE h, int32_t) { return ZTD_RemoveAllData(h); }},
    };
    struct Fate {
        const char* name;
        const char* mode;
        bool replaced;  // by another file renamed over it, else deleted
    };
    const Fate fates[] = {
        {"deleted, WAL", "wal", false},
        {"replaced, WAL", "wal", true},
        {"deleted, DELETE", "delete", false},
        {"replaced, DELETE", "delete", true},
    };
    int n = 0;
    for (const Fate& fate : fates) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(fate.name) + ", " + change.name);
            const std::string tag = std::to_string(++n);
            const std::string path = MakeFile(
                "moved" + tag + ".db", fate.mode,
                "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('kept', 1, "
                "x'01');");
            const std::string other = MakeFile(
                "other" + tag + ".db", fate.mode,
                "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('theirs', 2, "
                "x'02');");
            const std::vector<api_test::FileRow> otherRows = ReadRows(other);
            ZTD_HANDLE handle = nullptr;
            ASSERT_EQ(Open("Data Source=" + path + ";Journal Mode=" + fate.mode, &handle),
                      ZTD_STATUS_OK);
            // Acknowledged before the move, so still in the log that keeps the file's name.
            ASSERT_EQ(ZTD_AddData(handle, "mine", 3, kTemplate, 8, nullptr, 0, "mine"),
                      ZTD_STATUS_OK);
            const std::vector<store_test::Entry> before = RecordsOf(handle);
            ASSERT_EQ(before.size(), 2u);
            if (fate.replaced) {
                ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
            } else {
                ASSERT_EQ(std::remove(path.c_str()), 0);
            }
            reports_.clear();
            EXPECT_EQ(change.call(handle, static_cast<int32_t>(before[0].serial)),
                      ZTD_STATUS_DATABASE_FAILURE);
            ASSERT_EQ(reports_.texts().size(), 1u);
            EXPECT_NE(LastFailureText(handle).find("deleted, renamed or replaced"),
                      std::string::npos)
                << LastFailureText(handle);
            if (std::string(change.name) != "remove all") {
                EXPECT_EQ(RecordsOf(handle), before);
            }
            EXPECT_EQ(ZTD_Close(handle), ZTD_STATUS_OK);
            handles_.pop_back();
            if (fate.replaced) {
                // The file that took the name keeps its own rows, and only those: the old
                // store's log, which has that name too, gave it none of its pages.
                EXPECT_EQ(ReadRows(path), otherRows);
                EXPECT_EQ(QueryText(path, "PRAGMA integrity_check"), "ok");
            }
        }
    }
}

}  // namespace
