// Stores opened with Mode=Read: real SQLite files that nothing may change (a read-only file,
// a read-only folder, in WAL and DELETE mode) and a read-only session on the PostgreSQL test
// server. Every lookup and refresh works; every change is refused before it touches the list.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/provider.h"
#include "support/api_calls.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_database.h"
#include "ztdatabase.h"

namespace {

using api_test::FailureMode;
using store_test::Engine;
using store_test::Entry;

// What a folder holds: each file's bytes and time of last write, by name.
struct FileState {
    // Bytes and time are compared together: a write that puts the same bytes back leaves `bytes`
    // equal, and only `written` tells it apart.
    std::string bytes;
    std::int64_t written = 0;
    bool operator==(const FileState& other) const {
        return bytes == other.bytes && written == other.written;
    }
};
using FolderState = std::map<std::string, FileState>;

// Takes a snapshot by listing the folder itself, not its subfolders, and reading every file whole.
// Two snapshots are equal only if the same names hold the same bytes and times, so an added,
// removed or rewritten file shows. Reading moves no time of last write, so taking a snapshot does
// not disturb the next one.
FolderState StateOf(const std::string& folder) {
    FolderState state;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        FileState file;
        file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        struct stat info {};
        stat(entry.path().c_str(), &info);
        // Whole nanoseconds, so that two writes within one second still differ: 1700000000 s and 5
        // ns give 1700000000000000005, well inside 64 bits.
        file.written =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        state[entry.path().filename().string()] = file;
    }
    return state;
}

// The names come out sorted, as the map keeps them. A failed comparison of names prints them,
// where `after == before` only says false.
std::vector<std::string> NamesOf(const FolderState& state) {
    std::vector<std::string> names;
    for (const auto& [name, file] : state) {
        names.push_back(name);
    }
    return names;
}

// A failed ASSERT returns from this function alone; the caller runs on with the failure recorded.
void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "") << " in " << sql;
}

// A closed file in `journalMode` with two records, as ztdb init makes it: nothing beside it.
void MakeFile(const std::string& path, const std::string& journalMode) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // WAL mode is written into the file itself, so whoever opens the file later gets it without
    // asking.
    Exec(db, "PRAGMA journal_mode = " + journalMode);
    // In a new table AUTOINCREMENT hands out serials 1 and 2 in the order of the rows. The calls
    // by serial and kRecords count on that.
    Exec(db,
         "CREATE TABLE Fingerprints (Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT "
         "NULL, FingerIndex INTEGER NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT, "
         "UNIQUE (UserID, FingerIndex));"
         "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES "
         "('1001', 6, x'0102', 'front desk'), ('1002', 3, x'03', NULL)");
    // As the last connection to a WAL file closes, SQLite moves the log into the file and deletes
    // the -wal and -shm. The tests that expect a single file in the folder need this close.
    sqlite3_close(db);
}

// The rows that MakeFile and the PostgreSQL fixture insert, as the store gives them back: a NULL
// template or memo is expected as an empty string. Change all three places together.
const std::vector<Entry> kRecords = {
    {1, "1001", 6, std::string("\x01\x02"), std::string(), "front desk"},
    {2, "1002", 3, std::string("\x03"), std::string(), ""},
};

// Every kind of change, each on a record the store holds, so that only the mode refuses it.
struct Change {
    const char* name;
    std::function<int32_t(ZTD_HANDLE)> call;
};

// Widens char by char, which is right for the plain ASCII IDs used here but would not decode
// UTF-8. The caller owns the result and frees it with SysFreeString.
BSTR Wide(const char* text) {
    std::vector<OLECHAR> wide(text, text + std::char_traits<char>::length(text));
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Lends `call` a BSTR that is freed as soon as it returns, so the callback must not keep the
// pointer.
int32_t WithBstr(const char* text, const std::function<int32_t(BSTR)>& call) {
    BSTR wide = Wide(text);
    const int32_t status = call(wide);
    SysFreeString(wide);
    return status;
}

// Differs from both stored templates (1, 2 and 3), so an update that got through would show when
// the records are compared. Its two bytes match the length 2 passed with it.
const unsigned char kTemplate[] = {9, 9};

// The two adds use user 2000, who is not in the store, so the UNIQUE constraint cannot be what
// refuses them. The updates and removals aim at serial 1, which is user 1001 with finger 6, or at
// all records.
const std::vector<Change> kChanges = {
    {"AddData",
     [](ZTD_HANDLE h) { return ZTD_AddData(h, "2000", 1, kTemplate, 2, nullptr, 0, "m"); }},
    {"AddData_B",
     [](ZTD_HANDLE h) {
         return WithBstr("2000", [&](BSTR user) {
             return ZTD_AddData_B(h, user, 1, kTemplate, 2, nullptr, 0, nullptr);
         });
     }},
    {"UpdateDataByUserInfo",
     [](ZTD_HANDLE h) {
         return ZTD_UpdateDataByUserInfo(h, "1001", 6, kTemplate, 2, nullptr, 0, "m");
     }},
    {"UpdateDataByUserInfo_B",
     [](ZTD_HANDLE h) {
         return WithBstr("1001", [&](BSTR user) {
             return ZTD_UpdateDataByUserInfo_B(h, user, 6, kTemplate, 2, nullptr, 0, nullptr);
         });
     }},
    {"UpdateDataBySerial",
     [](ZTD_HANDLE h) { return ZTD_UpdateDataBySerial(h, 1, kTemplate, 2, nullptr, 0, "m"); }},
    {"UpdateDataBySerial_B",
     [](ZTD_HANDLE h) {
         return ZTD_UpdateDataBySerial_B(h, 1, kTemplate, 2, nullptr, 0, nullptr);
     }},
    {"RemoveDataByUserID", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserID(h, "1001"); }},
    {"RemoveDataByUserID_B",
     [](ZTD_HANDLE h) {
         return WithBstr("1001", [&](BSTR user) { return ZTD_RemoveDataByUserID_B(h, user); });
     }},
    {"RemoveDataByUserInfo", [](ZTD_HANDLE h) { return ZTD_RemoveDataByUserInfo(h, "1001", 6); }},
    {"RemoveDataByUserInfo_B",
     [](ZTD_HANDLE h) {
         return WithBstr("1001", [&](BSTR user) { return ZTD_RemoveDataByUserInfo_B(h, user, 6); });
     }},
    {"RemoveDataBySerial", [](ZTD_HANDLE h) { return ZTD_RemoveDataBySerial(h, 1); }},
    {"RemoveAllData", [](ZTD_HANDLE h) { return ZTD_RemoveAllData(h); }},
};

// Opens `connectionString` read-only and checks what a reporting station does with it: it
// reads every record, refreshes, and has each change refused in either failure mode, with no
// report and the records as they were.
void ExpectReadOnlyStore(const std::string& connectionString, const char* password,
                         const std::vector<Entry>& expected) {
    for (const int32_t mode : {ZTD_FAILURE_EXCEPTION, ZTD_FAILURE_STATUS}) {
        SCOPED_TRACE("failure mode " + std::to_string(mode));
        FailureMode failureMode(mode);
        MessageCapture reports;
        ZTD_HANDLE store = nullptr;
        // On failure this leaves the helper, not the test that called it, so the remaining mode is
        // not tried.
        ASSERT_EQ(ZTD_Open(connectionString.c_str(), nullptr, password, &store), ZTD_STATUS_OK);
        EXPECT_EQ(api_test::RecordsOf(store), expected);
        char memo[ZTD_MEMO_BUFFER_SIZE] = {};
        EXPECT_EQ(ZTD_GetDataByUserInfo(store, "1001", 6, nullptr, nullptr, nullptr, nullptr, memo),
                  ZTD_STATUS_OK);
        EXPECT_STREQ(memo, "front desk");
        // Both records have a first template and no second one, which makes 2 in all.
        int32_t templates = 0;
        EXPECT_EQ(ZTD_GetTemplateNumber(store, &templates), ZTD_STATUS_OK);
        EXPECT_EQ(templates, 2);
        for (const Change& change : kChanges) {
            int32_t status = 0;
            // In exception mode a failure could arrive as a throw; a refusal for the mode has to
            // come back as a status there too.
            EXPECT_NO_THROW(status = change.call(store)) << change.name;
            EXPECT_EQ(status, ZTD_STATUS_NOT_SUPPORTED) << change.name;
        }
        // Starts at -1 so that a refresh which leaves the count unset is not taken for "no
        // changes". The records are compared again afterwards because a change made alike in the
        // database and the list could still refresh to 0.
        int32_t changes = -1;
        EXPECT_EQ(ZTD_Refresh(store, &changes), ZTD_STATUS_OK);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(api_test::RecordsOf(store), expected);
        EXPECT_EQ(reports.texts(), std::vector<std::string>());
        EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
    }
}

struct JournalCase {
    const char* name;
    const char* journalMode;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JournalCase. Without it, a parameter would be printed as raw bytes.
void PrintTo(const JournalCase& c, std::ostream* out) {
    *out << c.name;
}
const JournalCase kJournalCases[] = {{"WAL", "WAL"}, {"DELETE", "DELETE"}};

class ReadOnlyFileTest : public testing::TestWithParam<JournalCase> {
protected:
    // A fatal failure inside MakeFile makes GoogleTest skip the test body, so the tests can rely
    // on the file being there.
    void SetUp() override {
        path_ = dir_.File("fingerprints.db");
        MakeFile(path_, GetParam().journalMode);
    }

    std::string ConnectionString(const std::string& settings = "Mode=Read") const {
        return "Data Source=" + path_ + ";" + settings;
    }

    TempDir dir_;
    std::string path_;
};

TEST_P(ReadOnlyFileTest, ReadOnlyFileIsReadAndNothingBesideItIsMade) {
    // Only the file is locked; the folder stays writable, so a -wal, -shm or journal could be made
    // beside it and would be noticed. Run as root, the mode stops no write, and the comparison of
    // the folder's state carries the check.
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    const FolderState before = StateOf(dir_.path());
    ExpectReadOnlyStore(ConnectionString(), nullptr, kRecords);
    // The value of Mode is matched without regard to case.
    ExpectReadOnlyStore(ConnectionString("mode=read"), nullptr, kRecords);
    const FolderState after = StateOf(dir_.path());
    EXPECT_EQ(NamesOf(after), std::vector<std::string>{"fingerprints.db"});
    EXPECT_TRUE(after == before);
}

TEST_P(ReadOnlyFileTest, ReadOnlyStoreSeesWhatAWriterCommitsWhileItIsOpen) {
    // The reader opens before the writer exists, so in WAL mode it starts with no -wal or -shm
    // beside the file.
    ZTD_HANDLE reader = nullptr;
    ASSERT_EQ(ZTD_Open(ConnectionString().c_str(), nullptr, nullptr, &reader), ZTD_STATUS_OK);
    {
        // A station that writes, and keeps the file open: in WAL mode with its -wal and -shm.
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
        Exec(writer,
             "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('1003', 1, x'04')");
        int32_t changes = -1;
        EXPECT_EQ(ZTD_Refresh(reader, &changes), ZTD_STATUS_OK);
        EXPECT_EQ(changes, 1);
        Exec(writer, "UPDATE Fingerprints SET Memo = 'moved' WHERE Serial = 1");
        // Each refresh counts only what came after the one before: the update gives 1, not 2 with
        // the earlier insert.
        EXPECT_EQ(ZTD_Refresh(reader, &changes), ZTD_STATUS_OK);
        EXPECT_EQ(changes, 1);
        sqlite3_close(writer);
    }
    // Written while this store had the file open, the writer's changes are all read.
    std::vector<Entry> expected = kRecords;
    expected[0].memo = "moved";
    // Serial 3 follows the two rows of MakeFile; the insert named no memo or second template, so
    // both are expected empty.
    expected.push_back({3, "1003", 1, std::string("\x04"), std::string(), ""});
    EXPECT_EQ(api_test::RecordsOf(reader), expected);
    EXPECT_EQ(ZTD_Close(reader), ZTD_STATUS_OK);
}

TEST_P(ReadOnlyFileTest, ReadOnlyFolderIsReadAndNothingInItChanges) {
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    // Taken after the modes are set and before the child starts. Mode 0555 still lets the folder
    // be listed, and chmod does not touch a file's time of last write.
    const FolderState before = StateOf(dir_.path());
    // Root writes whatever the modes say, so the check runs in a child that gives it up.
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        // The group goes first: once the user ID is given up, the process may no longer change its
        // group. Exit code 77 means the check could not be run, 78 that the folder is writable
        // after all, 1 that a check failed and 0 that all passed.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            code = 77;
        } else if (access(path_.c_str(), R_OK) != 0) {
            // access() judges by the real user ID, which setuid called by root changes too. The
            // file may be readable by mode and still out of reach through a closed parent folder.
            code = 77;
        } else if (access(dir_.path().c_str(), W_OK) == 0) {
            code = 78;
        } else {
            ExpectReadOnlyStore(ConnectionString(), nullptr, kRecords);
            // Failures recorded in the child stay in its own copy of GoogleTest's state, so the
            // exit code has to carry them to the parent.
            code = testing::Test::HasFailure() ? 1 : 0;
        }
        // Ends the child here, so that it never runs on into the parent's half of the test or the
        // tests after it.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    // Comes before the skips, which return from the test: files can be removed from a folder only
    // while it is writable.
    chmod(dir_.path().c_str(), 0755);
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no unprivileged user can reach the temporary folder, and root writes "
                        "into a read-only one";
    }
    if (WEXITSTATUS(status) == 78) {
        GTEST_SKIP() << "the folder stays writable to this user whatever its mode";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
    EXPECT_TRUE(StateOf(dir_.path()) == before);
}

TEST_P(ReadOnlyFileTest, ModeValuesAndSettingsThatReadingCannotHonourAreRefused) {
    struct Case {
        const char* settings;
        const char* reason;  // a part of the open's failure
    };
    // An empty Mode is an error, not the default. Each case runs against a WAL file and a DELETE
    // file, so a Journal Mode is refused with Mode=Read even when it names the mode the file
    // already has.
    const Case cases[] = {
        {"Mode=Write", "\"Mode\" is not one of ReadWrite, Read"},
        {"Mode=Share Deny None", "\"Mode\" is not one of ReadWrite, Read"},
        {"Mode=", "\"Mode\" is not one of ReadWrite, Read"},
        {"Mode=Read;Journal Mode=WAL", "\"Journal Mode\" would change the file"},
        {"Mode=Read;Journal Mode=DELETE", "\"Journal Mode\" would change the file"},
    };
    const FolderState before = StateOf(dir_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        MessageCapture reports;
        ZTD_HANDLE store = nullptr;
        // A failed open still hands back a handle. It is what the reason is read from, and it has
        // to be closed like any other.
        ASSERT_EQ(ZTD_Open(ConnectionString(c.settings).c_str(), nullptr, nullptr, &store),
                  ZTD_STATUS_ERROR);
        int32_t code = 0;
        char reason[512] = {};
        EXPECT_EQ(ZTD_GetLastFailure(store, &code, reason, sizeof reason), ZTD_STATUS_OK);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
    }
    // A store that was to read only refuses changes though its open failed; ReadWrite is the
    // default, spelled out.
    {
        FailureMode failureMode(ZTD_FAILURE_STATUS);
        MessageCapture reports;
        ZTD_HANDLE store = nullptr;
        ASSERT_EQ(ZTD_Open(("Data Source=" + dir_.File("missing.db") + ";Mode=Read").c_str(),
                           nullptr, nullptr, &store),
                  ZTD_STATUS_ERROR);
        // The status is that of the mode, not of the failed open.
        EXPECT_EQ(ZTD_AddData(store, "1", 1, nullptr, 0, nullptr, 0, nullptr),
                  ZTD_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
    }
    // Has to come before the ReadWrite open below, which does change the file. It also shows that
    // missing.db was not created.
    EXPECT_TRUE(StateOf(dir_.path()) == before);
    ZTD_HANDLE store = nullptr;
    ASSERT_EQ(ZTD_Open(ConnectionString("Mode=readwrite").c_str(), nullptr, nullptr, &store),
              ZTD_STATUS_OK);
    // The same kind of call that Mode=Read refuses succeeds here.
    EXPECT_EQ(ZTD_RemoveDataBySerial(store, 2), ZTD_STATUS_OK);
    EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadOnlyFileTest, testing::ValuesIn(kJournalCases),
                         [](const testing::TestParamInfo<JournalCase>& param) {
                             // Becomes the end of the test's name, as in
                             // JournalModes/ReadOnlyFileTest.<test>/WAL, so a case's name must be
                             // unique and made of letters, digits or underscores.
                             return std::string(param.param.name);
                         });

// A WAL file whose -wal is there without its -shm holds commits a reader cannot trust
// without making the -shm; the open says so rather than making it.
TEST(ReadOnlyWalFile, LogWithoutItsIndexIsRefusedAndNothingIsMade) {
    TempDir dir;
    const std::string path = dir.File("fingerprints.db");
    // The -wal is added only after this has closed the file, as SQLite's own close would delete
    // it. It is empty: its presence alone is enough for the refusal.
    MakeFile(path, "WAL");
    { std::ofstream(path + "-wal", std::ios::binary); }
    const FolderState before = StateOf(dir.path());
    MessageCapture reports;
    ZTD_HANDLE store = nullptr;
    ASSERT_EQ(ZTD_Open(("Data Source=" + path + ";Mode=Read").c_str(), nullptr, nullptr, &store),
              ZTD_STATUS_ERROR);
    int32_t code = 0;
    char reason[512] = {};
    ZTD_GetLastFailure(store, &code, reason, sizeof reason);
    EXPECT_NE(std::string(reason).find("-wal is there without its -shm"), std::string::npos)
        << reason;
    EXPECT_EQ(ZTD_Close(store), ZTD_STATUS_OK);
    // Neither a -shm was added nor the -wal removed by the failed open and the close.
    EXPECT_TRUE(StateOf(dir.path()) == before);
}

// ---- PostgreSQL ----

class ReadOnlyPostgresTest : public testing::Test {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres);
        db_ = store_test::NewTestDatabase(Engine::kPostgres, dir_);
        // The same two rows as in MakeFile. The doubled backslash reaches the server as one, and
        // PostgreSQL reads \x0102 as the bytes 1 and 2.
        db_->Exec(
            "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES "
            "('1001', 6, '\\x0102', 'front desk'), ('1002', 3, '\\x03', NULL)");
    }

    // Declared before db_, which is made with it, so the folder outlives the database object.
    TempDir dir_;
    std::unique_ptr<store_test::TestDatabase> db_;
};

TEST_F(ReadOnlyPostgresTest, ReadOnlySessionReadsRefreshesAndRefusesChanges) {
    ExpectReadOnlyStore(db_->ConnectionString("Mode=Read"), db_->Password(), kRecords);

    // Another station's change reaches the reporting station's refresh.
    ZTD_HANDLE reader = nullptr;
    ASSERT_EQ(
        ZTD_Open(db_->ConnectionString("Mode=Read").c_str(), nullptr, db_->Password(), &reader),
        ZTD_STATUS_OK);
    // db_ plays the writing station: its own session is not read-only.
    db_->Exec(
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('1003', 1, '\\x04')");
    int32_t changes = -1;
    EXPECT_EQ(ZTD_Refresh(reader, &changes), ZTD_STATUS_OK);
    EXPECT_EQ(changes, 1);
    int32_t count = 0;
    EXPECT_EQ(ZTD_GetDataNumber(reader, &count), ZTD_STATUS_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ZTD_Close(reader), ZTD_STATUS_OK);
    // Counted through db_, so the server's table and the reader's list are both seen to hold 2 + 1
    // = 3.
    EXPECT_EQ(db_->Count(), 3);
}

// Goes straight to the provider connection, below the ZTD calls that refuse changes themselves, so
// that here the server has to do the refusing.
TEST_F(ReadOnlyPostgresTest, ServerRefusesAnyWriteOfTheSession) {
    using ztd::ado::ConnectionString;
    using ztd::ado::ProviderError;
    const std::unique_ptr<ztd::ado::ProviderConnection> connection =
        ztd::ado::OpenProviderConnection(
            ConnectionString::Parse(db_->ConnectionString("Mode=Read")), nullptr, db_->Password());
    // Both statements would succeed in a writable session: the insert fills both NOT NULL columns
    // and repeats no stored pair. Only the session's mode can stop them.
    for (const char* sql : {"DELETE FROM Fingerprints",
                            "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('x', 1)"}) {
        SCOPED_TRACE(sql);
        try {
            connection->Execute(sql, false, nullptr);
            ADD_FAILURE() << "the server ran it";
        } catch (const ProviderError& error) {
            // Matches the English text of PostgreSQL's error, so a server set to another message
            // language would fail this check.
            EXPECT_NE(error.description().find("read-only transaction"), std::string::npos)
                << error.description();
        }
    }
    EXPECT_EQ(db_->Count(), 2);
}

}  // namespace
