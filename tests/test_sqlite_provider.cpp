/*
 * Drives the SQLite provider on real database files and checks the outcome through a second, plain
 * handle of the engine. A typical test makes a file with NewStore, opens it with Open, takes a
 * TableAccess from the connection, and compares keys, rows or errors with what RawDb reads from
 * the same file. SQLite shows a connection just the committed work of others, so a value seen
 * through RawDb also proves that the provider committed it. gtest builds a new fixture, and with
 * it a new TempDir, for every test. Loops whose cases depend on rows, locks or a starting journal
 * mode give each case a numbered file, so that no case inherits the state of the one before.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/provider.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_provider.h"
#include "platform/ado/sqlite/sqlite_test_hooks.h"
#include "support/provider_values.h"
#include "support/temp_dir.h"
#include "support/test_schemas.h"

namespace {

using namespace provider_test;
using namespace ztd::ado;

// NewStore runs this text. The tests count on its table Fingerprints having six columns, Serial as
// the rowid, and a UNIQUE rule that refuses user 'a' with finger 1 a second time but accepts 'b'
// with finger 1.
constexpr char kSchema[] = ZTD_SQLITE_SCHEMA;

// The Win32 error 2, file not found, as an HRESULT: the upper half 0x8007 marks a failure from the
// Win32 facility and the lower half 0x0002 is the code.
constexpr HRESULT kFileNotFound = MakeHResult(0x80070002u);

// Setting values in error cases; no message may repeat one.
constexpr char kSecret[] = "Hunter2";

// A handle of the engine itself, to prepare files and to see what reached them.
class RawDb {
public:
    // The default flags create a missing file, which is how NewStore makes its databases. A failed
    // open is recorded as a test failure and the object still exists; SQLite normally leaves a
    // handle even then, which carries the message and still has to be closed.
    explicit RawDb(const std::string& path,
                   int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~RawDb() { sqlite3_close(db_); }
    // The destructor closes the handle, so a copy would close the same one twice.
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() const { return db_; }

    // Hands the result code back without failing the test, for callers that expect a refusal.
    // RawDb sets no busy timeout, so a conflicting lock shows at once as SQLITE_BUSY.
    int TryExec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    void Exec(const std::string& sql) {
        if (TryExec(sql) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        }
    }
    // The first column of the first row as text ("<null>" for none).
    std::string Text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text = "<null>";
        // The length -1 makes SQLite read the text up to its terminating zero. Just the first
        // statement of `sql` is compiled.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        } else if (sqlite3_step(statement) == SQLITE_ROW &&
                   sqlite3_column_type(statement, 0) != SQLITE_NULL) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        // The text was copied into a std::string before this point because the engine's pointer
        // dies with the statement. Finalizing also ends the read and its lock, and it accepts the
        // null that a failed prepare leaves.
        sqlite3_finalize(statement);
        return text;
    }

    // The first row of `sql`, each value described as provider_test::Describe does; empty
    // when there is none.
    std::vector<std::string> Row(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        // Qualified because inside this class the plain name Row means the method.
        ztd::ado::Row row;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        } else if (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
                // SQLite returns a null pointer for a zero-length blob, so an empty literal takes
                // its place with length 0. Passing the byte count keeps zero bytes inside a blob,
                // where a plain C string would end early.
                const std::string data(
                    bytes != nullptr ? bytes : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                switch (sqlite3_column_type(statement, i)) {
                    case SQLITE_NULL:
                        row.push_back(Null());
                        break;
                    case SQLITE_INTEGER:
                        row.push_back(Int(sqlite3_column_int64(statement, i)));
                        break;
                    case SQLITE_BLOB:
                        row.push_back(Blob(data));
                        break;
                    default:
                        // TEXT lands here, and so does a FLOAT, as the characters the engine
                        // renders for it.
                        row.push_back(Txt(data));
                        break;
                }
            }
        }
        sqlite3_finalize(statement);
        // A query without a result row and a failed prepare both leave `row` empty and return an
        // empty vector; the failed prepare has also been recorded as a test failure.
        return row.empty() ? std::vector<std::string>() : Describe(row);
    }

    // Column `column` of every row of Fingerprints in table order, joined with commas.
    std::string Column(const std::string& column) {
        // `column` is pasted in as an SQL expression, so "UserID || FingerIndex || Memo" works as
        // well as a name. The inner query sets the order in which group_concat meets the rows. It
        // skips nulls, and for a table without rows it yields null, which Text turns into
        // "<null>".
        return Text("SELECT group_concat(v) FROM (SELECT " + column +
                    " AS v FROM Fingerprints ORDER BY rowid)");
    }

private:
    sqlite3* db_ = nullptr;
};

// `extra` follows the path and a semicolon, so it holds further settings such as "Journal
// Mode=DELETE;Busy Timeout=0". The two null arguments are the login name and password.
std::unique_ptr<ProviderConnection> Open(const std::string& path, const std::string& extra = "") {
    return OpenSqliteConnection(ConnectionString::Parse("Data Source=" + path + ";" + extra),
                                nullptr, nullptr);
}

#if !defined(_WIN32)
// Runs `body` in a child process and returns its exit code (-1 when it did not exit).
int RunInChild(const std::function<int()>& body) {
    // The child starts as a copy of the calling thread with the parent's memory, so `body` can use
    // captured variables, but what it changes there is lost to the parent. The exit code is the
    // one result that comes back.
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            // An exception must not leave this block: it would unwind into the child's copy of the
            // test runner, which would then go on with the remaining tests.
            code = 98;
        }
        // _exit ends the child without exit handlers or destructors. A normal return would run the
        // fixture's cleanup in the child while the parent still uses the same folder.
        _exit(code);
    }
    int status = 0;
    // A failed fork has to be caught before waitpid, since waitpid with -1 would wait for any
    // child at all.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A child killed by a signal has no exit code and gives -1, which cannot be mistaken for a
    // value from `body`.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

// Holds the temporary folder and makes stores in it. Tests that need other tables create their own
// files through dir_.
class SqliteProviderTest : public ::testing::Test {
protected:
    // A new database file with the store's table.
    std::string NewStore(const std::string& name = "store.db") {
        const std::string path = dir_.File(name);
        // The RawDb is a temporary that closes at the end of this statement, so the caller gets a
        // path to a file that no handle holds open.
        RawDb(path).Exec(kSchema);
        return path;
    }

    TempDir dir_;
};

// ---- Opening and settings ----

TEST_F(SqliteProviderTest, OpensAnExistingFileAndNamesItself) {
    const std::unique_ptr<ProviderConnection> connection = Open(NewStore());
    EXPECT_STREQ(connection->Source(), "ZTDatabase SQLite provider");
}

// Covers both halves of the settings check: a bad setting is refused with a message naming its
// key, and that message leaves out the value, which could be a password.
TEST_F(SqliteProviderTest, SettingsAreCheckedByKeyAndNeverEchoValues) {
    struct Case {
        const char* settings;  // after "Data Source=<file>;" unless it names its own
        bool withPath;
        HRESULT hr;            // S_OK: opens
        const char* namedKey;  // the message names it
    };
    // OFF and MEMORY are values SQLite itself knows, yet the provider refuses them. The timeout
    // must be a whole number from 0 to 2147483647, the largest 32-bit int, so 2147483648 fails by
    // one. An absent or empty Data Source and ":memory:" are refused too. The last four rows open,
    // and show that keys and values match in any letter case.
    const Case cases[] = {
        {"Colour=Hunter2", true, kBadConnectionString, "Colour"},
        {"Synchronous=Hunter2", true, kBadConnectionString, "Synchronous"},
        {"Synchronous=OFF", true, kBadConnectionString, "Synchronous"},
        {"Journal Mode=Hunter2", true, kBadConnectionString, "Journal Mode"},
        {"Journal Mode=MEMORY", true, kBadConnectionString, "Journal Mode"},
        {"Busy Timeout=Hunter2", true, kBadConnectionString, "Busy Timeout"},
        {"Busy Timeout=-1", true, kBadConnectionString, "Busy Timeout"},
        {"Busy Timeout=1.5", true, kBadConnectionString, "Busy Timeout"},
        {"Busy Timeout=2147483648", true, kBadConnectionString, "Busy Timeout"},
        {"Busy Timeout=", true, kBadConnectionString, "Busy Timeout"},
        {"Synchronous=FULL;Password=Hunter2", false, kBadConnectionString, "Data Source"},
        {"Data Source=;Password=Hunter2", false, kBadConnectionString, "Data Source"},
        {"Data Source=:memory:;Password=Hunter2", false, kBadConnectionString, "Data Source"},
        {"User ID=admin;Password=Hunter2", true, S_OK, ""},
        {"Provider=SQLite;Busy Timeout=2147483647", true, S_OK, ""},
        {"synchronous=normal;JOURNAL MODE=delete;busy timeout=0", true, S_OK, ""},
        {"Synchronous=Full;Journal Mode=Wal", true, S_OK, ""},
    };
    const std::string path = NewStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The cases without a path test the Data Source key itself, so nothing is put in front of
        // them.
        const std::string text =
            (c.withPath ? "Data Source=" + path + ";" : std::string()) + c.settings;
        const ConnectionString settings = ConnectionString::Parse(text);
        if (c.hr == S_OK) {
            EXPECT_NE(OpenSqliteConnection(settings, nullptr, nullptr), nullptr);
            continue;
        }
        // The call sits in a lambda so that ErrorOf can run it and hand back the error it throws
        // for inspection.
        const ProviderError error =
            ErrorOf([&] { OpenSqliteConnection(settings, nullptr, nullptr); });
        ExpectError(error, c.hr, c.namedKey);
        EXPECT_EQ(error.description().find(kSecret), std::string::npos) << error.description();
    }
}

// The journal mode is the file's own unless the connection string names one: WAL is kept in
// the file, and a file on a network share must not be turned to it by an open.
TEST_F(SqliteProviderTest, PragmasFollowTheSettings) {
    struct Case {
        const char* settings;
        const char* fileMode;  // before the open
        const char* journalMode;
        std::int64_t synchronous;  // 2 FULL, 1 NORMAL
    };
    // With no setting the file's mode stays, delete in the first row and wal in the second, and
    // synchronous is FULL in both. The last two rows switch the file each way, from wal to delete
    // and from delete to wal.
    const Case cases[] = {
        {"", "delete", "delete", 2},
        {"", "wal", "wal", 2},
        {"Synchronous=NORMAL;Journal Mode=DELETE;Busy Timeout=250", "wal", "delete", 1},
        {"Synchronous=full;Journal Mode=wal;Busy Timeout=0", "delete", "wal", 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " on a file in " + c.fileMode);
        const std::string path = NewStore("pragmas" + std::to_string(++n) + ".db");
        // Closing this handle before Open matters for the case that leaves WAL: SQLite can do that
        // only when no other connection has the file open.
        RawDb(path).Exec(std::string("PRAGMA journal_mode = ") + c.fileMode);
        const std::unique_ptr<ProviderConnection> connection = Open(path, c.settings);
        CommandResult result;
        connection->Execute("PRAGMA journal_mode", true, &result);
        EXPECT_EQ(Describe(result.rows.at(0)), Describe(Row{Txt(c.journalMode)}));
        // Synchronous belongs to the connection and is not stored in the file, so it has to be
        // asked through the provider's own connection; a RawDb would report its own setting.
        connection->Execute("PRAGMA synchronous", true, &result);
        EXPECT_EQ(Describe(result.rows.at(0)), Describe(Row{Int(c.synchronous)}));
        // The journal mode is the file's own, so another connection finds it too.
        EXPECT_EQ(RawDb(path).Text("PRAGMA journal_mode"), c.journalMode);
    }
}

// SQLite has no users, so a name and a password handed to the provider must not make the open
// fail.
TEST_F(SqliteProviderTest, LoginArgumentsAreIgnored) {
    const ConnectionString settings = ConnectionString::Parse("Data Source=" + NewStore());
    EXPECT_NE(OpenSqliteConnection(settings, "admin", kSecret), nullptr);
}

TEST_F(SqliteProviderTest, MissingFileFailsAndIsNotCreated) {
    const std::string path = dir_.File("absent.db");
    const ProviderError error = ErrorOf([&] { Open(path); });
    ExpectError(error, kFileNotFound, "unable to open");
    // The message may say what went wrong but must not contain the folder, just as it must not
    // repeat setting values.
    EXPECT_EQ(error.description().find(dir_.path()), std::string::npos) << error.description();
    // Opening with SQLITE_OPEN_CREATE, as RawDb does by default, would leave a new file here and
    // turn a mistyped path into an empty store.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the provider created the file";
}

TEST_F(SqliteProviderTest, FileThatIsNotADatabaseFailsAtOpen) {
    const std::string path = dir_.File("notes.txt");
    // The content must not be empty, because SQLite takes a file of zero bytes for a new, empty
    // database. The stream is a temporary, so the bytes are written out before the open below.
    std::ofstream(path) << std::string(4096, 'x');
    // SQLite does not read the header when it opens a handle, just at the first access. Failing
    // already in Open therefore requires the provider to touch the file there.
    ExpectError(ErrorOf([&] { Open(path); }), E_FAIL, "not a database");
}

// ---- Tables ----

TEST_F(SqliteProviderTest, TableColumnsComeFromTheTable) {
    const std::unique_ptr<ProviderConnection> connection = Open(NewStore());
    // The table was created as Fingerprints; the lower-case name must find it, as SQLite compares
    // table names without regard to case.
    const std::unique_ptr<TableAccess> table = connection->OpenTable("fingerprints");
    const std::vector<std::string> expected = {"Serial",    "UserID",    "FingerIndex",
                                               "Template1", "Template2", "Memo"};
    ASSERT_EQ(table->ColumnCount(), 6);
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        // Ordinals start at 1 while the vector starts at 0, hence the minus one.
        EXPECT_EQ(table->ColumnName(ordinal), expected[static_cast<std::size_t>(ordinal - 1)]);
    }
}

// A column may itself be called rowid, and then that name in SQL means the column and no longer
// the key. The engine's other alias, _rowid_, still reaches the key as long as no column takes
// that name too.
TEST_F(SqliteProviderTest, OddColumnNamesAreQuotedAndRowidStaysTheKey) {
    const std::string path = dir_.File("odd.db");
    RawDb raw(path);
    // Inside a quoted name a doubled quote stands for one, so the first column is a"b. The row
    // inserted here gets key 1, and its text in the column rowid is there to be confused with that
    // key.
    raw.Exec(
        "CREATE TABLE Odd (\"a\"\"b\" TEXT, rowid TEXT, Plain INTEGER);"
        "INSERT INTO Odd VALUES ('first', 'not a key', 0);");
    const std::unique_ptr<ProviderConnection> connection = Open(path);
    const std::unique_ptr<TableAccess> table = connection->OpenTable("Odd");
    EXPECT_EQ(table->ColumnName(1), "a\"b");
    EXPECT_EQ(table->ColumnName(2), "rowid");

    Row stored;
    const std::int64_t key = table->Insert({{1, Txt("x")}, {2, Txt("y")}, {3, Int(7)}}, stored);
    // The row from the setup holds key 1, so the next key is 2. Reading the column rowid instead
    // would give "y".
    EXPECT_EQ(key, 2);
    EXPECT_EQ(Describe(stored), Describe(Row{Txt("x"), Txt("y"), Int(7)}));
    EXPECT_EQ(ScannedKeys(*table), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(table->FindRows(3, 7).keys, std::vector<std::int64_t>{2});
    EXPECT_TRUE(table->Update(key, {{2, Txt("z")}}));
    // One query uses both names: _rowid_ picks the row by its key, and rowid returns the text
    // column that the update changed.
    EXPECT_EQ(raw.Text("SELECT rowid FROM Odd WHERE _rowid_ = 2"), "z");
    EXPECT_TRUE(table->Delete(1));
    EXPECT_EQ(raw.Text("SELECT group_concat(_rowid_) FROM Odd"), "2");
}

// ---- Reading ----

class FingerprintsTest : public SqliteProviderTest {
protected:
    void SetUp() override {
        path_ = NewStore();
        connection_ = Open(path_);
        table_ = connection_->OpenTable("Fingerprints");
    }

    // Members are destroyed in reverse order, so the table goes before the connection it came
    // from, and both go before the folder in the base class.
    std::string path_;
    std::unique_ptr<ProviderConnection> connection_;
    std::unique_ptr<TableAccess> table_;
};

TEST_F(FingerprintsTest, ScanReadsRowByRowAndChangesDuringItAreCommitted) {
    InsertAll(*table_, kRecords);
    std::unique_ptr<RowStream> stream = table_->ScanRows();
    std::int64_t key = 0;
    Row row;
    ASSERT_TRUE(stream->Next(key, row));
    // A scan held whole in memory would still return the deleted row.
    ASSERT_TRUE(table_->Delete(3));
    Row stored;
    table_->Insert(Record("new", 9), stored);
    // The scan is still open here, and another connection already sees the delete and the insert.
    // An open read on the provider's connection must not hold their commits back.
    EXPECT_EQ(RawDb(path_).Column("UserID"), "zoe,mia,new");
    std::vector<std::int64_t> rest;
    while (stream->Next(key, row)) {
        rest.push_back(key);
    }
    // Key 1 was read before the changes and key 3 was deleted ahead of the scan, so 2 remains,
    // followed by the new row. That row has key 4 and not the freed 3: the store's table does not
    // hand out a used key again.
    EXPECT_EQ(rest, (std::vector<std::int64_t>{2, 4}));
}

// Inserts `rows` rows (Serial = FingerIndex = 1..rows) in one transaction.
void Fill(const std::string& path, int rows) {
    RawDb raw(path);
    // One transaction spares a commit to disk for each row, which matters at 100000 rows.
    raw.Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw.get(),
                       "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('u' || ?1, ?1)", -1,
                       &insert, nullptr);
    for (int i = 1; i <= rows; ++i) {
        // Both uses of ?1 take this one value, so i = 42 writes 'u42' and 42. The table must be
        // new for Serial to run along with it, as the engine gives out the serials itself.
        sqlite3_bind_int(insert, 1, i);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            ADD_FAILURE() << sqlite3_errmsg(raw.get());
            break;
        }
        // A statement that has been stepped must be reset before it accepts a new binding.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    raw.Exec("COMMIT");
}

// Measures a lookup by the steps the engine took and not by time, so the result does not depend on
// how busy the machine is. The same key is looked up in a small and a large table, and the two
// counts are compared.
TEST_F(SqliteProviderTest, LookupsThroughKeyOrIndexDoNotGrowWithTheTable) {
    struct Case {
        const char* name;
        int ordinal;
        const char* index;
        bool constant;
    };
    const Case cases[] = {
        {"Serial, the rowid", 1, nullptr, true},
        {"FingerIndex with an index", 3, "CREATE INDEX ByFinger ON Fingerprints (FingerIndex)",
         true},
        {"FingerIndex without one: the measure sees a scan", 3, nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t steps[2] = {0, 0};
        const int sizes[2] = {100, 100000};
        for (int i = 0; i < 2; ++i) {
            const std::string path = NewStore("lookup" + std::to_string(++n) + ".db");
            if (c.index != nullptr) {
                RawDb(path).Exec(c.index);
            }
            Fill(path, sizes[i]);
            const std::unique_ptr<ProviderConnection> connection = Open(path);
            const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
            // 42 exists in both sizes and, as Fill makes Serial equal FingerIndex, the expected
            // key is 42 whichever column is searched.
            EXPECT_EQ(table->FindRows(c.ordinal, 42).keys, std::vector<std::int64_t>{42});
            steps[i] = ztd::ado::LastLookupSteps(*table);
        }
        // A counter stuck at zero would make the two counts equal and let the constant cases pass
        // without measuring anything.
        EXPECT_GT(steps[0], 0u);
        if (c.constant) {
            EXPECT_EQ(steps[0], steps[1]);
        } else {
            // The table grows a thousandfold, so a scan grows by nearly as much. Asking for a
            // hundredfold leaves room for the fixed part of the count while still telling a scan
            // from a lookup.
            EXPECT_GT(steps[1], steps[0] * 100);
        }
    }
}

// ---- Changes ----

// ---- What an insert hands back ----

// An insert hands back the row as the engine stored it, whether or not it was read back:
// each case inserts three times (the first insert reads back and checks; later ones may
// not), and every stored row must be the row a query of the file shows.
struct StoredRowCase {
    const char* name;
    const char* schema;  // of table T; null: the store's table
    // Pairs of a 1-based column ordinal and the value for it. A column without a pair is left to
    // the engine: its default, null, or an automatic key.
    std::vector<ColumnWrite> values;
    // Needed where the values hold a key or a unique text, since the three inserts repeat them.
    bool emptiedAfterEach;
    // Written by the third insert instead, when given: a value that the column's affinity
    // converts, after two that it kept.
    std::vector<ColumnWrite> lastValues = {};
};

// Printed by name: gtest would print the case's bytes, padding (uninitialized) included.
void PrintTo(const StoredRowCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture supplies the folder and the parameter interface one StoredRowCase, so every case
// runs as a test of its own.
class StoredRowTest : public SqliteProviderTest,
                      public ::testing::WithParamInterface<StoredRowCase> {};

TEST_P(StoredRowTest, InsertHandsBackWhatTheFileHolds) {
    const StoredRowCase& c = GetParam();
    const std::string path = NewStore();
    RawDb raw(path);
    const std::string name = c.schema != nullptr ? "T" : "Fingerprints";
    if (c.schema != nullptr) {
        // The table has to exist before the provider opens it below, as OpenTable takes its
        // columns from the file.
        raw.Exec(c.schema);
    }
    const std::unique_ptr<ProviderConnection> connection = Open(path);
    const std::unique_ptr<TableAccess> table = connection->OpenTable(name);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("insert " + std::to_string(i + 1));
        Row stored;
        const std::int64_t key =
            table->Insert(i == 2 && !c.lastValues.empty() ? c.lastValues : c.values, stored);
        // The row is looked up by rowid and not by its Id column: some tables have no Id, and in
        // one the Id is not the rowid.
        EXPECT_EQ(Describe(stored),
                  raw.Row("SELECT * FROM " + name + " WHERE rowid = " + std::to_string(key)));
        if (c.emptiedAfterEach) {
            raw.Exec("DELETE FROM " + name);  // the same values again would break a unique key
        }
    }
}

// The cases cover ways in which the stored row can differ from the values given. Affinity turns
// '12' in an INTEGER column into 12 but keeps 'abc', and turns 7 in a TEXT column into '7'. A
// left-out column gets 'dflt', and the generated one holds 42 for 21. A null key gets a number
// from the engine, while INTEGER PRIMARY KEY DESC is no alias of the rowid, so that Id stays null.
// gtest accepts just letters, digits and underscores in the names.
INSTANTIATE_TEST_SUITE_P(
    Sqlite, StoredRowTest,
    ::testing::Values(
        StoredRowCase{"StoreTable",
                      nullptr,
                      {{2, Txt("u")}, {3, Int(6)}, {4, Blob("ab")}, {5, Blob("")}, {6, Txt("")}},
                      true},
        StoredRowCase{"UniqueColumn",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, Name TEXT UNIQUE)",
                      {{2, Txt("same")}},
                      true},
        StoredRowCase{"TextIntoIntegerColumnBecomesANumber",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, N INTEGER)",
                      {{2, Txt("12")}},
                      false},
        StoredRowCase{"TextKeptThenANumericText",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, N INTEGER)",
                      {{2, Txt("abc")}},
                      false,
                      {{2, Txt("12")}}},
        StoredRowCase{"IntegerIntoTextColumnBecomesText",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{2, Int(7)}},
                      false},
        StoredRowCase{"NullKeptThenNullForTheKey",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{1, Int(9)}, {2, Value{}}},
                      true,
                      {{1, Value{}}, {2, Txt("s")}}},
        StoredRowCase{"ColumnLeftToItsDefault",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT, D TEXT DEFAULT 'dflt')",
                      {{2, Txt("s")}},
                      false},
        StoredRowCase{"KeyColumnWritten",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, S TEXT)",
                      {{1, Int(40)}, {2, Txt("s")}},
                      true},
        StoredRowCase{"DescendingKeyIsNoRowid",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY DESC, S TEXT)",
                      {{2, Txt("s")}},
                      false},
        StoredRowCase{"NoKeyColumn",
                      "CREATE TABLE T (A TEXT, B BLOB)",
                      {{1, Txt("a")}, {2, Blob("b")}},
                      false},
        StoredRowCase{"GeneratedColumn",
                      "CREATE TABLE T (Id INTEGER PRIMARY KEY, A INTEGER,"
                      " B INTEGER GENERATED ALWAYS AS (A * 2))",
                      {{2, Int(21)}},
                      false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A trigger that another connection adds after the inserts have stopped reading back still
// makes an insert that it skips fail, as it did when every insert read its row back.
TEST_F(SqliteProviderTest, TriggerAddedLaterStillReportsASkippedInsert) {
    const std::string path = NewStore();
    RawDb raw(path);
    const std::unique_ptr<ProviderConnection> connection = Open(path);
    const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
    // Every column but the serial, as the store writes them.
    const auto row = [](const char* user) {
        return std::vector<ColumnWrite>{
            {2, Txt(user)}, {3, Int(1)}, {4, Blob("t")}, {5, Blob("")}, {6, Txt("m")}};
    };
    Row stored;
    // Two inserts with the same columns bring the table to the state in which it may trust the
    // values it wrote instead of reading the row back.
    table->Insert(row("a"), stored);
    table->Insert(row("b"), stored);
    // RAISE(IGNORE) drops the row without an error, so to the engine the insert succeeds. The
    // provider has to find out by itself that nothing was stored.
    raw.Exec("CREATE TRIGGER Skip BEFORE INSERT ON Fingerprints BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_THROW(table->Insert(row("c"), stored), ztd::ado::ProviderError);
    EXPECT_EQ(raw.Text("SELECT COUNT(*) FROM Fingerprints"), "2");
    raw.Exec("DROP TRIGGER Skip");
    // The skipped insert used up no key, so this row follows 2 with 3. It also shows that the
    // table object still works after the failure and two changes of the schema.
    EXPECT_EQ(table->Insert(row("d"), stored), 3);
    EXPECT_EQ(Describe(stored), raw.Row("SELECT * FROM Fingerprints WHERE Serial = 3"));
}

// ---- Locks between calls ----

TEST_F(SqliteProviderTest, CallsLeaveNoLockBehind) {
    using Kept = std::unique_ptr<RowStream>;  // what stays alive while another connection writes
    struct Case {
        const char* name;
        std::function<void(TableAccess&, ProviderConnection&, Kept&)> action;
        bool writerBlocked = false;
    };
    // Both live outside the cases because the lambdas capture them by reference and run later, in
    // the loop.
    Row row;
    std::int64_t key = 0;
    // Each action ends in a state where another connection should be able to write, except the
    // last one, which proves that the method notices a lock at all. In "scan given up" the stream
    // is a temporary, so it is destroyed after one row; giving up a scan must release the database
    // just as reading it to the end does.
    const Case cases[] = {
        {"FetchRow", [&](TableAccess& t, ProviderConnection&, Kept&) { t.FetchRow(1, row); }},
        {"FindKeys", [](TableAccess& t, ProviderConnection&, Kept&) { t.FindRows(3, 1); }},
        {"ScanKeys", [](TableAccess& t, ProviderConnection&, Kept&) { t.ScanKeys(); }},
        {"Insert",
         [&](TableAccess& t, ProviderConnection&, Kept&) { t.Insert(Record("x", 5), row); }},
        {"Insert refused by UNIQUE",
         [&](TableAccess& t, ProviderConnection&, Kept&) {
             // ErrorOf absorbs the expected exception, so the loop goes on to test whether the
             // refused insert left its transaction open.
             ErrorOf([&] { t.Insert(Record("a", 1), row); });
         }},
        {"Update",
         [](TableAccess& t, ProviderConnection&, Kept&) {
             t.Update(1, {{6, Txt("m")}});
         }},
        {"Execute SELECT",
         [](TableAccess&, ProviderConnection& c, Kept&) {
             CommandResult result;
             c.Execute("SELECT * FROM Fingerprints", true, &result);
         }},
        {"scan read to its end",
         [&](TableAccess& t, ProviderConnection&, Kept& kept) {
             kept = t.ScanRows();
             while (kept->Next(key, row)) {
             }
         }},
        {"scan given up",
         [&](TableAccess& t, ProviderConnection&, Kept&) { t.ScanRows()->Next(key, row); }},
        // The check itself: a scan still reading does hold the database.
        {"scan still reading",
         [&](TableAccess& t, ProviderConnection&, Kept& kept) {
             kept = t.ScanRows();
             kept->Next(key, row);
         },
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = NewStore("locks" + std::to_string(++n) + ".db");
        // Two rows, so that a scan which has read one still has another ahead of it.
        RawDb(path).Exec(
            "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1), ('b', 1)");
        // In rollback journal mode any read lock left behind stops a writer's commit.
        const std::unique_ptr<ProviderConnection> connection = Open(path, "Journal Mode=DELETE");
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
        // Declared outside the action so that a stream stored in it is still alive when the writer
        // tries. A scan read to its end must have let go of its lock by then, without waiting for
        // the destructor.
        Kept kept;
        c.action(*table, *connection, kept);
        RawDb writer(path);
        const int rc =
            writer.TryExec("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('w', 1)");
        // In this journal mode a writer can start beside a reader but cannot commit, so the lock
        // shows up as SQLITE_BUSY from the INSERT, which commits by itself.
        EXPECT_EQ(rc, c.writerBlocked ? SQLITE_BUSY : SQLITE_OK) << sqlite3_errmsg(writer.get());
    }
}

// SQLite keeps a transaction open when its commit fails as busy. Each of the three changes must
// therefore undo itself, or the connection would hold a half-done change and its lock.
TEST_F(SqliteProviderTest, CommitThatCannotFinishIsReportedAndUndone) {
    const std::vector<std::pair<const char*, std::function<void(TableAccess&)>>> changes = {
        {"Insert",
         [](TableAccess& t) {
             Row stored;
             t.Insert(Record("b", 2), stored);
         }},
        {"Update",
         [](TableAccess& t) {
             t.Update(1, {{6, Txt("changed")}});
         }},
        {"Delete", [](TableAccess& t) { t.Delete(1); }},
    };
    int n = 0;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const std::string path = NewStore("commit" + std::to_string(++n) + ".db");
        RawDb raw(path);
        raw.Exec("INSERT INTO Fingerprints (UserID, FingerIndex, Memo) VALUES ('a', 1, 'kept')");
        // Rollback journal mode makes the reader block the commit; in WAL mode the two would not
        // meet. The timeout of 0 makes the failure come at once.
        const std::unique_ptr<ProviderConnection> connection =
            Open(path, "Journal Mode=DELETE;Busy Timeout=0");
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
        // A reader part-way through holds a lock that the commit must wait for.
        sqlite3_stmt* reading = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(raw.get(), "SELECT * FROM Fingerprints", -1, &reading, nullptr),
            SQLITE_OK);
        // One step leaves the statement in the middle of its result, and its shared lock stays
        // until the statement is finalized.
        ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by its plain name.
        ExpectError(ErrorOf([&, &change = change] { change(*table); }), kLockViolation, "locked");
        sqlite3_finalize(reading);
        // 'a', 1 and 'kept' joined: no second row, no changed memo, and the row is still there.
        EXPECT_EQ(raw.Column("UserID || FingerIndex || Memo"), "a1kept");
        // With the reader gone the same change passes on the same table object, which it could not
        // do inside a leftover transaction.
        EXPECT_NO_THROW(change(*table));
    }
}

// ---- Engine failures ----

// Byte 18 of the file is its write version; an engine that does not know the version may
// read the database but must not change it. This holds for root as well.
void MarkWriteVersionUnknown(const std::string& path) {
    // Opening for both reading and writing keeps the content; output alone would cut the file to
    // nothing.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    // SQLite knows the versions 1, for a rollback journal, and 2, for WAL, so 3 is one it does not
    // know.
    file.put('\x03');
}

TEST_F(SqliteProviderTest, DatabaseTheEngineMayOnlyReadRefusesChanges) {
    const std::string path = NewStore();
    // The handle closes here, before the header is changed, so nothing of the engine is left that
    // could write the old byte back.
    RawDb(path).Exec("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1)");
    MarkWriteVersionUnknown(path);

    // Turning such a file to WAL is a change as well.
    ExpectError(ErrorOf([&] { Open(path, "Journal Mode=WAL"); }), kPermissionDenied, "readonly");

    // The file is already in this mode, so the setting asks for no write and the open must
    // succeed.
    const std::unique_ptr<ProviderConnection> connection = Open(path, "Journal Mode=DELETE");
    const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
    Row row;
    EXPECT_TRUE(table->FetchRow(1, row));
    // Insert, update, delete and a direct command, so that all four ways of changing data give the
    // same error.
    const std::vector<std::function<void()>> changes = {
        [&] { table->Insert(Record("b", 2), row); },
        [&] {
            table->Update(1, {{6, Txt("x")}});
        },
        [&] { table->Delete(1); },
        [&] { connection->Execute("DELETE FROM Fingerprints", false, nullptr); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE("change " + std::to_string(i));
        ExpectError(ErrorOf(changes[i]), kPermissionDenied, "readonly");
    }
}

// File modes and users are POSIX ones.
#if !defined(_WIN32)
TEST_F(SqliteProviderTest, FileWithoutWritePermissionRefusesChanges) {
    const std::string path = NewStore();
    RawDb(path).Exec("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1)");
    // The child may run as another user, who needs the execute right on the folder to reach the
    // file in it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // Readable by all and writable by none, the owner included.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // Root writes whatever the mode says, so the child gives up root first.
    const int code = RunInChild([&] {
        // The group has to go first: once the user id is no longer root, the process may not
        // change its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 77;
        }
        // The folders above may still shut the new user out. That says nothing about the provider,
        // so it counts as a skip and not as a failure.
        if (access(path.c_str(), R_OK) != 0) {
            return 77;
        }
        const std::unique_ptr<ProviderConnection> connection = Open(path, "Journal Mode=DELETE");
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
        Row row;
        if (!table->FetchRow(1, row)) {
            // A gtest assertion in the child would not reach the parent, so each outcome has a
            // code: 2 for no row read, 3 for a wrong error, 4 for an insert that was not refused,
            // 0 for success.
            return 2;
        }
        try {
            table->Insert(Record("b", 2), row);
        } catch (const ProviderError& error) {
            return error.hr() == kPermissionDenied &&
                           error.description().find("readonly") != std::string::npos
                       ? 0
                       : 3;
        }
        return 4;
    });
    // 77 comes from the child when it could not give up root or not reach the file.
    if (code == 77) {
        GTEST_SKIP() << "no unprivileged user can reach the temporary folder";
    }
    EXPECT_EQ(code, 0) << "1-4: opened, read, refused as expected; 98: other exception";
}

#endif

// A second connection holds the write lock while the provider inserts. With a timeout of 5000 ms
// the insert must wait and succeed; with 0 it must fail at once and leave no row.
TEST_F(SqliteProviderTest, WriterWaitsForAnotherConnectionUpToTheBusyTimeout) {
    struct Case {
        const char* journalMode;
        int busyTimeoutMs;
        bool succeeds;
    };
    const Case cases[] = {
        {"WAL", 5000, true},
        {"WAL", 0, false},
        {"DELETE", 5000, true},
        {"DELETE", 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.journalMode) + " " + std::to_string(c.busyTimeoutMs));
        const std::string path = NewStore("busy" + std::to_string(++n) + ".db");
        RawDb(path).Exec(std::string("PRAGMA journal_mode = ") + c.journalMode);
        // The other connection, on a thread of its own, takes the write lock and holds it
        // for a while (or until it is told to let go).
        std::promise<bool> locked;
        // Two promises carry the signals: `locked` tells this thread whether the lock was taken,
        // and `release` tells the other one to let go.
        std::promise<void> release;
        std::future<void> released = release.get_future();
        std::future<bool> hasLock = locked.get_future();
        // Written by the other thread and read here after join, which orders the two accesses, so
        // no lock is needed.
        int otherResult = -1;
        std::thread other([&] {
            sqlite3* db = nullptr;
            // BEGIN IMMEDIATE takes the write lock straight away, where a plain BEGIN would wait
            // for the first statement. The long busy timeout lets the later COMMIT wait while the
            // provider briefly reads the file.
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_busy_timeout(db, 10000) != SQLITE_OK ||
                sqlite3_exec(db,
                             "BEGIN IMMEDIATE; INSERT INTO Fingerprints (UserID, FingerIndex) "
                             "VALUES ('child', 1)",
                             nullptr, nullptr, nullptr) != SQLITE_OK) {
                sqlite3_close(db);
                locked.set_value(false);
                return;
            }
            // Sent after the lock is held, so the provider's insert below cannot get in before it
            // by starting early.
            locked.set_value(true);
            if (c.succeeds) {
                // Long enough for the insert to run into the lock and far below its 5000 ms
                // timeout. The failing cases wait for a signal instead, so their result does not
                // depend on timing.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } else {
                released.wait();
            }
            otherResult = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
        if (!hasLock.get()) {
            // Destroying a thread that has not been joined would end the whole program, so the
            // join comes before FAIL returns from the test.
            other.join();
            FAIL() << "the other connection could not take the lock";
        }

        // Opening must work while the write lock is held. The mode asked for is the one the file
        // already has, so there is nothing to switch.
        const std::unique_ptr<ProviderConnection> connection =
            Open(path, std::string("Journal Mode=") + c.journalMode +
                           ";Busy Timeout=" + std::to_string(c.busyTimeoutMs));
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
        Row stored;
        if (c.succeeds) {
            EXPECT_NO_THROW(table->Insert(Record("parent", 1), stored));
        } else {
            ExpectError(ErrorOf([&] { table->Insert(Record("parent", 1), stored); }),
                        kLockViolation, "database is locked");
            // Must come before the join, as the other thread waits for this signal before it
            // commits.
            release.set_value();
        }
        other.join();
        EXPECT_EQ(otherResult, SQLITE_OK);
        // The other connection wrote first, so its row precedes the provider's. After a refused
        // insert it is the only one.
        EXPECT_EQ(RawDb(path).Column("UserID"), c.succeeds ? "child,parent" : "child");
    }
}

TEST(SqliteErrorMapping, ExtendedCodesFallUnderTheirFamily) {
    struct Case {
        int code;
        const char* message;
        HRESULT hr;
    };
    // An extended code keeps its family in the low byte: SQLITE_CONSTRAINT_TRIGGER is 1811, or 7 *
    // 256 + 19, and 19 is SQLITE_CONSTRAINT. SQLITE_IOERR_NOMEM is the exception, as it counts as
    // out of memory while its family, seen in SQLITE_IOERR_WRITE, gives E_FAIL. SQLITE_ERROR says
    // too little by itself, so the message decides: "no such table" has a result of its own, and
    // other texts or a null message give the general one.
    const Case cases[] = {
        {SQLITE_CONSTRAINT_TRIGGER, "no inserts today", kIntegrityViolation},
        {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed", kIntegrityViolation},
        {SQLITE_ERROR, "no such table: t", kNoSuchTable},
        {SQLITE_ERROR, "no such column: c", kErrorsInCommand},
        {SQLITE_ERROR, nullptr, kErrorsInCommand},
        {SQLITE_READONLY_DBMOVED, "attempt to write a readonly database", kPermissionDenied},
        {SQLITE_AUTH, "authorization denied", kLoginFailed},
        {SQLITE_NOMEM, "out of memory", E_OUTOFMEMORY},
        {SQLITE_IOERR_NOMEM, "out of memory", E_OUTOFMEMORY},
        {SQLITE_CANTOPEN_ISDIR, "unable to open database file", kFileNotFound},
        {SQLITE_BUSY_SNAPSHOT, "database is locked", kLockViolation},
        {SQLITE_LOCKED_SHAREDCACHE, "database table is locked", kLockViolation},
        {SQLITE_NOTADB, "file is not a database", E_FAIL},
        {SQLITE_CORRUPT_INDEX, "database disk image is malformed", E_FAIL},
        {SQLITE_IOERR_WRITE, "disk I/O error", E_FAIL},
        {SQLITE_FULL, "database or disk is full", E_FAIL},
        {SQLITE_INTERRUPT, "interrupted", E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Hex(MapSqliteError(c.code, c.message)), Hex(c.hr));
    }
}

#if defined(_WIN32)
// On Windows the library's narrow texts are in the ANSI code page while SQLite keeps UTF-8:
// the file must hold UTF-8 (as a Linux station or ztdb writes it), and a path with letters
// beyond ASCII must name that file.
TEST_F(SqliteProviderTest, AnsiTextIsKeptAsUtf8InTheFile) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the texts below are in code page 1252; this system uses " << GetACP();
    }
    // A hex escape takes in every hex digit that follows; it ends here because r is not one.
    const std::string ansiName = "Z\xFCrich.db";      // "Zürich.db" in code page 1252
    const std::string utf8Name = "Z\xC3\xBCrich.db";  // the same in UTF-8
    // The file is made by the engine's own handle, which takes paths in UTF-8. The provider gets
    // the ANSI spelling below and must arrive at the same file.
    const std::string utf8Path = NewStore(utf8Name);
    {
        const std::unique_ptr<ProviderConnection> connection = Open(dir_.File(ansiName));
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
        Row stored;
        const std::int64_t key =
            table->Insert(Record("J\xF6rg", 1, Null(), Null(), Txt("caf\xE9 \x80")), stored);
        Row row;
        // The way back: text written in the code page must return in the code page, not as the
        // UTF-8 bytes in the file.
        ASSERT_TRUE(table->FetchRow(key, row));
        EXPECT_EQ(Describe(row),
                  Stored(key, Record("J\xF6rg", 1, Null(), Null(), Txt("caf\xE9 \x80"))));
    }
    // The euro sign is 0x80 in code page 1252 and U+20AC in the file.
    RawDb raw(utf8Path);
    // RawDb converts nothing, so these are the bytes in the file: the single byte F6 has become
    // the pair C3 B6.
    EXPECT_EQ(raw.Column("UserID"), "J\xC3\xB6rg");
    EXPECT_EQ(raw.Column("Memo"), "caf\xC3\xA9 \xE2\x82\xAC");

    // What the code page lacks comes back as '?', as the system's own conversion gives it.
    raw.Exec("UPDATE Fingerprints SET Memo = '\xE6\x8C\x87'");  // a CJK character
    const std::unique_ptr<ProviderConnection> connection = Open(dir_.File(ansiName));
    const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
    Row row;
    ASSERT_TRUE(table->FetchRow(1, row));
    // Stops the test before row[5], the Memo column with ordinal 6, is read from a row that is too
    // short.
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(Describe(row[5]), Describe(Txt("?")));
}
#endif

}  // namespace
