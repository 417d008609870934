// The store on real databases, SQLite files and PostgreSQL schemas alike: what its open loads,
// that every change is in the table when the call returns, and what each failure of the
// database leaves in the list and the table. The suites run once per engine; the cases about
// one engine only are grouped at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/heap.h"
#if defined(ZTD_HAVE_POSTGRES)
#include "platform/ado/objects.h"
#include "platform/ado/postgres/postgres_test_hooks.h"
#endif
#include "platform/mfc/exception.h"
#include "store/fingerprint_database.h"
#include "support/code_page.h"
#include "support/fingerprint_file.h"
#include "support/message_capture.h"
#include "support/table_access.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using store_test::AddThrough;
using store_test::Bytes;
using store_test::Engine;
using store_test::Entry;
using store_test::FingerprintFile;
using store_test::kNullableSchema;
using store_test::kSchema;
using store_test::ListOf;
using store_test::NewTestDatabase;
using store_test::TestDatabase;
using Reports = std::vector<std::string>;

// The texts of the HRESULTs that the database's refusals come as, on both engines:
// 0x80040E2F (a constraint or a trigger refused the change), 0x80040E37 (no such table),
// 0x80040E09 (the database may only be read).
constexpr const char* kRefused = "IDispatch error #3119";
// The number is how far the HRESULT lies above 0x80040200, which is how _com_error words a code in
// that range: 0x80040E37 - 0x80040200 = 0xC37 = 3127. The other two texts follow the same sum:
// 0xC2F = 3119 and 0xC09 = 3081.
constexpr const char* kNoTable = "IDispatch error #3127";
constexpr const char* kReadOnly = "IDispatch error #3081";

// Builds a record whose bytes depend on user and finger, so that records mixed up in the list or
// the table compare unequal. For user "a", finger 1 the seed is 97 * 3 + 1 = 292, cut to 36 by the
// cast; template 1 gets 201 bytes from seed 36, template 2 gets 50 from seed 37, and the memo is
// "memo a1". The serial stays 0 until Seed or SeedRaw fills it in.
Entry Sample(const std::string& user, std::int64_t finger) {
    const auto seed = static_cast<unsigned char>(user[0] * 3 + finger);
    return {0,
            user,
            finger,
            Bytes(200 + static_cast<std::size_t>(finger), seed),
            Bytes(50, static_cast<unsigned char>(seed + 1)),
            "memo " + user + std::to_string(finger)};
}

// "A1" for user A, finger 1: the order of records is easier to read this way.
std::vector<std::string> Keys(const std::vector<Entry>& entries) {
    std::vector<std::string> keys;
    for (const Entry& entry : entries) {
        keys.push_back(entry.userID + std::to_string(entry.fingerIndex));
    }
    return keys;
}

// An open store with an empty table has a block and capacity 2, and a store emptied by
// RemoveAllRecords has capacity 0 but still writes through. So neither the list nor the table
// alone tells a closed store from those two; the checks here take both together.
void ExpectClosed(const CFingerprintDatabase& store) {
    EXPECT_TRUE(store.table().isReleased());
    EXPECT_FALSE(store.table().isConnected());
    EXPECT_FALSE(store.table().writesThrough());
    EXPECT_EQ(store.list().blockCount(), 0);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.list().capacity(), 0);
}

// The pointer borrows the string's buffer: the string must outlive the call that takes the pointer
// and must not change meanwhile. Embedded zero bytes are no end, since the length travels
// separately.
const std::uint8_t* Data(const std::string& bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

std::uint32_t Size(const std::string& bytes) {
    return static_cast<std::uint32_t>(bytes.size());
}

// Folds the ASCII letters alone and asks no locale, so bytes from 0x80 up pass unchanged. It works
// on its own copy of the text.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// A store and a new database of its own: a file in a fresh folder, or a fresh schema.
struct Bench {
    // Creates the database but leaves the store closed, so that a case can seed, alter or break
    // the table before the first open.
    explicit Bench(Engine engine, const char* sqliteSchema = kSchema)
        : db(NewTestDatabase(engine, dir, "store.db", sqliteSchema)) {}

    // Returns what the store's Open returns: 1 when it opened, 0 when it failed and reported. A
    // row that fails its checks during the load makes it throw CUserException instead. The
    // temporary connection string lives until the call is over, so its c_str() stays valid for it.
    std::int32_t Open(const std::string& settings = std::string()) {
        return store.Open(db->ConnectionString(settings).c_str(), nullptr, db->Password());
    }

    // Adds the entries through the store; returns them with the serials they got.
    std::vector<Entry> Seed(std::vector<Entry> entries) {
        // AddThrough must land the record at the end of the list, hence position Count() - 1. The
        // serial is read back from the store's record, not computed here, so the returned entries
        // can be compared with both the list and the table.
        for (Entry& entry : entries) {
            const std::int32_t position = AddThrough(store, entry);
            EXPECT_EQ(position, store.Count() - 1);
            entry.serial = store.At(position).serial;
        }
        return entries;
    }

    // Inserts the entries with the raw connection; returns them with their serials.
    std::vector<Entry> SeedRaw(std::vector<Entry> entries) {
        // These rows get into the table behind the store's back: its list does not hold them until
        // a later Open or Refresh reads them.
        for (Entry& entry : entries) {
            entry.serial = db->Insert(entry);
        }
        return entries;
    }

    // The order of these three members matters. The folder must exist before the constructor makes
    // the database in it, and destruction runs backwards: the store lets go of the database first,
    // then the database object goes, then the folder.
    TempDir dir;
    std::unique_ptr<TestDatabase> db;
    CFingerprintDatabase store;
};

// The reports that the library shows, checked case by case.
class ReportChecks {
protected:
    // The texts shown since the last call.
    Reports NewReports() {
        // Each text is handed out once, because seen_ moves past it. With seen_ at 1 and three
        // texts captured, the call returns the last two and sets seen_ to 3. A case that expects a
        // report therefore has to take it with this call, or TearDown finds it and fails the test;
        // a bare call drops the reports so far.
        const Reports& all = capture_.texts();
        Reports fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    // Opens the bench's store, then `connectionString` with `password` on it: the failed open
    // reports the HRESULT `code` (8 lower-case hex digits), lets go of what the store had and
    // creates no database.
    void ExpectFailedOpen(Bench& bench, const std::function<std::string()>& prepare,
                          const char* password, const char* code) {
        // Open first, so that the failed open also shows it let go of what it had.
        bench.Seed({Sample("a", 1)});
        // A failed ASSERT leaves this helper only, not the test that called it, so the caller's
        // loop goes on with its next case.
        ASSERT_EQ(bench.Open(), 1);
        // Runs while the bench's store is open, and just before the open under test, so what it
        // makes is fresh when that open meets it.
        const std::string connectionString = prepare();

        // The store is not closed in between: Open itself has to let go of the earlier connection
        // and list, even though the new open fails.
        EXPECT_EQ(bench.store.Open(connectionString.c_str(), nullptr, password), 0);
        const Reports reports = NewReports();
        ASSERT_EQ(reports.size(), 1u);
        const std::string start = std::string("Database Open Error: \r\nCode = ") + code;
        // The comparison takes in two more characters than the start, the line break. That proves
        // the code ends after its eight digits and that nothing is joined to it. The wording after
        // the labels below is left free, as it differs between the engines and causes.
        EXPECT_EQ(reports[0].substr(0, start.size() + 2), start + "\r\n") << reports[0];
        EXPECT_NE(reports[0].find("\r\nCode meaning = "), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find("\r\nSource = "), std::string::npos) << reports[0];
        EXPECT_NE(reports[0].find("\r\nDescription = "), std::string::npos) << reports[0];
        ExpectClosed(bench.store);
        // A driver that creates a missing database on connecting would turn this failure into an
        // empty store, so the absence of the database is checked as well as the result.
        EXPECT_FALSE(bench.db->MissingDatabaseExists());
    }

    // Belongs to the fixture and not to a bench: the locals of a test body are destroyed before
    // TearDown runs, so a report shown while a bench goes away is still caught there.
    MessageCapture capture_;
    // How many of the captured texts NewReports has handed out already; the index of the next new
    // one.
    std::size_t seen_ = 0;
};

// The suites that run on every engine.
class StoreTest : public testing::TestWithParam<Engine>, protected ReportChecks {
protected:
    // Skipping here, before the body, means that no bench is built for an engine that cannot run.
    // TearDown still runs after a skip and must pass without one.
    void SetUp() override { ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam()); }
    // Makes silence part of what the cases check: a store call that shows a message nobody asked
    // for fails the test, even when its result was right.
    void TearDown() override { EXPECT_EQ(NewReports(), Reports()) << "reports of no case"; }

    Engine engine() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, store_test::AllEngines(), store_test::EngineName);

// ---- Open and close ----

TEST_P(StoreTest, EmptyTableOpensWithTheSmallestArrayAndAWritableRowset) {
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    const CFingerprintDatabase& store = bench.store;
    EXPECT_EQ(store.Count(), 0);
    // The array exists although there is no record: capacity 2 and one block here, against 0 and 0
    // in a closed store.
    EXPECT_EQ(store.list().capacity(), 2);
    EXPECT_EQ(store.list().blockCount(), 1);
    EXPECT_TRUE(FingerprintTableTestAccess::Connection(store.table()) != nullptr);
    EXPECT_TRUE(FingerprintTableTestAccess::Recordset(store.table()) != nullptr);
    EXPECT_TRUE(store.table().isConnected());
    EXPECT_TRUE(store.table().writesThrough());
    EXPECT_TRUE(FingerprintTableTestAccess::RecordBinding(store.table()) != nullptr);

    // The load's forward-only pass cannot write; the rowset left open must.
    EXPECT_EQ(AddThrough(bench.store, Sample("a", 1)), 0);
    // The rows are read through the test database and not through the store, so equality shows
    // that the add reached the table and is visible outside the store's connection when the call
    // returns. The other cases compare ListOf with Rows for the same reason.
    EXPECT_EQ(ListOf(store), bench.db->Rows());
}

TEST_P(StoreTest, OpenLoadsEveryRowInTableOrder) {
    Bench bench(engine());
    // Inserted out of serial order and with gaps: the table's order is the serial's.
    bench.SeedRaw({{12, "c", 3, Bytes(1024, 1), Bytes(1, 2), "third"},
                   {3, "a", 1, Bytes(1, 3), Bytes(0, 0), ""},
                   {7, "b", 2, Bytes(300, 4), Bytes(1024, 5), std::string(100, 'm')},
                   {40, "d", 0, Bytes(0, 0), Bytes(7, 6), "x"}});
    ASSERT_EQ(bench.Open(), 1);

    const std::vector<Entry> list = ListOf(bench.store);
    EXPECT_EQ(list, bench.db->Rows());
    // The comparison above would also hold if both sides came in the order of insertion (12, 3, 7,
    // 40), so the order is checked against fixed numbers too.
    std::vector<std::int64_t> serials;
    for (const Entry& entry : list) {
        serials.push_back(entry.serial);
    }
    EXPECT_EQ(serials, (std::vector<std::int64_t>{3, 7, 12, 40}));
    // Sized for the count: four records fit four slots exactly.
    EXPECT_EQ(bench.store.list().capacity(), 4);
    EXPECT_TRUE(bench.store.table().writesThrough());
}

// A NULL in an optional column loads as an empty value and does not fail the open. The required
// columns behave otherwise: see RowFailingItsStatusCheckEndsTheOpenAfterTheRowsBeforeIt.
TEST_P(StoreTest, NullOptionalColumnsAndAFullUserIDLoad) {
    struct Case {
        const char* name;
        // The VALUES of the only row, given the literal of the bytes 01 02.
        std::function<std::string(const TestDatabase&)> row;
        Entry loaded;
    };
    // The longest user ID that loads; one byte more makes the row fail its check, as the SQLite
    // cases show.
    const std::string user50(50, 'u');
    // The bytes come as a C string and so end at the first zero byte. A value with a zero in it
    // has to be given as a std::string with its length.
    const auto literal = [](const TestDatabase& db, const char* bytes) {
        return db.BytesLiteral(bytes);
    };
    const std::vector<Case> cases = {
        {"NULL second template",
         [&](const TestDatabase& db) {
             return "(1, 'a', 1, " + literal(db, "\x01\x02") + ", NULL, 'm')";
         },
         {1, "a", 1, "\x01\x02", "", "m"}},
        {"NULL memo",
         [&](const TestDatabase& db) {
             return "(1, 'a', 1, " + literal(db, "\x01\x02") + ", " + literal(db, "\x03") +
                    ", NULL)";
         },
         {1, "a", 1, "\x01\x02", "\x03", ""}},
        {"user ID of 50 bytes",
         [&](const TestDatabase& db) {
             return "(1, '" + user50 + "', 1, " + literal(db, "\x01") + ", " + literal(db, "\x02") +
                    ", 'm')";
         },
         {1, user50, 1, "\x01", "\x02", "m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(engine());
        // The statement names no columns, so the values must stand in the order of the table's
        // columns: serial, user, finger, template 1, template 2, memo.
        bench.db->Exec("INSERT INTO Fingerprints VALUES " + c.row(*bench.db));
        ASSERT_EQ(bench.Open(), 1);
        EXPECT_EQ(ListOf(bench.store), std::vector<Entry>{c.loaded});
    }
}

// Four causes of a failed open, each with the code that the report has to carry. The check itself
// is ExpectFailedOpen, shared with the cases about one engine.
TEST_P(StoreTest, FailedOpenReportsAndLeavesTheStoreClosed) {
    struct Case {
        const char* name;
        // Prepares what the open meets (keeping what it makes in `made`); returns the
        // connection string.
        std::function<std::string(Bench&, std::unique_ptr<TestDatabase>& made)> prepare;
        const char* code;
        // False where the ODBC driver has the last word: it passes over keys it does not know.
        bool throughOdbc = true;
    };
    const std::vector<Case> cases = {
        {"database without the table",
         [this](Bench& bench, std::unique_ptr<TestDatabase>& made) {
             // Stored in `made` so that the second database outlives this function and is still
             // there when the store tries to open it. Without the table in it, the connection
             // succeeds and the failure comes from the table alone.
             made = NewTestDatabase(engine(), bench.dir, "other.db");
             made->DropTable();
             made->Exec("CREATE TABLE Other (x INTEGER)");
             return made->ConnectionString();
         },
         "80040e37"},
        {"unknown provider",
         [](Bench& bench, std::unique_ptr<TestDatabase>&) {
             return bench.db->ConnectionString("Provider=Nope");
         },
         "800a0e7a"},
        {"unknown setting",
         [](Bench& bench, std::unique_ptr<TestDatabase>&) {
             return bench.db->ConnectionString("Colour=blue");
         },
         "80040e73", false},
        {"database that does not exist",
         [](Bench& bench, std::unique_ptr<TestDatabase>&) {
             return bench.db->MissingDatabaseConnectionString();
         },
         "80070002"},
    };
    for (const Case& c : cases) {
        // Passing over the case is needed because an open through such a driver would succeed with
        // the unknown key, and the expected failure would not come.
        if (!c.throughOdbc && store_test::ThroughOdbc(engine())) {
            continue;
        }
        SCOPED_TRACE(c.name);
        Bench bench(engine());
        // Declared after the bench and so destroyed before it: a SQLite file made by the case lies
        // in the bench's folder, which must still exist then.
        std::unique_ptr<TestDatabase> made;
        ExpectFailedOpen(
            bench, [&] { return c.prepare(bench, made); }, bench.db->Password(), c.code);
    }
}

// Columns are bound by position: a table whose columns stand in another order would take
// memo bytes as a template under a success. A column whose type cannot hold its value fails
// the open; every binary and text type that tables made by other programs declare is taken.
TEST_P(StoreTest, ColumnTypesAreCheckedAtOpenByPosition) {
    // Three layouts that must be refused and two that must be taken, with the columns spelled for
    // each engine.
    struct Case {
        const char* name;
        const char* sqlite;  // the columns, each engine in its own words
        const char* postgres;
        const char* refused;  // the start of the failure's text, or null
    };
    const Case cases[] = {
        {"memo and template 1 swapped",
         "Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT NOT NULL, FingerIndex INTEGER, "
         "Memo TEXT, Template2 BLOB, Template1 BLOB",
         "Serial integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, UserID varchar(50), "
         "FingerIndex integer, Memo varchar(100), Template2 bytea, Template1 bytea",
         "Column 4 (\"Memo\") of table Fingerprints is of a text type, but the store keeps "
         "template 1, binary there"},
        {"finger index of text",
         "Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT, FingerIndex VARCHAR(4), "
         "Template1 BLOB, Template2 BLOB, Memo TEXT",
         "Serial integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, UserID text, "
         "FingerIndex text, Template1 bytea, Template2 bytea, Memo text",
         "Column 3 (\"FingerIndex\")"},
        {"memo of binary",
         "Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID TEXT, FingerIndex INTEGER, "
         "Template1 BLOB, Template2 BLOB, Memo BLOB",
         "Serial integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, UserID text, "
         "FingerIndex integer, Template1 bytea, Template2 bytea, Memo bytea",
         "Column 6 (\"Memo\")"},
        {"other programs' binary and text types",
         "Serial INTEGER PRIMARY KEY AUTOINCREMENT, UserID NVARCHAR(50), FingerIndex SMALLINT, "
         "Template1 LONGBINARY, Template2 VARBINARY(1024), Memo MEMO",
         "Serial bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, UserID text, "
         "FingerIndex smallint, Template1 bytea, Template2 bytea, Memo character varying",
         nullptr},
        {"columns without types",
         "Serial INTEGER PRIMARY KEY, UserID, FingerIndex, Template1, Template2, Memo",
         "Serial integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, UserID name, "
         "FingerIndex int4, Template1 bytea, Template2 bytea, Memo text",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(engine());
        // The standard table goes first, so that the case's own layout can take its name; the
        // store has not been opened yet and meets the new one only.
        bench.db->DropTable();
        bench.db->Exec(
            std::string("CREATE TABLE Fingerprints (") +
            (store_test::EngineBehind(engine()) == Engine::kSqlite ? c.sqlite : c.postgres) + ")");
        // Template 1 is 300 bytes of 0x01 and one 0xFE, which cannot occur in UTF-8, so a trip
        // through a text column or a text conversion would show. The empty template 2 checks that
        // length 0 survives the foreign column types as well.
        const Entry entry{0, "ann", 2, std::string(300, '\x01') + "\xFE", "", "a memo"};
        if (c.refused != nullptr) {
            EXPECT_EQ(bench.Open(), 0);
            const Reports reports = NewReports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].find("Code = 80040e1d"), std::string::npos) << reports[0];
            // PostgreSQL folds the unquoted names to lower case.
            const std::string refused = Lower(c.refused);
            EXPECT_NE(Lower(reports[0]).find(refused), std::string::npos) << reports[0];
            // rfind with position 0 asks whether the text starts with the wanted words.
            // openFailure.text holds the cause without the report's heading, so there it must come
            // first, while in the report it may stand anywhere.
            EXPECT_EQ(Lower(bench.store.openFailure.text).rfind(refused, 0), 0u)
                << bench.store.openFailure.text;
            ExpectClosed(bench.store);
            continue;
        }
        // For a layout that is taken, opening is not enough: a record has to reach the table
        // unchanged, and has to come back unchanged through a second open.
        ASSERT_EQ(bench.Open(), 1);
        const std::vector<Entry> added = bench.Seed({entry});
        EXPECT_EQ(bench.db->Rows(), added);
        bench.store.Close();
        ASSERT_EQ(bench.Open(), 1);
        EXPECT_EQ(ListOf(bench.store), added);
    }
}

TEST_P(StoreTest, ReopenLoadsAgainAndCloseIsHarmlessInEveryState) {
    Bench bench(engine());
    // Close before any open must be as harmless as the second Close in a row further down.
    bench.store.Close();
    ExpectClosed(bench.store);

    ASSERT_EQ(bench.Open(), 1);
    const std::vector<Entry> seeded = bench.Seed({Sample("a", 1), Sample("b", 2), Sample("c", 3)});
    // Opens again without a Close in between. The list must be replaced and not extended: three
    // records afterwards, not six.
    ASSERT_EQ(bench.Open(), 1);
    EXPECT_EQ(ListOf(bench.store), seeded);
    EXPECT_TRUE(bench.store.table().writesThrough());

    bench.store.Close();
    ExpectClosed(bench.store);
    bench.store.Close();
    ExpectClosed(bench.store);
    // Closing releases the store's hold on the table but takes nothing out of it.
    EXPECT_EQ(bench.db->Rows(), seeded);
}

TEST_P(StoreTest, CloseAndReopenGiveBackEveryRecordByteForByte) {
    // The store holds narrow text and the table UTF-8: the same bytes on Linux, code page 1252
    // against UTF-8 on Windows.
#if defined(_WIN32)
    ZTD_SKIP_UNLESS_CODE_PAGE_1252();
    // The store's form has one byte for the umlaut and the table's form two. The hex escape ends
    // where it should because the next letter, l, is no hex digit.
    const std::string user = "M\xfcller";
    const std::string memo = "caf\xe9 \x80";  // the euro sign
    const std::string userInTable = "M\xc3\xbcller";
    const std::string memoInTable = "caf\xc3\xa9 \xe2\x82\xac";
#else
    const std::string user = "M\xc3\xbcller";
    const std::string memo = "caf\xc3\xa9 \xe2\x9c\x93";
    // Here both forms are the same bytes, so the names for the table's form are mere references to
    // the store's.
    const std::string& userInTable = user;
    const std::string& memoInTable = memo;
#endif
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    // The records lie at the edges: the longest user, templates and memo that the cases load in
    // full; empty templates and an empty memo; a template that is mostly zero bytes, built with
    // its length of 4 so that the constructor does not stop at the first zero; and text outside
    // ASCII.
    const std::vector<Entry> seeded = bench.Seed({
        {0, std::string(50, 'u'), 0, Bytes(1024, 9), Bytes(1024, 10), std::string(100, 'm')},
        {0, "a", 1, Bytes(1, 0), Bytes(0, 0), ""},
        {0, user, 9, std::string("\0\0\x01\0", 4), Bytes(3, 250), memo},
        {0, "a", 2, Bytes(0, 0), Bytes(2, 0), "two"},
    });
    bench.store.Close();
    ASSERT_EQ(bench.Open(), 1);
    EXPECT_EQ(ListOf(bench.store), seeded);
    // The expected table differs from the list in one record, the third, since the others hold
    // nothing outside ASCII.
    std::vector<Entry> inTable = seeded;
    inTable[2].userID = userInTable;
    inTable[2].memo = memoInTable;
    EXPECT_EQ(bench.db->Rows(), inTable);
}

// ---- Changes write through ----

TEST_P(StoreTest, AddRecordAppendsWithTheSerialTheDatabaseGave) {
    Bench bench(engine());
    bench.SeedRaw({{40, "a", 1, Bytes(3, 1), Bytes(3, 2), "a"}});
    ASSERT_EQ(bench.Open(), 1);
    // A row the list does not know: the next serial is the database's, not one counted here.
    bench.SeedRaw({{0, "other", 1, Bytes(3, 3), Bytes(3, 4), "other"}});

    const Entry added = Sample("b", 2);
    // The position counts the list, not the table: the list had one record, so the new one is at
    // 1, although the table now has three rows.
    ASSERT_EQ(AddThrough(bench.store, added), 1);
    const std::vector<Entry> rows = bench.db->Rows();
    ASSERT_EQ(rows.size(), 3u);
    // Serial 40 was given, the unseen row took 41, so this one is 42. A serial counted from the
    // list's last record would be 41 and collide with that row.
    EXPECT_EQ(rows[2].serial, 42);
    EXPECT_EQ(ListOf(bench.store).back(), rows[2]);

    ASSERT_EQ(AddThrough(bench.store, Sample("c", 3)), 2);
    EXPECT_EQ(bench.store.At(2).serial, 43);
    EXPECT_EQ(ListOf(bench.store).back(), bench.db->Rows().back());
}

TEST_P(StoreTest, AddWithoutRowsetKeepsTheRecordInTheListOnly) {
    Bench bench(engine());
    // A second store, whose one open fails. The bench's own store stays closed; the bench serves
    // for its connection strings and for showing that its table is not touched.
    CFingerprintDatabase store;
    ASSERT_EQ(store.Open(bench.db->MissingDatabaseConnectionString().c_str(), nullptr,
                         bench.db->Password()),
              0);
    // Drops the report of the failed open, which is expected here and would otherwise fail
    // TearDown.
    NewReports();

    EXPECT_EQ(AddThrough(store, Sample("a", 1)), 0);
    EXPECT_EQ(AddThrough(store, Sample("b", 2)), 1);
    const std::vector<Entry> list = ListOf(store);
    ASSERT_EQ(list.size(), 2u);
    // No database gave a serial, so both records keep 0. Serials are therefore not unique in a
    // list without a table, and the search for 0 below finds the first of the two.
    EXPECT_EQ(list[0].serial, 0);
    EXPECT_EQ(list[1].serial, 0);
    EXPECT_EQ(store.FindBySerial(0), 0);
    EXPECT_FALSE(bench.db->MissingDatabaseExists());
    EXPECT_EQ(bench.db->Count(), 0);
}

TEST_P(StoreTest, UpdatesReplaceTemplatesAndMemoOnlyAndWriteTheRowBack) {
    // Two ways of giving no template: a valid pointer with size 0, and a null pointer with size 0.
    // Either must keep the stored template, so both are passed.
    enum class Arg { kNew, kSizeZero, kNull };
    // For the memo the two differ: an empty string is a new value and clears the memo, while null
    // keeps the old one.
    enum class MemoArg { kNew, kEmpty, kNull };
    struct Case {
        const char* name;
        Arg template1;
        Arg template2;
        MemoArg memo;
    };
    const std::vector<Case> cases = {
        {"everything new", Arg::kNew, Arg::kNew, MemoArg::kNew},
        {"first template of size 0 kept", Arg::kSizeZero, Arg::kNew, MemoArg::kNew},
        {"null second template kept", Arg::kNew, Arg::kNull, MemoArg::kNew},
        {"empty memo empties it", Arg::kNew, Arg::kNew, MemoArg::kEmpty},
        {"null memo kept", Arg::kNew, Arg::kNew, MemoArg::kNull},
        {"nothing given", Arg::kNull, Arg::kSizeZero, MemoArg::kNull},
    };
    // Against the seeded templates of 202 and 50 bytes for "b", finger 2, the first grows to 1024
    // bytes and the second shrinks to 5. A length or a tail left over from the old value would
    // show in the comparison.
    const std::string new1 = Bytes(1024, 77);
    const std::string new2 = Bytes(5, 88);
    const std::string newMemo = "new memo";
    for (const bool bySerial : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bySerial ? " by serial" : " by user info"));
            Bench bench(engine());
            ASSERT_EQ(bench.Open(), 1);
            const std::vector<Entry> seeded = bench.Seed({Sample("a", 1), Sample("b", 2)});
            // Changed behind the store, so that the table shows the record was written back.
            const std::string zero = bench.db->BytesLiteral(std::string(1, '\0'));
            bench.db->Exec("UPDATE Fingerprints SET Template1 = " + zero + ", Template2 = " + zero +
                           ", Memo = 'stale' WHERE Serial = " + std::to_string(seeded[1].serial));

            const auto pass = [](Arg arg, const std::string& bytes) {
                return arg == Arg::kNull ? nullptr : Data(bytes);
            };
            const auto size = [](Arg arg, const std::string& bytes) {
                return arg == Arg::kNew ? Size(bytes) : 0u;
            };
            const char* memo = c.memo == MemoArg::kNew     ? newMemo.c_str()
                               : c.memo == MemoArg::kEmpty ? ""
                                                           : nullptr;
            // Both ways in have to behave alike, so they get the same arguments. The result is 1
            // in all six cases, even when nothing was given, as the record was found and its row
            // written.
            const std::int32_t result =
                bySerial
                    ? bench.store.UpdateBySerial(static_cast<std::int32_t>(seeded[1].serial),
                                                 pass(c.template1, new1), size(c.template1, new1),
                                                 pass(c.template2, new2), size(c.template2, new2),
                                                 memo)
                    : bench.store.UpdateByUserInfo("b", 2, pass(c.template1, new1),
                                                   size(c.template1, new1), pass(c.template2, new2),
                                                   size(c.template2, new2), memo);
            EXPECT_EQ(result, 1);

            // Starts from the seeded record and takes over just the fields that were given, so
            // user, finger and serial must stay as they were, as must what was passed as null or
            // size 0.
            Entry expected = seeded[1];
            if (c.template1 == Arg::kNew) {
                expected.template1 = new1;
            }
            if (c.template2 == Arg::kNew) {
                expected.template2 = new2;
            }
            if (c.memo != MemoArg::kNull) {
                expected.memo = memo;
            }
            EXPECT_EQ(ListOf(bench.store), (std::vector<Entry>{seeded[0], expected}));
            // Also proves that kept fields are written: the table held 'stale' and zero bytes, and
            // a statement that set the given fields alone would leave them there.
            EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
        }
    }
}

TEST_P(StoreTest, UpdateWithoutMatchChangesNothing) {
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    const std::vector<Entry> seeded = bench.Seed({Sample("a", 1), Sample("b", 2)});
    const std::string bytes = Bytes(10, 1);
    // User and finger must both match: "a" exists, but with finger 1. The next call has the right
    // finger and the wrong case of the user, so the comparison of users is case-sensitive.
    EXPECT_EQ(bench.store.UpdateByUserInfo("a", 2, Data(bytes), 10, Data(bytes), 10, "x"), 0);
    EXPECT_EQ(bench.store.UpdateByUserInfo("A", 1, Data(bytes), 10, Data(bytes), 10, "x"), 0);
    EXPECT_EQ(bench.store.UpdateBySerial(999, Data(bytes), 10, Data(bytes), 10, "x"), 0);
    EXPECT_EQ(ListOf(bench.store), seeded);
    EXPECT_EQ(bench.db->Rows(), seeded);
}

TEST_P(StoreTest, UpdateOfRowGoneFromTheTableKeepsThePreviousValues) {
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    const std::vector<Entry> seeded = bench.Seed({Sample("a", 1), Sample("b", 2)});
    bench.db->Exec("DELETE FROM Fingerprints WHERE UserID = 'a'");

    const std::string bytes = Bytes(10, 1);
    // The list still knows the record, so the miss is noticed at the table. The result is 0
    // without a report or an exception, and the record stays in the list with its former values
    // rather than showing a change that was not stored.
    EXPECT_EQ(bench.store.UpdateBySerial(static_cast<std::int32_t>(seeded[0].serial), Data(bytes),
                                         10, Data(bytes), 10, "new"),
              0);
    EXPECT_EQ(bench.store.UpdateByUserInfo("a", 1, Data(bytes), 10, Data(bytes), 10, "new"), 0);
    EXPECT_EQ(ListOf(bench.store), seeded);

    // The other record still writes through.
    EXPECT_EQ(bench.store.UpdateByUserInfo("b", 2, Data(bytes), 10, nullptr, 0, "new"), 1);
    // The table holds one row against two records in the list, so it is compared with the second
    // record alone.
    EXPECT_EQ(bench.db->Rows(), std::vector<Entry>{ListOf(bench.store)[1]});
}

TEST_P(StoreTest, RemovalsDeleteTheRowAndCloseUpTheList) {
    struct Case {
        const char* name;
        std::function<std::int32_t(CFingerprintDatabase&, const std::vector<Entry>&)> remove;
        // Says whether something was removed, not how many: removing user A takes three records
        // and still returns 1.
        std::int32_t result;
        std::vector<std::string> left;
    };
    // User A's records stand at 0, 1 and 3. Removing them in one pass has to deal with two
    // neighbours, where the second moves into the place of the first, and with one behind another
    // user's record.
    const std::vector<std::string> all = {"A1", "A2", "B1", "A3", "C1"};
    const std::vector<Case> cases = {
        {"first by position",
         [](auto& s, auto&) { return s.RemoveAt(0); },
         1,
         {"A2", "B1", "A3", "C1"}},
        {"last by position",
         [](auto& s, auto&) { return s.RemoveAt(4); },
         1,
         {"A1", "A2", "B1", "A3"}},
        {"by user info",
         [](auto& s, auto&) { return s.RemoveByUserInfo("B", 1); },
         1,
         {"A1", "A2", "A3", "C1"}},
        {"by user info, no match", [](auto& s, auto&) { return s.RemoveByUserInfo("B", 2); }, 0,
         all},
        {"by serial",
         [](auto& s, auto& seeded) {
             return s.RemoveBySerial(static_cast<std::int32_t>(seeded[3].serial));
         },
         1,
         {"A1", "A2", "B1", "C1"}},
        {"by serial, no match", [](auto& s, auto&) { return s.RemoveBySerial(999); }, 0, all},
        {"every record of a user, adjacent ones too",
         [](auto& s, auto&) { return s.RemoveByUserID("A"); },
         1,
         {"B1", "C1"}},
        {"the last record by user",
         [](auto& s, auto&) { return s.RemoveByUserID("C"); },
         1,
         {"A1", "A2", "B1", "A3"}},
        {"by user, no match", [](auto& s, auto&) { return s.RemoveByUserID("a"); }, 0, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(engine());
        ASSERT_EQ(bench.Open(), 1);
        const std::vector<Entry> seeded = bench.Seed(
            {Sample("A", 1), Sample("A", 2), Sample("B", 1), Sample("A", 3), Sample("C", 1)});

        EXPECT_EQ(c.remove(bench.store, seeded), c.result);
        EXPECT_EQ(Keys(ListOf(bench.store)), c.left);
        EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
        // The array shrinks with the list: after a removal its capacity is what CapacityFor gives
        // for the new count, as if it had been sized for it from the start.
        EXPECT_EQ(bench.store.list().capacity(), CRecordList::CapacityFor(bench.store.Count()));
    }
}

// Unlike an update, a removal of a row that is already gone counts as done: the result is 1,
// nothing is reported, and the record leaves the list. The four functions all take out the middle
// record, user "b".
TEST_P(StoreTest, RemovalOfRowGoneFromTheTableRemovesTheRecordOnly) {
    const std::vector<std::function<std::int32_t(CFingerprintDatabase&, std::int32_t)>> removals = {
        [](CFingerprintDatabase& s, std::int32_t) { return s.RemoveAt(1); },
        [](CFingerprintDatabase& s, std::int32_t serial) { return s.RemoveBySerial(serial); },
        [](CFingerprintDatabase& s, std::int32_t) { return s.RemoveByUserInfo("b", 2); },
        [](CFingerprintDatabase& s, std::int32_t) { return s.RemoveByUserID("b"); },
    };
    for (std::size_t i = 0; i < removals.size(); ++i) {
        SCOPED_TRACE("removal " + std::to_string(i));
        Bench bench(engine());
        ASSERT_EQ(bench.Open(), 1);
        const std::vector<Entry> seeded =
            bench.Seed({Sample("a", 1), Sample("b", 2), Sample("c", 3)});
        bench.db->Exec("DELETE FROM Fingerprints WHERE UserID = 'b'");

        EXPECT_EQ(removals[i](bench.store, static_cast<std::int32_t>(seeded[1].serial)), 1);
        EXPECT_EQ(ListOf(bench.store), (std::vector<Entry>{seeded[0], seeded[2]}));
        EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
    }
}

// A table whose serial is not its key (SQLite: not the rowid; PostgreSQL: not the primary
// key) still has each change find the row by its serial. The keys run against the serials,
// so that a change made by key would hit another row.
TEST_P(StoreTest, ChangesFindTheRowOfTheSerialWhenTheSerialIsNotTheKey) {
    Bench bench(engine());
    const bool sqlite = store_test::EngineBehind(engine()) == Engine::kSqlite;
    bench.db->Exec(std::string("DROP TABLE Fingerprints; CREATE TABLE Fingerprints (") +
                   (sqlite ? "Serial INT PRIMARY KEY, UserID TEXT NOT NULL, FingerIndex INTEGER"
                             " NOT NULL, Template1 BLOB, Template2 BLOB, Memo TEXT)"
                           : "Serial integer NOT NULL UNIQUE, UserID varchar(50) NOT NULL,"
                             " FingerIndex integer NOT NULL, Template1 bytea, Template2 bytea,"
                             " Memo varchar(100), Id integer PRIMARY KEY)"));
    // Keys 1, 2, 3 (the rowid, or Id) on serials 3, 1, 2.
    std::vector<Entry> seeded;
    // The first row has key 1 and serial 3, the second key 2 and serial 1, the third key 3 and
    // serial 2: no key equals its row's serial.
    for (const std::int64_t serial : {3, 1, 2}) {
        // The user's letter follows the serial: serial 3 gives 'a' + 3 - 1 = 'c'. The finger is
        // the serial too, so a row can be told by any of its fields.
        const Entry entry = Sample(std::string(1, static_cast<char>('a' + serial - 1)), serial);
        seeded.push_back({serial, entry.userID, entry.fingerIndex, entry.template1, entry.template2,
                          entry.memo});
        // The push_back above comes first on purpose: the size of `seeded` is then 1, 2, 3 in turn
        // and serves as Id on PostgreSQL. On SQLite the rowid counts by itself.
        bench.db->Exec(
            "INSERT INTO Fingerprints (Serial, UserID, FingerIndex, Template1, Template2, Memo" +
            std::string(sqlite ? "" : ", Id") + ") VALUES (" + std::to_string(serial) + ", '" +
            entry.userID + "', " + std::to_string(serial) + ", " +
            bench.db->BytesLiteral(entry.template1) + ", " +
            bench.db->BytesLiteral(entry.template2) + ", '" + entry.memo + "'" +
            (sqlite ? "" : ", " + std::to_string(seeded.size())) + ")");
    }
    ASSERT_EQ(bench.Open(), 1);
    // The load follows the keys here, not the serials: the list comes as 3, 1, 2, the order of
    // insertion.
    ASSERT_EQ(ListOf(bench.store), seeded);

    const std::string bytes = Bytes(8, 8);
    // Key 1 belongs to the row with serial 3, so an update by key would write there. The two
    // counts show that the memo landed in the right row and in no other.
    EXPECT_EQ(bench.store.UpdateBySerial(1, Data(bytes), 8, nullptr, 0, "one"), 1);
    EXPECT_EQ(bench.db->Count("Serial = 1 AND Memo = 'one'"), 1);
    EXPECT_EQ(bench.db->Count("Memo = 'one'"), 1);
    // Key 2 belongs to the row with serial 1, which was just updated. The last check of the test
    // finds that row still in place.
    EXPECT_EQ(bench.store.RemoveBySerial(2), 1);
    EXPECT_EQ(bench.db->Count("Serial = 2"), 0);

    // Gone from the table: the update keeps the previous values, the removal is silent.
    bench.db->Exec("DELETE FROM Fingerprints WHERE Serial = 3");
    const std::vector<Entry> before = ListOf(bench.store);
    EXPECT_EQ(bench.store.UpdateBySerial(3, Data(bytes), 8, nullptr, 0, "three"), 0);
    EXPECT_EQ(ListOf(bench.store), before);
    EXPECT_EQ(bench.store.RemoveBySerial(3), 1);
    EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
    EXPECT_EQ(bench.db->Count(), 1);
}

TEST_P(StoreTest, RemoveAllRecordsEmptiesTableAndListAndKeepsWritingThrough) {
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    bench.Seed({Sample("a", 1), Sample("b", 2), Sample("c", 3)});

    EXPECT_EQ(bench.store.RemoveAllRecords(), 1);
    // Clearing gives the array back altogether, unlike an open on an empty table, which keeps the
    // smallest one. The add below has to start from no array at all.
    EXPECT_EQ(bench.store.list().blockCount(), 0);
    EXPECT_EQ(bench.store.list().capacity(), 0);
    EXPECT_EQ(bench.store.Count(), 0);
    EXPECT_EQ(bench.db->Count(), 0);
    // The connection stays in use after the clear. The add, update and removal that follow show
    // that the rowset is not merely open but still writes.
    EXPECT_TRUE(bench.store.table().writesThrough());

    ASSERT_EQ(AddThrough(bench.store, Sample("d", 4)), 0);
    EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
    const std::string bytes = Bytes(8, 8);
    EXPECT_EQ(bench.store.UpdateByUserInfo("d", 4, Data(bytes), 8, nullptr, 0, "changed"), 1);
    EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
    EXPECT_EQ(bench.store.RemoveByUserID("d"), 1);
    EXPECT_EQ(bench.db->Count(), 0);
}

TEST_P(StoreTest, RemoveAllRecordsWithoutRowsetEmptiesTheListOnly) {
    Bench bench(engine());
    CFingerprintDatabase store;
    ASSERT_EQ(store.Open(bench.db->MissingDatabaseConnectionString().c_str(), nullptr,
                         bench.db->Password()),
              0);
    // Takes the expected report of the failed open away before the calls under test, which must be
    // silent.
    NewReports();
    AddThrough(store, Sample("a", 1));
    AddThrough(store, Sample("b", 2));

    // With no table to clear, the call still succeeds for the list and returns 1, and does not
    // create the database on the way.
    EXPECT_EQ(store.RemoveAllRecords(), 1);
    EXPECT_EQ(store.Count(), 0);
    EXPECT_EQ(store.list().blockCount(), 0);
    EXPECT_FALSE(bench.db->MissingDatabaseExists());
}

// ---- Failures of the database ----

// How the database is made to refuse a change. The table holds A1, B2 before the open.
struct Refusal {
    const char* name;
    std::function<void(TestDatabase&)> beforeOpen;  // may be empty
    bool readOnly;                                  // the database may only be read
    std::function<void(TestDatabase&)> afterOpen;   // behind the open store; may be empty
    const char* text;                               // the HRESULT's text in the report
    std::function<void(TestDatabase&)> undo;        // lifts the refusal; empty when it cannot
};

// The order of the steps is what makes a refusal possible. The rows go in first, since a trigger
// or a read-only database would refuse them too. Then comes what must be in place before the open,
// then the open, then what happens behind the open store. The snapshots are taken last, as the
// state that a refused change must leave.
struct RefusalBench : Bench {
    RefusalBench(Engine engine, const Refusal& refusal) : Bench(engine) {
        seeded = SeedRaw({Sample("A", 1), Sample("B", 2)});
        if (refusal.beforeOpen) {
            refusal.beforeOpen(*db);
        }
        if (refusal.readOnly) {
            db->MakeReadOnly();
        }
        EXPECT_EQ(Open(refusal.readOnly ? db->ReadOnlySettings() : ""), 1);
        if (refusal.afterOpen) {
            refusal.afterOpen(*db);
        }
        listBefore = ListOf(store);
        // After a refusal that drops the table there are no rows to read, so rowsBefore stays
        // empty and such cases compare the list alone.
        if (db->HasTable()) {
            rowsBefore = db->Rows();
        }
    }

    std::vector<Entry> seeded;
    std::vector<Entry> listBefore;
    std::vector<Entry> rowsBefore;
};

// A trigger that refuses every row of `event`, and the undo that drops it.
Refusal TriggerRefusal(const char* name, const std::string& event) {
    // The event is captured by value, because the function is called long after the parameter has
    // gone. The trigger is set before the open, so the store meets it at the first change.
    return {name,     [event](TestDatabase& db) { db.RefuseChanges(event); },
            false,    {},
            kRefused, [](TestDatabase& db) { db.AllowChanges(); }};
}

// Has no undo, so the cases check that the refusal does no harm but do not try the change again.
const Refusal kReadOnlyRefusal = {"read-only database", {}, true, {}, kReadOnly, {}};

// The table goes after the open: the store has its list and an open rowset and learns of the loss
// from its next change.
const Refusal kDroppedTable = {"",       {}, false, [](TestDatabase& db) { db.DropTable(); },
                               kNoTable, {}};

TEST_P(StoreTest, AddRefusedByTheDatabaseLeavesListAndTableAsTheyWere) {
    const std::vector<Refusal> refusals = {
        TriggerRefusal("BEFORE INSERT trigger", "INSERT"),
        kReadOnlyRefusal,
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        RefusalBench bench(engine(), refusal);

        // The store reports first and then throws, so the caller gets both: exactly one message,
        // checked below, and the exception.
        EXPECT_THROW(AddThrough(bench.store, Sample("N", 1)), CUserException);
        EXPECT_EQ(NewReports(), Reports{std::string("Database Add Error: ") + refusal.text});
        EXPECT_EQ(ListOf(bench.store), bench.listBefore);
        EXPECT_EQ(bench.db->Rows(), bench.rowsBefore);

        if (refusal.undo) {
            refusal.undo(*bench.db);
            // The same record is added once the trigger is gone and lands at position 2, behind A1
            // and B2. A half-added record left by the refused call would move it or refuse it as a
            // duplicate.
            EXPECT_EQ(AddThrough(bench.store, Sample("N", 1)), 2);
            EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
        }
    }
}

// Another connection enrolled the pair after the open, and changed another row too: the
// table's refusal is the duplicate it would have been had the list known the pair.
TEST_P(StoreTest, AddOfAPairAnotherConnectionInsertedTakesTheirRecord) {
    // A refusal that does nothing: it gives an open store on A1 and B2. Its text is not used,
    // since the case expects no report.
    RefusalBench bench(engine(), Refusal{"", {}, false, {}, kRefused, {}});
    bench.db->Exec(
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Memo) VALUES ('N', "
        "1, " +
        bench.db->BytesLiteral(Bytes(8, 3)) + ", 'theirs')");
    bench.db->Exec("UPDATE Fingerprints SET Memo = 'moved' WHERE UserID = 'A'");

    // The result is a value of its own and no exception: the pair is enrolled, but by someone
    // else. The list then matches the table in full, so the call brought in the other connection's
    // row as well as its change to A1; the template and memo of this call are dropped.
    EXPECT_EQ(AddThrough(bench.store, Sample("N", 1)), CFingerprintDatabase::kAddedElsewhere);
    EXPECT_EQ(NewReports(), Reports{});
    EXPECT_EQ(ListOf(bench.store), bench.db->Rows());
    ASSERT_EQ(bench.store.Count(), 3);
    EXPECT_EQ(std::string(bench.store.At(2).memo), "theirs");
    EXPECT_EQ(std::string(bench.store.At(0).memo), "moved");
}

TEST_P(StoreTest, UpdateRefusedByTheDatabaseKeepsThePreviousValues) {
    const std::vector<Refusal> refusals = {
        TriggerRefusal("BEFORE UPDATE trigger", "UPDATE"),
        kReadOnlyRefusal,
    };
    const std::string bytes = Bytes(16, 16);
    for (const bool bySerial : {false, true}) {
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(std::string(refusal.name) + (bySerial ? " by serial" : " by user info"));
            RefusalBench bench(engine(), refusal);
            // Kept as a function so that the very same update can be tried twice, refused at first
            // and accepted after the undo.
            const auto update = [&] {
                return bySerial ? bench.store.UpdateBySerial(
                                      static_cast<std::int32_t>(bench.seeded[1].serial),
                                      Data(bytes), 16, Data(bytes), 16, "new")
                                : bench.store.UpdateByUserInfo("B", 2, Data(bytes), 16, Data(bytes),
                                                               16, "new");
            };

            EXPECT_THROW(update(), CUserException);
            EXPECT_EQ(NewReports(), Reports{std::string("Database Update Error: ") + refusal.text});
            EXPECT_EQ(ListOf(bench.store), bench.listBefore);
            EXPECT_EQ(bench.db->Rows(), bench.rowsBefore);

            if (refusal.undo) {
                refusal.undo(*bench.db);
                EXPECT_EQ(update(), 1);
                // Three characters for "new", without a terminating zero in the count.
                EXPECT_EQ(bench.store.At(1).memoLength, 3u);
                EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
            }
        }
    }
}

using Removal = std::function<std::int32_t(CFingerprintDatabase&, const std::vector<Entry>&)>;

// Each removes B2 of a store holding A1, B2.
const std::vector<std::pair<const char*, Removal>>& RemovalsOfB2() {
    static const std::vector<std::pair<const char*, Removal>> removals = {
        {"RemoveAt", [](auto& s, auto&) { return s.RemoveAt(1); }},
        {"RemoveBySerial",
         [](auto& s, auto& seeded) {
             return s.RemoveBySerial(static_cast<std::int32_t>(seeded[1].serial));
         }},
        {"RemoveByUserInfo", [](auto& s, auto&) { return s.RemoveByUserInfo("B", 2); }},
        {"RemoveByUserID", [](auto& s, auto&) { return s.RemoveByUserID("B"); }},
    };
    return removals;
}

TEST_P(StoreTest, DeleteRefusedByTheDatabaseKeepsTheRecordInListAndTable) {
    const std::vector<Refusal> refusals = {
        TriggerRefusal("BEFORE DELETE trigger", "DELETE"),
        kReadOnlyRefusal,
    };
    for (const auto& [name, removeB2] : RemovalsOfB2()) {
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + name);
            RefusalBench bench(engine(), refusal);

            // The row must go before the record does: if the list were changed first, a refusal
            // would leave it one record short of the table.
            EXPECT_THROW(removeB2(bench.store, bench.seeded), CUserException);
            EXPECT_EQ(NewReports(), Reports{std::string("Database Remove Error: ") + refusal.text});
            EXPECT_EQ(ListOf(bench.store), bench.listBefore);
            EXPECT_EQ(bench.db->Rows(), bench.rowsBefore);

            if (refusal.undo) {
                refusal.undo(*bench.db);
                EXPECT_EQ(removeB2(bench.store, bench.seeded), 1);
                EXPECT_EQ(Keys(ListOf(bench.store)), std::vector<std::string>{"A1"});
                EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
            }
        }
    }
}

TEST_P(StoreTest, RemoveByUserIDStoppedMidwayKeepsWhatItDidNotRemove) {
    Bench bench(engine());
    ASSERT_EQ(bench.Open(), 1);
    bench.Seed({Sample("A", 1), Sample("A", 2), Sample("B", 1), Sample("A", 3)});
    // The list is A1, A2, B1, A3. A1 is deleted, A2 is refused and the call stops there, so A3 is
    // not tried although the trigger would let it go.
    bench.db->RefuseChanges("DELETE", "OLD.FingerIndex = 2");

    EXPECT_THROW(bench.store.RemoveByUserID("A"), CUserException);
    EXPECT_EQ(NewReports(), Reports{std::string("Database Remove Error: ") + kRefused});
    EXPECT_EQ(Keys(ListOf(bench.store)), (std::vector<std::string>{"A2", "B1", "A3"}));
    // A1 stays removed in both places: what was done before the refusal is not taken back, and
    // list and table still agree.
    EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
}

TEST_P(StoreTest, TableDroppedUnderTheStoreFailsTheFindOfEveryChange) {
    const std::string bytes = Bytes(16, 16);
    // Updates and removals have the same signature here, so the Removal type serves for both and
    // one loop can run them all.
    const std::vector<std::pair<const char*, Removal>> updates = {
        {"UpdateBySerial",
         [&](auto& s, auto& seeded) {
             return s.UpdateBySerial(static_cast<std::int32_t>(seeded[1].serial), Data(bytes), 16,
                                     Data(bytes), 16, "new");
         }},
        {"UpdateByUserInfo",
         [&](auto& s, auto&) {
             return s.UpdateByUserInfo("B", 2, Data(bytes), 16, Data(bytes), 16, "new");
         }},
    };
    // A copy, as the shared list of removals must not grow by the updates.
    std::vector<std::pair<const char*, Removal>> changes = RemovalsOfB2();
    changes.insert(changes.end(), updates.begin(), updates.end());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        RefusalBench bench(engine(), kDroppedTable);

        EXPECT_THROW(change(bench.store, bench.seeded), CUserException);
        // The heading is that of the search and not of the update or removal: with the rowset
        // still open, the change first looks for its row, and that is where the missing table
        // shows.
        EXPECT_EQ(NewReports(), Reports{std::string("Find Record Error: ") + kNoTable});
        EXPECT_EQ(ListOf(bench.store), bench.listBefore);
    }
}

// A clear is all or nothing. The trigger would let A1 go and refuses B2, and yet both rows and
// both records have to be there afterwards.
TEST_P(StoreTest, ClearRefusedKeepsEveryRecordAndTheRowsetOpen) {
    // The trigger refuses the last row only: one DELETE leaves the first row too.
    const std::vector<Refusal> refusals = {
        {"BEFORE DELETE trigger on the last row",
         [](TestDatabase& db) { db.RefuseChanges("DELETE", "OLD.UserID = 'B'"); },
         false,
         {},
         kRefused,
         {}},
        kReadOnlyRefusal,
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        RefusalBench bench(engine(), refusal);

        EXPECT_THROW(bench.store.RemoveAllRecords(), CUserException);
        EXPECT_EQ(NewReports(), Reports{std::string("Database Clear Error: ") + refusal.text});
        EXPECT_EQ(ListOf(bench.store), bench.listBefore);
        EXPECT_EQ(bench.db->Rows(), bench.rowsBefore);
        EXPECT_TRUE(bench.store.table().writesThrough());
        EXPECT_TRUE(FingerprintTableTestAccess::RecordBinding(bench.store.table()) != nullptr);

        // The trigger is still in place, but it concerns deletes of user B alone, so an add and an
        // update pass. The read-only database would refuse these too, and is left out.
        if (!refusal.readOnly) {
            // Changes go on writing through.
            EXPECT_EQ(AddThrough(bench.store, Sample("N", 1)), 2);
            const std::string bytes = Bytes(4, 4);
            EXPECT_EQ(bench.store.UpdateByUserInfo("A", 1, Data(bytes), 4, nullptr, 0, "new"), 1);
            EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
        }
    }
}

// After this failed clear the store has a list and a connection but no usable rowset. That state
// must not be taken for the list-only mode of a store that failed to open, where changes succeed
// without a table.
TEST_P(StoreTest, ClearThatCannotReopenTheRowsetLetsNoLaterChangeClaimAWrite) {
    RefusalBench bench(engine(), kDroppedTable);
    EXPECT_THROW(bench.store.RemoveAllRecords(), CUserException);
    EXPECT_EQ(NewReports(), Reports{std::string("Database Clear Error: ") + kNoTable});
    EXPECT_EQ(ListOf(bench.store), bench.listBefore);

    const std::string bytes = Bytes(4, 4);
    const std::int32_t serialOfB = static_cast<std::int32_t>(bench.seeded[1].serial);
    // The headings differ from those of the test with the dropped table before: there the search
    // failed, whereas here a change has to open the rowset again first, and fails under its own
    // name. The order of the entries is free, because none of them may alter the list.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"Database Add Error: ", [&] { AddThrough(bench.store, Sample("N", 1)); }},
        {"Database Update Error: ",
         [&] { bench.store.UpdateBySerial(serialOfB, Data(bytes), 4, nullptr, 0, "new"); }},
        {"Database Update Error: ",
         [&] { bench.store.UpdateByUserInfo("A", 1, Data(bytes), 4, nullptr, 0, "new"); }},
        {"Database Remove Error: ", [&] { bench.store.RemoveBySerial(serialOfB); }},
        {"Database Remove Error: ", [&] { bench.store.RemoveAt(0); }},
        {"Database Remove Error: ", [&] { bench.store.RemoveByUserID("A"); }},
        {"Database Clear Error: ", [&] { bench.store.RemoveAllRecords(); }},
    };
    for (const auto& [prefix, change] : changes) {
        SCOPED_TRACE(prefix);
        EXPECT_THROW(change(), CUserException);
        EXPECT_EQ(NewReports(), Reports{prefix + std::string(kNoTable)});
        // Checked after each change, so a record dropped or altered by one of them is charged to
        // the right one.
        EXPECT_EQ(ListOf(bench.store), bench.listBefore);
    }

    // Once the table is back, the next change opens the rowset again and writes through.
    // Serials from 101 on, so that no serial of the new table is one of the list's.
    bench.db->CreateTable();
    bench.db->SetNextSerial(101);
    // Position 2 shows that A1 and B2 are still in the list, although the new table lacks them.
    // They are not written back: the table holds the one added row.
    ASSERT_EQ(AddThrough(bench.store, Sample("N", 1)), 2);
    EXPECT_TRUE(bench.store.table().writesThrough());
    const std::vector<Entry> rows = bench.db->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], ListOf(bench.store)[2]);
    EXPECT_EQ(rows[0].serial, 101);
    EXPECT_EQ(bench.store.UpdateByUserInfo("N", 1, Data(bytes), 4, nullptr, 0, "new"), 1);
    EXPECT_EQ(bench.db->Rows(), std::vector<Entry>{ListOf(bench.store)[2]});
}

// ---- Running out of memory ----

class StoreMemoryTest : public StoreTest {
protected:
    // The failure is switched off before the base class checks the reports. A case that stops at
    // an ASSERT between the two FailAfter calls would otherwise carry it into that check and into
    // the next test.
    void TearDown() override {
        ztd::heap::FailAfter(-1);
        StoreTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreMemoryTest, store_test::AllEngines(),
                         store_test::EngineName);

TEST_P(StoreMemoryTest, OpenOutOfMemoryAtAnyStepReportsAndLeavesTheStoreClosed) {
    Bench bench(engine());
    const std::vector<Entry> seeded =
        bench.SeedRaw({Sample("a", 1), Sample("b", 2), Sample("c", 3)});
    bool opened = false;
    // Walks through the open one allocation at a time: with 0 the first fails, with 1 the second,
    // and so on until the open needs no more than are allowed and succeeds. The limit of 1000
    // keeps a store that never recovers from looping for ever; `opened` is then still false and
    // fails the test after the loop.
    for (int successes = 0; !opened && successes < 1000; ++successes) {
        SCOPED_TRACE("allocations before the failure: " + std::to_string(successes));
        // Built before the failure is armed, so that the count begins with the store's own work.
        const std::string connectionString = bench.db->ConnectionString();
        ztd::heap::FailAfter(successes);
        const std::int32_t result =
            bench.store.Open(connectionString.c_str(), nullptr, bench.db->Password());
        // Switched off again before anything is checked, since the checks may allocate too.
        ztd::heap::FailAfter(-1);
        opened = result == 1;
        if (opened) {
            EXPECT_EQ(ListOf(bench.store), seeded);
            EXPECT_EQ(NewReports(), Reports());
        } else {
            const Reports reports = NewReports();
            ASSERT_EQ(reports.size(), 1u);
            // Must begin with E_OUTOFMEMORY as the code: a shortage that surfaced as some other
            // failure of the database would fail here. The same store is used in all rounds, so a
            // round also shows that the failed ones before it left it able to open.
            EXPECT_EQ(reports[0].rfind("Database Open Error: \r\nCode = 8007000e\r\n", 0), 0u)
                << reports[0];
            ExpectClosed(bench.store);
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(bench.db->Rows(), seeded);
}

TEST_P(StoreMemoryTest, ChangeOutOfMemoryAtAnyStepKeepsListAndTableAlike) {
    const std::string bytes = Bytes(12, 12);
    const std::vector<std::pair<const char*, std::function<std::int32_t(CFingerprintDatabase&)>>>
        changes = {
            {"AddRecord", [](auto& s) { return AddThrough(s, Sample("n", 9)); }},
            {"UpdateByUserInfo",
             [&](auto& s) {
                 return s.UpdateByUserInfo("b", 2, Data(bytes), 12, Data(bytes), 12, "new");
             }},
            {"RemoveByUserID", [](auto& s) { return s.RemoveByUserID("b"); }},
            {"RemoveAllRecords", [](auto& s) { return s.RemoveAllRecords(); }},
        };
    for (const auto& [name, change] : changes) {
        bool done = false;
        for (int successes = 0; !done && successes < 1000; ++successes) {
            SCOPED_TRACE(std::string(name) +
                         ", allocations before the failure: " + std::to_string(successes));
            // A fresh bench for each round, since a change that failed late may already have
            // altered the table. The failure is armed after the open and the seeding, so it can
            // hit nothing but the change.
            Bench bench(engine());
            ASSERT_EQ(bench.Open(), 1);
            bench.Seed({Sample("a", 1), Sample("b", 2), Sample("c", 3)});
            ztd::heap::FailAfter(successes);
            // Three outcomes are allowed. The change succeeds and ends the loop; it fails at the
            // database, with one report and a CUserException; or it runs out before that, with a
            // CMemoryException and no report, which TearDown confirms.
            try {
                change(bench.store);
                done = true;
            } catch (const CUserException&) {
                const Reports reports = NewReports();
                ASSERT_EQ(reports.size(), 1u);
                const std::string ending =
                    ": There is not enough memory to complete the operation.";
                // Takes the tail of the report that is as long as the wanted ending. The min keeps
                // the start from going below zero: a report of 10 characters gives 10 - 10 = 0 and
                // is compared whole, where 10 less the longer ending would wrap round and make
                // substr throw.
                EXPECT_EQ(reports[0].substr(reports[0].size() -
                                            std::min(reports[0].size(), ending.size())),
                          ending);
            } catch (const CMemoryException&) {
                // Ran out before the change reached the table.
            }
            ztd::heap::FailAfter(-1);
            // Holds for all three outcomes: whether or not the change went through, it did so in
            // both places or in neither.
            EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
            // Whatever happened, the next change writes through.
            EXPECT_GE(AddThrough(bench.store, Sample("z", 0)), 0);
            EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
        }
        EXPECT_TRUE(done) << name;
    }
}

// ---- SQLite only: files, and columns that the PostgreSQL schema does not allow ----

class SqliteStoreTest : public testing::Test, protected ReportChecks {
protected:
    void TearDown() override { EXPECT_EQ(NewReports(), Reports()) << "reports of no case"; }
};

// Unlike a failed connection, a bad row does not close the store: the open throws, and the list
// keeps the rows that were read before it.
TEST_F(SqliteStoreTest, RowFailingItsStatusCheckEndsTheOpenAfterTheRowsBeforeIt) {
    struct Case {
        const char* name;
        std::string badRow;  // the VALUES of the second row
    };
    const std::vector<Case> cases = {
        {"NULL serial", "(NULL, 'bad', 1, x'01', x'02', 'm')"},
        {"NULL user ID", "(2, NULL, 1, x'01', x'02', 'm')"},
        {"NULL finger index", "(2, 'bad', NULL, x'01', x'02', 'm')"},
        {"NULL first template", "(2, 'bad', 1, NULL, x'02', 'm')"},
        {"user ID of 51 bytes", "(2, '" + std::string(51, 'u') + "', 1, x'01', x'02', 'm')"},
        {"finger index that is no number", "(2, 'bad', 'one', x'01', x'02', 'm')"},
        {"first template of 1025 bytes", "(2, 'bad', 1, zeroblob(1025), x'02', 'm')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The usual schema would refuse most of the NULLs at the insert, so the table is made from
        // the one that lets them in.
        Bench bench(Engine::kSqlite, kNullableSchema);
        const Entry first = bench.SeedRaw({{1, "good", 1, Bytes(5, 1), Bytes(5, 2), "one"}})[0];
        bench.db->Exec("INSERT INTO Fingerprints VALUES " + c.badRow);
        // Stands behind the bad row and must not be in the list: the load ends at the bad row and
        // does not skip it.
        bench.SeedRaw({{3, "later", 1, Bytes(5, 3), Bytes(5, 4), "three"}});

        EXPECT_THROW(bench.Open(), CUserException);
        EXPECT_EQ(NewReports(), Reports{"Database Open Error: Data Reading Error"});
        EXPECT_EQ(ListOf(bench.store), std::vector<Entry>{first});

        // After such an open the store still holds its first record and needs a Close of its own
        // to be rid of it.
        bench.store.Close();
        ExpectClosed(bench.store);
    }
}

// Rows that the bound row changes as it takes them (a value cut, or of another kind than its
// column's) load as they do alone, whether they come first or between rows taken as they are,
// and so do the rows after them.
TEST_F(SqliteStoreTest, RowsTheBoundRowChangesLoadTheSameFirstOrAmongOthers) {
    struct Case {
        const char* name;
        std::string row;  // the VALUES of the odd row, serial 2
        Entry loaded;
    };
    // The optional fields are forgiving where the required ones are not: a second template of 1025
    // bytes loads as its first 1024 and a memo of 101 bytes as its first 100, while a first
    // template of 1025 bytes ends the open.
    const std::vector<Case> cases = {
        {"second template of 1025 bytes is cut",
         "(2, 'a', 1, x'01', zeroblob(1025), 'm')",
         {2, "a", 1, "\x01", std::string(1024, '\0'), "m"}},
        {"memo of 101 bytes is cut",
         "(2, 'a', 1, x'01', x'02', '" + std::string(101, 'm') + "')",
         {2, "a", 1, "\x01", "\x02", std::string(100, 'm')}},
        {"memo that is a number",
         "(2, 'a', 1, x'01', x'02', 42)",
         {2, "a", 1, "\x01", "\x02", "42"}},
        // Read as far as the first NUL, as a text field holds it.
        {"user ID and memo with a NUL inside",
         "(2, 'a' || char(0) || 'b', 1, x'01', x'02', 'm' || char(0) || 'n')",
         {2, "a", 1, "\x01", "\x02", "m"}},
        {"templates stored as text", "(2, 'a', 1, 'xy', 'z', 'm')", {2, "a", 1, "xy", "z", "m"}},
    };
    const Entry before{1, "before", 1, Bytes(5, 1), Bytes(6, 2), "one"};
    const Entry after{3, "after", 2, Bytes(7, 3), Bytes(8, 4), "three"};
    for (const Case& c : cases) {
        // Two places for the odd row: as the first row read, and after a plain one. The row behind
        // it is there in both, to show that a value cut or converted leaves nothing behind in the
        // buffer for the next row. Serials 1, 2, 3 fix the order.
        for (const bool first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (first ? ", first" : ", in the middle"));
            Bench bench(Engine::kSqlite);
            std::vector<Entry> expected;
            if (!first) {
                bench.SeedRaw({before});
                expected.push_back(before);
            }
            bench.db->Exec("INSERT INTO Fingerprints VALUES " + c.row);
            bench.SeedRaw({after});
            expected.push_back(c.loaded);
            expected.push_back(after);
            ASSERT_EQ(bench.Open(), 1);
            EXPECT_EQ(ListOf(bench.store), expected);
        }
    }
}

TEST_F(SqliteStoreTest, FailedOpenOfAFileReportsAndLeavesTheStoreClosed) {
    struct Case {
        const char* name;
        // Prepares what the open meets in the folder; returns the connection string.
        std::function<std::string(const TempDir&)> prepare;
        const char* code;
    };
    // The missing file, the file without the table and the unknown provider are cases of
    // StoreTest.FailedOpenReportsAndLeavesTheStoreClosed.
    const std::vector<Case> cases = {
        {"file that is no database",
         [](const TempDir& dir) {
             // The stream is a temporary and closes at the end of the statement, so the text is in
             // the file before the store opens it.
             std::ofstream(dir.File("text.db")) << "not a database, only text of some length";
             return "Data Source=" + dir.File("text.db");
         },
         "80004005"},
        {"read-only file that the connection string turns to WAL",
         [](const TempDir& dir) {
             FingerprintFile file(dir.File("readonly.db"));
             file.MakeReadOnly();
             return file.ConnectionString("Journal Mode=WAL");
         },
         "80040e09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(Engine::kSqlite);
        ExpectFailedOpen(
            bench, [&] { return c.prepare(bench.dir); }, nullptr, c.code);
    }
}

#if defined(ZTD_HAVE_POSTGRES)
// ---- PostgreSQL only: logging in to the server ----

class PostgresStoreTest : public testing::Test, protected ReportChecks {
protected:
    void SetUp() override { ZTD_SKIP_UNLESS_ENGINE_RUNS(Engine::kPostgres); }
    void TearDown() override { EXPECT_EQ(NewReports(), Reports()) << "reports of no case"; }
};

TEST_F(PostgresStoreTest, FailedLoginReportsAndLeavesTheStoreClosed) {
    struct Case {
        const char* name;
        bool rightPassword;
        std::function<std::string(const store_test::PgServer&)> connectionString;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"wrong password", false,
         [](const store_test::PgServer& server) { return store_test::PgSettings(server); },
         "80040e4d"},
        {"unknown user", true,
         [](const store_test::PgServer& server) {
             return store_test::PgSettings(server) + ";User ID=nobody";
         },
         "80040e4d"},
        {"no server on the port", true,
         [](const store_test::PgServer& server) {
             // A copy, because the server of the bench must stay reachable: only the string for
             // the failing open names the closed port.
             store_test::PgServer elsewhere = server;
             elsewhere.port = store_test::ClosedPort();
             return store_test::PgSettings(elsewhere);
         },
         "800704c9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(Engine::kPostgres);
        // The cast holds because the bench was made for PostgreSQL two lines above. It is needed
        // to get at the server's settings, which the common base does not offer here.
        const auto& db = static_cast<const store_test::PostgresDatabase&>(*bench.db);
        const std::string wrong = std::string("wrong-") + db.Password();
        ExpectFailedOpen(
            bench, [&] { return c.connectionString(db.server()); },
            c.rightPassword ? db.Password() : wrong.c_str(), c.code);
    }
}

// A table of the store's own connection, whose statements the test hook counts.
std::unique_ptr<ztd::ado::TableAccess> CountedTableOf(const CFingerprintDatabase& store) {
    // QueryInterface hands out a reference of its own, which is released once the table is open.
    // The table comes from the provider of the store's connection, so its counters move with the
    // statements that the store runs. Returns null when the connection is of another kind.
    ztd::ado::CConnection* connection = nullptr;
    if (FingerprintTableTestAccess::Connection(store.table())
            ->QueryInterface(ztd::ado::IID_CConnection, reinterpret_cast<void**>(&connection)) !=
        S_OK) {
        return nullptr;
    }
    std::unique_ptr<ztd::ado::TableAccess> table =
        connection->provider()->OpenTable("Fingerprints");
    connection->Release();
    return table;
}

// Each change by serial is one statement on the server, which finds the row as it changes
// it: whether the row is there or gone, no search goes before it.
TEST_F(PostgresStoreTest, ChangeBySerialIsOneStatementWhetherTheRowIsThereOrGone) {
    Bench bench(Engine::kPostgres);
    ASSERT_EQ(bench.Open(), 1);
    const std::vector<Entry> seeded = bench.Seed({Sample("a", 1), Sample("b", 2), Sample("c", 3),
                                                  Sample("d", 4), Sample("e", 5), Sample("f", 6)});
    const auto serialOf = [&](std::size_t i) {
        return static_cast<std::int32_t>(seeded[i].serial);
    };
    const std::unique_ptr<ztd::ado::TableAccess> counted = CountedTableOf(bench.store);
    ASSERT_NE(counted, nullptr);

    const std::string bytes = Bytes(16, 16);
    // The first of each kind prepares its statement.
    ASSERT_EQ(bench.store.UpdateBySerial(serialOf(0), Data(bytes), 16, nullptr, 0, "first"), 1);
    ASSERT_EQ(bench.store.RemoveBySerial(serialOf(5)), 1);
    // Rows d and e vanish behind the store, whose list still has both.
    bench.db->Exec("DELETE FROM Fingerprints WHERE UserID IN ('d', 'e')");

    struct Case {
        const char* name;
        std::function<std::int32_t()> change;
        std::int32_t result;
        std::uint64_t statements;
    };
    // The order counts: the update of d finds its row gone and the store remembers that, so the
    // later removal of d needs no statement. The removal of e, not touched before, has to ask and
    // costs one.
    const std::vector<Case> cases = {
        {"update by serial",
         [&] { return bench.store.UpdateBySerial(serialOf(1), Data(bytes), 16, nullptr, 0, "b"); },
         1, 1},
        {"update by user and finger",
         [&] { return bench.store.UpdateByUserInfo("c", 3, Data(bytes), 16, nullptr, 0, "c"); }, 1,
         1},
        {"update of a row gone",
         [&] { return bench.store.UpdateBySerial(serialOf(3), Data(bytes), 16, nullptr, 0, "d"); },
         0, 1},
        {"removal of a row gone", [&] { return bench.store.RemoveBySerial(serialOf(4)); }, 1, 1},
        // The update above found it gone: nothing is left to ask the server.
        {"removal of a row found gone before", [&] { return bench.store.RemoveByUserInfo("d", 4); },
         1, 0},
        {"removal by serial", [&] { return bench.store.RemoveBySerial(serialOf(1)); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on from the open and the seeding, so a case is measured by the
        // difference around its one call.
        const std::uint64_t before = ztd::ado::StatementsRun(*counted);
        EXPECT_EQ(c.change(), c.result);
        EXPECT_EQ(ztd::ado::StatementsRun(*counted) - before, c.statements);
    }
    // Of six records f went in the warm-up, e, d and b in the cases; a and c are left. d and e had
    // left the table before, b and f were deleted there by the store.
    EXPECT_EQ(Keys(ListOf(bench.store)), (std::vector<std::string>{"a1", "c3"}));
    EXPECT_EQ(bench.db->Rows(), ListOf(bench.store));
}

// A refresh of a table that nothing has changed since the last read asks the server one
// question, whose answer says so. With the change log, other commits on the server (here one
// in another table) do not count, and a refresh after changes reads just the changed rows.
TEST_F(PostgresStoreTest, RefreshAsksOneQuestionAndReadsOnlyTheChangedRows) {
    Bench bench(Engine::kPostgres);
    bench.db->Exec("CREATE TABLE Elsewhere (n integer)");
    // The database numbers the rows 1 to 2000, and the conditions on Serial further down count on
    // that: up to 600 means 600 rows, above 1700 means 300.
    bench.db->Exec(
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) SELECT 'u' || g, 1, "
        "'\\x01'::bytea FROM generate_series(1, 2000) AS g");
    ASSERT_EQ(bench.Open(), 1);
    const std::unique_ptr<ztd::ado::TableAccess> counted = CountedTableOf(bench.store);
    ASSERT_NE(counted, nullptr);
    // Statements and rows read by a refresh that finds `changes` changes.
    const auto costOfRefresh = [&](std::int32_t changes) {
        // Both counters are read before the refresh and subtracted after it, so the result is the
        // cost of this refresh alone. The number of changes found is checked on the way.
        const std::uint64_t statements = ztd::ado::StatementsRun(*counted);
        const std::uint64_t rows = ztd::ado::RowsRead(*counted);
        EXPECT_EQ(bench.store.Refresh(), changes);
        return std::make_pair(ztd::ado::StatementsRun(*counted) - statements,
                              ztd::ado::RowsRead(*counted) - rows);
    };
    using Cost = std::pair<std::uint64_t, std::uint64_t>;
    // One statement, no rows: the question alone, not a read of 2000 rows to learn that nothing is
    // new.
    EXPECT_EQ(costOfRefresh(0), Cost(1, 0));
    bench.db->Exec("INSERT INTO Elsewhere VALUES (1)");
    EXPECT_EQ(costOfRefresh(0), Cost(1, 0));

    bench.db->Exec("UPDATE Fingerprints SET Memo = 'one' WHERE UserID = 'u7'");
    EXPECT_EQ(costOfRefresh(1).second, 1u);
    EXPECT_EQ(ListOf(bench.store), bench.db->Rows());
    // 600 changed, 300 removed, 1 added.
    bench.db->Exec(
        "UPDATE Fingerprints SET Memo = 'many' WHERE Serial <= 600;"
        "DELETE FROM Fingerprints WHERE Serial > 1700;"
        "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) VALUES ('new', 2, "
        "'\\x02')");
    // 600 + 300 + 1 = 901 changes, and as many rows read: a removed row counts as one too, since
    // the store has to be told of it. The other 1100 rows are not read.
    EXPECT_EQ(costOfRefresh(901).second, 901u);
    EXPECT_EQ(ListOf(bench.store), bench.db->Rows());
    EXPECT_EQ(costOfRefresh(0), Cost(1, 0));

    // The store's own changes are in the log too; they change nothing in the list.
    ASSERT_GE(AddThrough(bench.store, Sample("own", 3)), 0);
    // One row is read, the store's own add, but the refresh returns 0, as the list already has it
    // in that form.
    EXPECT_EQ(costOfRefresh(0).second, 1u);
    EXPECT_EQ(ListOf(bench.store), bench.db->Rows());
}

// The same table made without the log: one question when nothing committed on the server
// since, and a whole read after a change.
TEST_F(PostgresStoreTest, RefreshOfATableWithoutTheLogAsksOneQuestionOrReadsItWhole) {
    Bench bench(Engine::kPostgres);
    // CASCADE takes the triggers that call the function along with it. Left in place, they would
    // block the drop; with them gone, the table is a plain one that the store has to follow
    // without a log.
    bench.db->Exec(
        "DROP TABLE Fingerprints_Changes; DROP FUNCTION Fingerprints_Note_Changes() "
        "CASCADE");
    ASSERT_EQ(bench.Open(), 1);
    bench.Seed({Sample("a", 1), Sample("b", 2)});
    const std::unique_ptr<ztd::ado::TableAccess> counted = CountedTableOf(bench.store);
    ASSERT_NE(counted, nullptr);
    // The store's own adds moved the server's snapshot: the first refresh reads the table.
    EXPECT_EQ(bench.store.Refresh(), 0);

    // The server's snapshot moves with every transaction that commits there, in any table,
    // and other tests may be committing: one of a few refreshes in a row meets none.
    std::uint64_t fewest = ~std::uint64_t{0};
    // Ends at the first refresh that needed a single statement, or after 50 tries. A commit
    // elsewhere can make one refresh dearer but not cheaper than its one question, so the smallest
    // cost is the one to check.
    for (int i = 0; i < 50 && fewest > 1; ++i) {
        const std::uint64_t before = ztd::ado::StatementsRun(*counted);
        EXPECT_EQ(bench.store.Refresh(), 0);
        fewest = std::min(fewest, ztd::ado::StatementsRun(*counted) - before);
    }
    EXPECT_EQ(fewest, 1u);

    bench.SeedRaw({Sample("c", 3)});
    const std::uint64_t before = ztd::ado::RowsRead(*counted);
    EXPECT_EQ(bench.store.Refresh(), 1);
    // One row is new, yet three are read: without the log the store cannot tell which row changed
    // and takes the whole table. The returned count is still 1, found by comparing with the list.
    EXPECT_EQ(ztd::ado::RowsRead(*counted) - before, 3u);
    EXPECT_EQ(Keys(ListOf(bench.store)), (std::vector<std::string>{"a1", "b2", "c3"}));
}

#endif  // ZTD_HAVE_POSTGRES

}  // namespace
