// What every provider owes the data-access layer (platform/ado/provider.h), run on a real
// SQLite file and on the real PostgreSQL server (skipped unless ZTD_TEST_PG_* name one). Each
// engine's own file holds what only that engine does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/keyset.h"
#include "platform/ado/provider.h"
#if defined(ZTD_HAVE_POSTGRES)
#include "platform/ado/postgres/postgres_test_hooks.h"
#endif
#include "support/fingerprint_file.h"
#include "support/provider_values.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using namespace provider_test;
using store_test::Engine;
using namespace ztd::ado;

// The engines' own words for the same failures.
struct EngineTexts {
    const char* unique;
    const char* notNull;
    const char* tableGone;
};

const EngineTexts& TextsOf(Engine engine) {
    static const EngineTexts sqlite = {"UNIQUE constraint failed", "NOT NULL constraint failed",
                                       "no such table"};
    static const EngineTexts postgres = {"duplicate key value violates unique constraint",
                                         "null value in column \"userid\"",
                                         "relation \"fingerprints\" does not exist"};
    return store_test::EngineBehind(engine) == Engine::kSqlite ? sqlite : postgres;
}

// Rows for InsertRows: `count` records of users "<prefix><i>", with values of every kind.
std::vector<std::vector<ColumnWrite>> Batch(std::size_t count, const std::string& prefix) {
    std::vector<std::vector<ColumnWrite>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        rows.push_back(Record(prefix + std::to_string(i), n % 10,
                              Blob(std::string("\0\xff", 2) + std::to_string(i)),
                              i % 2 == 0 ? Blob("") : Null(),
                              i % 3 == 0 ? Null() : Txt("memo " + std::to_string(i))));
    }
    return rows;
}

// More rows than two of the PostgreSQL provider's statements of InsertRows take.
constexpr std::size_t kManyRows = 700;
#if defined(ZTD_HAVE_POSTGRES)
static_assert(kManyRows > 2 * ztd::ado::kPostgresInsertChunkRows + 1);
#endif

// The entry that Record(...) stores under `serial`.
store_test::Entry EntryOf(std::int64_t serial, const std::vector<ColumnWrite>& record) {
    const auto bytes = [](const Value& value) { return value.bytes; };
    return {serial,
            record.at(0).value.bytes,
            record.at(1).value.integer,
            bytes(record.at(2).value),
            bytes(record.at(3).value),
            bytes(record.at(4).value)};
}

class ProviderContract : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "store.db", store_test::kCheckedSchema);
        connection_ = Open();
        table_ = connection_->OpenTable("Fingerprints");
    }

    // The provider's sessions go first, so that nothing they hold delays dropping the schema.
    void TearDown() override {
        table_.reset();
        connection_.reset();
        db_.reset();
    }

    std::unique_ptr<ProviderConnection> Open() {
        const std::string settings = Postgres() != nullptr
                                         ? Postgres()->ApplicationNameSetting(Postgres()->schema())
                                         : std::string();
        return OpenProviderConnection(ConnectionString::Parse(db_->ConnectionString(settings)),
                                      nullptr, db_->Password());
    }

    // The engine behind the provider that the test runs on.
    Engine Behind() const { return store_test::EngineBehind(GetParam()); }
    bool Odbc() const { return store_test::ThroughOdbc(GetParam()); }

    store_test::PostgresDatabase* Postgres() const {
#if defined(ZTD_HAVE_POSTGRES)
        return dynamic_cast<store_test::PostgresDatabase*>(db_.get());
#else
        return nullptr;
#endif
    }

    // A column's name as the engine reports it: PostgreSQL folds unquoted names.
    std::string Name(std::string declared) const {
        if (Behind() == Engine::kPostgres) {
            for (char& c : declared) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return declared;
    }

    // `SELECT <expression> AS V` gives one row of `expected`, in a column named V.
    void ExpectSelected(const std::string& expression, const Value& expected) {
        SCOPED_TRACE(expression);
        CommandResult result;
        connection_->Execute("SELECT " + expression + " AS V", true, &result);
        EXPECT_EQ(result.columnNames, std::vector<std::string>{Name("V")});
        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(Describe(result.rows[0]), Describe(Row{expected}));
    }

    // After a call: no connection of the test holds a transaction open (PostgreSQL shows its
    // sessions; each state once, so that two idle connections read as one).
    void ExpectNothingHeld() {
        if (store_test::PostgresDatabase* pg = Postgres()) {
            EXPECT_EQ(pg->Text("SELECT string_agg(DISTINCT state || coalesce(' since ' || "
                               "xact_start::text, ''), ',') FROM pg_stat_activity WHERE "
                               "application_name = '" +
                               pg->schema() + "'"),
                      "idle");
        }
    }

    // Every serial, as the raw connection reads them.
    std::vector<std::int64_t> Serials() {
        std::vector<std::int64_t> serials;
        for (const store_test::Entry& entry : db_->Rows()) {
            serials.push_back(entry.serial);
        }
        return serials;
    }

    TempDir dir_;
    std::unique_ptr<store_test::TestDatabase> db_;
    std::unique_ptr<ProviderConnection> connection_;
    std::unique_ptr<TableAccess> table_;
};

// ---- Commands ----

TEST_P(ProviderContract, CountComesBackAsOneIntegerRow) {
    InsertAll(*table_, {Record("a", 1), Record("b", 2)});
    CommandResult result;
    connection_->Execute("SELECT COUNT(*) AS RS FROM Fingerprints", true, &result);
    // The layer finds "RS" in what the engine names it without regard to case.
    EXPECT_EQ(result.columnNames, std::vector<std::string>{Name("RS")});
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(Describe(result.rows[0]), Describe(Row{Int(2)}));
}

TEST_P(ProviderContract, DeleteCommandIsCommittedAtOnce) {
    InsertAll(*table_, {Record("a", 1), Record("b", 1), Record("b", 2)});
    connection_->Execute("DELETE FROM Fingerprints WHERE UserID = 'b'", false, nullptr);
    EXPECT_EQ(db_->Count(), 1);
    EXPECT_EQ(db_->Count("UserID = 'a'"), 1);
    connection_->Execute("DELETE FROM Fingerprints", false, nullptr);
    EXPECT_EQ(db_->Count(), 0);
}

TEST_P(ProviderContract, CommandValuesKeepTheirKinds) {
    struct Case {
        const char* expression;
        Value expected;
    };
    const Case cases[] = {
        {"42", Int(42)},
        {"9223372036854775807", Int(INT64_MAX)},
        {"-9223372036854775807 - 1", Int(INT64_MIN)},
        {"'abc'", Txt("abc")},
        {"''", Txt("")},
        {"NULL", Null()},
        {"2.5", Txt("2.5")},  // the layer has no number kind but integers: the printed value
    };
    for (const Case& c : cases) {
        ExpectSelected(c.expression, c.expected);
    }
}

// What only one engine writes: its blob literals, booleans, dates and narrower integers.
TEST_P(ProviderContract, EngineLiteralsKeepTheirKinds) {
    struct Case {
        Engine engine;
        const char* expression;
        Value expected;
    };
    const std::string bytes(
        "\0\xff"
        "A",
        3);
    // Narrow text is in the ANSI code page on Windows.
    const Case cases[] = {
#if defined(_WIN32)
        {Engine::kSqlite, "'na\xEFve'", Txt("na\xEFve")},
#else
        {Engine::kSqlite, "'na\xC3\xAFve'", Txt("na\xC3\xAFve")},
#endif
        {Engine::kSqlite, "x'00ff41'", Blob(bytes)},
        {Engine::kSqlite, "x''", Blob("")},
        {Engine::kPostgres, "32767::int2", Int(32767)},
        {Engine::kPostgres, "(-2147483648)::int4", Int(INT32_MIN)},
        {Engine::kPostgres, "true", Int(1)},
        {Engine::kPostgres, "false", Int(0)},
        {Engine::kPostgres, "'na\xC3\xAFve'::varchar(5)", Txt("na\xC3\xAFve")},
        {Engine::kPostgres, "'\\x00ff41'::bytea", Blob(bytes)},
        {Engine::kPostgres, "''::bytea", Blob("")},
        {Engine::kPostgres, "DATE '2024-02-29'", Txt("2024-02-29")},
    };
    for (const Case& c : cases) {
        if (c.engine == Behind()) {
            ExpectSelected(c.expression, c.expected);
        }
    }
}

TEST_P(ProviderContract, CommandRunsEveryStatementAndReturnsTheFirstRows) {
    CommandResult result;
    connection_->Execute(
        "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1);"
        "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('b', 1);\n"
        "-- a comment between statements\n"
        "SELECT UserID AS Who FROM Fingerprints ORDER BY Serial;"
        "SELECT 'later' AS Other;"
        "UPDATE Fingerprints SET Memo = 'seen';",
        true, &result);
    EXPECT_EQ(result.columnNames, std::vector<std::string>{Name("Who")});
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(Describe(result.rows[1]), Describe(Row{Txt("b")}));
    EXPECT_EQ(db_->Count("Memo = 'seen'"), 2);
}

TEST_P(ProviderContract, CommandMayNotLeaveATransactionOpen) {
    struct Case {
        const char* text;
        const char* part;  // of the failure's description; null: any failure
    };
    const Case cases[] = {
        {"BEGIN; INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1)", "transaction"},
        {"BEGIN; INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1); SELECT 1/0",
         nullptr},
        {"START TRANSACTION", nullptr},
        {"BEGIN", "transaction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ztd::ado::ProviderError error =
            ErrorOf([&] { connection_->Execute(c.text, false, nullptr); });
        if (c.part != nullptr) {
            ExpectError(error, kErrorsInCommand, c.part);
        }
        ExpectNothingHeld();
        EXPECT_EQ(db_->Count(), 0);
        // Back in autocommit: the next change is committed when the call returns.
        connection_->Execute("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('b', 1)",
                             false, nullptr);
        EXPECT_EQ(db_->Count(), 1);
        db_->Exec("DELETE FROM Fingerprints");
    }
}

// Each command with the part of its failure's description that each engine gives; null: not
// a failure on that engine (SQLite's 1 / 0 is NULL, and it keeps no column lengths).
TEST_P(ProviderContract, FailedCommandsCarryTheEngineMessage) {
    struct Case {
        std::string text;
        HRESULT hr;
        const char* sqlitePart;
        const char* postgresPart;
    };
    const Case cases[] = {
        {"SELEC 1", kErrorsInCommand, "syntax error", "syntax error"},
        {"SELECT * FROM Nowhere", kNoSuchTable, "no such table: Nowhere",
         "relation \"nowhere\" does not exist"},
        {"SELECT Nobody FROM Fingerprints", kErrorsInCommand, "no such column",
         "column \"nobody\" does not exist"},
        {"INSERT INTO Fingerprints (FingerIndex) VALUES (1)", kIntegrityViolation,
         TextsOf(Engine::kSqlite).notNull, TextsOf(Engine::kPostgres).notNull},
        {"INSERT INTO Fingerprints (Serial, UserID, FingerIndex) VALUES ('x', 'a', 1)",
         kIntegrityViolation, "mismatch", "invalid input syntax for type integer"},
        {std::string("SELECT 1;\0DROP TABLE Fingerprints", 33), kInvalidArgument, "NUL", "NUL"},
        {"SELECT 1 / 0", kErrorsInCommand, nullptr, "division by zero"},
        {"INSERT INTO Fingerprints (UserID, FingerIndex) VALUES (repeat('u', 51), 1)",
         kIntegrityViolation, nullptr, "value too long"},
        // 50 characters but 100 bytes: the column's limit is in bytes too.
        {"INSERT INTO Fingerprints (UserID, FingerIndex) VALUES (repeat('\xC3\xA9', 50), 1)",
         kIntegrityViolation, nullptr, "check constraint"},
        {"INSERT INTO Fingerprints (UserID, FingerIndex, Template1) "
         "VALUES ('a', 1, decode(repeat('00', 1025), 'hex'))",
         kIntegrityViolation, nullptr, "check constraint"},
        {"SELECT * FROM pg_authid", kPermissionDenied, nullptr, "permission denied"},
        {"COPY Fingerprints FROM STDIN", kFeatureNotAvailable, nullptr, "COPY"},
        {"COPY Fingerprints TO STDOUT", kFeatureNotAvailable, nullptr, "COPY"},
    };
    for (const Case& c : cases) {
        const char* part = Behind() == Engine::kSqlite ? c.sqlitePart : c.postgresPart;
        if (part == nullptr) {
            continue;
        }
        SCOPED_TRACE(c.text);
        ExpectError(ErrorOf([&] { connection_->Execute(c.text, false, nullptr); }), c.hr, part);
        // The connection goes on, in autocommit.
        ExpectNothingHeld();
        ExpectSelected("7", Int(7));
    }
    EXPECT_EQ(db_->Count(), 0);
}

// ---- Tables ----

// Each name with the part of the refusal that each engine gives; null: not made on that engine.
// The table's columns say what their declared types hold; a lookup past the last column is
// refused as every ordinal is.
TEST_P(ProviderContract, ColumnsSayWhatTheirTypesHold) {
    const ColumnKind expected[] = {ColumnKind::Integer, ColumnKind::Text,   ColumnKind::Integer,
                                   ColumnKind::Binary,  ColumnKind::Binary, ColumnKind::Text};
    ASSERT_EQ(table_->ColumnCount(), 6);
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        EXPECT_EQ(table_->KindOf(ordinal), expected[ordinal - 1]) << table_->ColumnName(ordinal);
    }
    for (const int ordinal : {0, 7}) {
        const ProviderError error = ErrorOf([&] { table_->KindOf(ordinal); });
        EXPECT_EQ(error.hr(), kInvalidArgument);
    }
}

TEST_P(ProviderContract, OpenTableRefusesWhatItCannotKey) {
    struct Case {
        const char* name;
        HRESULT hr;
        const char* sqlitePart;
        const char* postgresPart;
    };
    const Case cases[] = {
        {"", kInvalidArgument, "identifier", "identifier"},
        {"1st", kInvalidArgument, "identifier", "identifier"},
        {"Finger prints", kInvalidArgument, "identifier", "identifier"},
        {"Fingerprints;", kInvalidArgument, "identifier", "identifier"},
        {"\"Fingerprints\"", kInvalidArgument, "identifier", "identifier"},
        {"public.Fingerprints", kInvalidArgument, "identifier", "identifier"},
        {"Fingerprints--", kInvalidArgument, "identifier", "identifier"},
        {"Nowhere", kNoSuchTable, "no such table: Nowhere", "\"nowhere\" does not exist"},
        // Made with a quoted name, so our unquoted statements would not find it either.
        {"MixedCase", kNoSuchTable, nullptr, "\"mixedcase\" does not exist"},
        {"NoKey", kFeatureNotAvailable, nullptr, "primary key"},
        {"TextKey", kFeatureNotAvailable, nullptr, "primary key"},
        {"PairKey", kFeatureNotAvailable, nullptr, "primary key"},
        {"Keyed", kFeatureNotAvailable, "WITHOUT ROWID", nullptr},
        {"Everyone", kFeatureNotAvailable, "Everyone", "not a table"},
    };
    if (Behind() == Engine::kSqlite) {
        db_->Exec(
            "CREATE TABLE Keyed (Name TEXT PRIMARY KEY) WITHOUT ROWID;"
            "CREATE VIEW Everyone AS SELECT UserID FROM Fingerprints;");
    } else {
        db_->Exec(
            "CREATE TABLE \"MixedCase\" (Id integer PRIMARY KEY);"
            "CREATE TABLE NoKey (Id integer);"
            "CREATE TABLE TextKey (Name text PRIMARY KEY);"
            "CREATE TABLE PairKey (A integer, B integer, PRIMARY KEY (A, B));"
            "CREATE VIEW Everyone AS SELECT Id FROM NoKey;");
    }
    const std::unique_ptr<ProviderConnection> connection = Open();
    for (const Case& c : cases) {
        const char* part = Behind() == Engine::kSqlite ? c.sqlitePart : c.postgresPart;
        if (part == nullptr) {
            continue;
        }
        SCOPED_TRACE(c.name);
        ExpectError(ErrorOf([&] { connection->OpenTable(c.name); }), c.hr, part);
    }
}

// ---- Reading ----

TEST_P(ProviderContract, ScanRowsReturnsEveryRowInTableOrder) {
    InsertAll(*table_, kRecords);
    std::unique_ptr<RowStream> stream = table_->ScanRows();
    std::int64_t key = 0;
    Row row;
    for (std::size_t i = 0; i < kRecords.size(); ++i) {
        ASSERT_TRUE(stream->Next(key, row));
        EXPECT_EQ(key, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(Describe(row), Stored(key, kRecords[i]));
    }
    EXPECT_FALSE(stream->Next(key, row));
    EXPECT_FALSE(stream->Next(key, row)) << "a finished scan started again";
}

TEST_P(ProviderContract, ScanKeysFollowsTheScanOrderEvenWhenAnIndexCouldServe) {
    // Serials out of insertion order, and an index whose order differs again.
    InsertAll(*table_, kRecords);
    connection_->Execute("UPDATE Fingerprints SET Serial = 10 WHERE UserID = 'zoe'", false,
                         nullptr);
    EXPECT_EQ(table_->ScanKeys(), (std::vector<std::int64_t>{2, 3, 10}));
    EXPECT_EQ(table_->ScanKeys(), ScannedKeys(*table_));
}

TEST_P(ProviderContract, TwoScansOfOneTableRunSideBySide) {
    InsertAll(*table_, kRecords);
    std::unique_ptr<RowStream> outer = table_->ScanRows();
    std::int64_t key = 0;
    Row row;
    int pairs = 0;
    while (outer->Next(key, row)) {
        pairs += static_cast<int>(ScannedKeys(*table_).size());
    }
    EXPECT_EQ(pairs, 9);
    EXPECT_EQ(ScannedKeys(*table_).size(), 3u);
}

TEST_P(ProviderContract, StreamOutlivesItsTableAndConnection) {
    InsertAll(*table_, kRecords);
    std::unique_ptr<RowStream> stream = table_->ScanRows();
    table_.reset();
    connection_.reset();
    std::int64_t key = 0;
    Row row;
    int count = 0;
    while (stream->Next(key, row)) {
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST_P(ProviderContract, FetchRowFindsPresentRowsOnly) {
    InsertAll(*table_, kRecords);
    Row row;
    ASSERT_TRUE(table_->FetchRow(2, row));
    EXPECT_EQ(Describe(row), Stored(2, kRecords[1]));
    ASSERT_TRUE(table_->Delete(2));
    EXPECT_FALSE(table_->FetchRow(2, row));
    EXPECT_FALSE(table_->FetchRow(99, row));
    // Beyond the range of an integer column: simply no such row.
    EXPECT_FALSE(table_->FetchRow(std::int64_t{1} << 40, row));
    EXPECT_FALSE(table_->FetchRow(-1, row));
}

// The row that comes with the keys, when one does, is the first match as FetchRow reads it.
TEST_P(ProviderContract, FindRowsReturnsMatchesInTableOrder) {
    InsertAll(*table_, kRecords);
    struct Case {
        int ordinal;
        std::int64_t value;
        std::vector<std::int64_t> keys;
    };
    const Case cases[] = {
        {1, 2, {2}}, {1, 7, {}},         {3, 1, {1, 3}},     {3, 2, {2}},
        {3, 5, {}},  {3, INT64_MAX, {}}, {1, INT64_MIN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ordinal " + std::to_string(c.ordinal) + " = " + std::to_string(c.value));
        const Matches matches = table_->FindRows(c.ordinal, c.value);
        EXPECT_EQ(matches.keys, c.keys);
        if (c.keys.empty()) {
            EXPECT_FALSE(matches.haveFirst);
        } else if (matches.haveFirst) {
            Row row;
            ASSERT_TRUE(table_->FetchRow(c.keys.front(), row));
            EXPECT_EQ(Describe(matches.first), Describe(row));
        }
    }
    // Through the key the row always comes along: a Find by serial costs one statement.
    EXPECT_TRUE(table_->FindRows(1, 2).haveFirst);
}

// A lookup's row is the row as the table holds it at the lookup, and a later fetch reads the
// row as it is then, whatever happened in between.
TEST_P(ProviderContract, LookupAndFetchSeeTheRowAsItIsThen) {
    struct Case {
        const char* name;
        std::function<void()> before;   // ahead of the lookup
        std::function<void()> between;  // between the lookup and the fetch
        std::vector<std::int64_t> found;
        const char* foundMemo;    // of the lookup's row
        const char* fetchedMemo;  // of the row fetched; null when FetchRow finds none
    };
    const auto nothing = [] {};
    const std::vector<Case> cases = {
        {"nothing else", nothing, nothing, {2}, "null", "null"},
        {"another connection changes it first",
         [&] { db_->Exec("UPDATE Fingerprints SET Memo = 'theirs' WHERE Serial = 2"); },
         nothing,
         {2},
         "text 'theirs'",
         "text 'theirs'"},
        {"another connection deletes it first",
         [&] { db_->Exec("DELETE FROM Fingerprints WHERE Serial = 2"); },
         nothing,
         {},
         nullptr,
         nullptr},
        {"another connection changes it in between",
         nothing,
         [&] { db_->Exec("UPDATE Fingerprints SET Memo = 'theirs' WHERE Serial = 2"); },
         {2},
         "null",
         "text 'theirs'"},
        {"this connection changes it in between",
         nothing,
         [&] {
             table_->Update(2, {{6, Txt("mine")}});
         },
         {2},
         "null",
         "text 'mine'"},
        {"this connection deletes it in between",
         nothing,
         [&] { table_->Delete(2); },
         {2},
         "null",
         nullptr},
        {"this connection reads another row in between",
         nothing,
         [&] {
             Row row;
             table_->FetchRow(1, row);
         },
         {2},
         "null",
         "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->Exec("DELETE FROM Fingerprints");
        for (std::size_t i = 0; i < kRecords.size(); ++i) {
            Row stored;
            std::vector<ColumnWrite> record = kRecords[i];
            record.push_back({1, Int(static_cast<std::int64_t>(i + 1))});
            table_->Insert(record, stored);
        }
        c.before();
        const Matches matches = table_->FindRows(1, 2);
        EXPECT_EQ(matches.keys, c.found);
        if (c.foundMemo != nullptr) {
            ASSERT_TRUE(matches.haveFirst);
            EXPECT_EQ(Describe(matches.first.at(5)), c.foundMemo);
        }
        c.between();
        Row row;
        const bool fetched = table_->FetchRow(2, row);
        EXPECT_EQ(fetched, c.fetchedMemo != nullptr);
        if (fetched && c.fetchedMemo != nullptr) {
            EXPECT_EQ(Describe(row.at(5)), c.fetchedMemo);
        }
    }
}

// ---- What a keyset takes from the scan before it ----

// Reads `table` through the layer's ScanRecord as a forward-only recordset does, stopping
// after `limit` rows; the keys read.
std::vector<std::int64_t> ReadForward(TableAccess& table, std::size_t limit, ScannedTable& kept) {
    std::unique_ptr<RowStream> stream = table.ScanRows();
    ScanRecord record;
    std::vector<std::int64_t> keys;
    std::int64_t key = 0;
    Row row;
    while (keys.size() < limit) {
        if (!stream->Next(key, row)) {
            record.End(*stream, kept);
            break;
        }
        record.Add(key, row);
        keys.push_back(key);
    }
    return keys;
}

// A keyset opened right after a whole scan (as a store's open does once its load is done)
// takes the scan's keys and first row instead of reading them again only while the table is
// as the scan read it; whatever was committed in between, here or on another connection, it
// has the table's keys and first row as they are when it is opened.
TEST_P(ProviderContract, KeysetGetsTheTableAsItIsNow) {
    db_->Exec("CREATE TABLE Other (X integer PRIMARY KEY)");
    struct Case {
        const char* name;
        std::function<void(TableAccess& scanned)> between;  // after the scan, before the keyset
        std::size_t scanLimit;                              // rows the scan reads
        bool reused;  // the scan's keys and row serve, for nothing has changed
        // The same on PostgreSQL, whose table has the log of its changes: only a change of a
        // row counts there.
        bool reusedOnPostgres;
    };
    const auto nothing = [](TableAccess&) {};
    const auto other = [&](const char* sql) { return [&, sql](TableAccess&) { db_->Exec(sql); }; };
    const std::vector<Case> cases = {
        {"nothing in between", nothing, SIZE_MAX, true, true},
        {"this connection adds a row",
         [](TableAccess& scanned) {
             Row stored;
             scanned.Insert(Record("mine", 1), stored);
         },
         SIZE_MAX, false, false},
        {"another connection adds a row",
         other("INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('new', 1)"), SIZE_MAX, false,
         false},
        {"another connection deletes the first row",
         other("DELETE FROM Fingerprints WHERE Serial = (SELECT MIN(Serial) FROM Fingerprints)"),
         SIZE_MAX, false, false},
        {"another connection changes the first row",
         other("UPDATE Fingerprints SET Memo = 'changed' WHERE Serial = "
               "(SELECT MIN(Serial) FROM Fingerprints)"),
         SIZE_MAX, false, false},
        {"another connection changes a row but no key",
         other("UPDATE Fingerprints SET Memo = 'm' WHERE UserID = 'u2'"), SIZE_MAX, false, false},
        {"another connection writes to another table", other("INSERT INTO Other VALUES (1)"),
         SIZE_MAX, false, true},
        {"another connection changes the schema",
         other("CREATE INDEX ByMemo ON Fingerprints (Memo)"), SIZE_MAX, false, true},
        {"the scan stopped early", nothing, 2, false, false},
        {"the scan stopped early, then another connection deleted the last row",
         other("DELETE FROM Fingerprints WHERE Serial = (SELECT MAX(Serial) FROM Fingerprints)"), 2,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db_->Exec("DELETE FROM Other; DROP INDEX IF EXISTS ByMemo; DELETE FROM Fingerprints");
        for (int i = 0; i < 4; ++i) {
            db_->Insert({0, "u" + std::to_string(i), 0, "\x01\x02", "", ""});
        }
        // Opened first, so that only the version can tell what changed (PostgreSQL reads the
        // catalog again for a table opened after a change).
        const std::unique_ptr<TableAccess> keyset = connection_->OpenTable("Fingerprints");
        const std::unique_ptr<TableAccess> scanned = connection_->OpenTable("Fingerprints");
        ScannedTable kept;
        EXPECT_EQ(ReadForward(*scanned, c.scanLimit, kept).size(),
                  std::min<std::size_t>(4, c.scanLimit));
        c.between(*scanned);

        std::vector<std::int64_t> keys;
        Row first;
        const bool reused = ztd::ado::OpeningKeys(*keyset, kept, keys, first);
        // ODBC cannot tell that nothing changed: the keyset reads the table again.
        EXPECT_EQ(reused, !Odbc() && (Behind() == Engine::kSqlite ? c.reused : c.reusedOnPostgres));
        EXPECT_EQ(keys, Serials());
        if (reused) {
            Row fetched;
            ASSERT_TRUE(keyset->FetchRow(keys.front(), fetched));
            EXPECT_EQ(Describe(first), Describe(fetched));
        }
        // Taken once: the next keyset reads the table again.
        std::vector<std::int64_t> again;
        EXPECT_FALSE(ztd::ado::OpeningKeys(*keyset, kept, again, first));
        EXPECT_EQ(again, keys);
    }
}

TEST_P(ProviderContract, KeysOfOneTableAreNotHandedToAnother) {
    InsertAll(*table_, kRecords);
    db_->Exec(
        "CREATE TABLE Other (Id integer PRIMARY KEY, Name text);"
        "INSERT INTO Other (Id, Name) VALUES (1, 'a'), (2, 'b')");
    ScannedTable kept;
    ReadForward(*table_, SIZE_MAX, kept);
    const std::unique_ptr<TableAccess> other = connection_->OpenTable("Other");
    std::vector<std::int64_t> keys;
    Row first;
    EXPECT_FALSE(ztd::ado::OpeningKeys(*other, kept, keys, first));
    EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 2}));
}

// ---- Changes ----

TEST_P(ProviderContract, InsertReturnsTheSerialAndTheStoredRow) {
    for (std::size_t i = 0; i < kRecords.size(); ++i) {
        Row stored;
        const std::int64_t key = table_->Insert(kRecords[i], stored);
        EXPECT_EQ(key, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(Describe(stored), Stored(key, kRecords[i]));
        EXPECT_EQ(db_->Count(), static_cast<std::int64_t>(i + 1))
            << "not committed when Insert returned";
    }
    // Empty values stay empty, not NULL.
    EXPECT_EQ(db_->Count("UserID = 'mia' AND Template1 IS NOT NULL AND length(Template1) = 0"), 1);
    EXPECT_EQ(db_->Count("UserID = 'abe' AND Memo IS NOT NULL"), 1);
}

TEST_P(ProviderContract, InsertRowsAddsEveryRowInOrderAndReturnsTheColumnsAskedFor) {
    InsertAll(*table_, {Record("before", 1)});
    const std::vector<std::vector<ColumnWrite>> rows = Batch(kManyRows, "u");
    std::vector<std::int64_t> keys = {99};
    std::vector<Row> returned = {Row{Int(99)}};
    table_->InsertRows(rows, {6, 2, 1}, keys, returned);
    ASSERT_EQ(keys.size(), rows.size());
    ASSERT_EQ(returned.size(), rows.size());
    EXPECT_EQ(db_->Count(), static_cast<std::int64_t>(rows.size() + 1))
        << "not committed when InsertRows returned";
    ExpectNothingHeld();
    const std::vector<store_test::Entry> stored = db_->Rows();
    ASSERT_EQ(stored.size(), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const auto key = static_cast<std::int64_t>(i + 2);
        EXPECT_EQ(keys[i], key);
        EXPECT_EQ(Describe(returned[i]),
                  Describe(Row{rows[i][4].value, rows[i][0].value, Int(key)}));
        EXPECT_EQ(stored[i + 1], EntryOf(key, rows[i]));
    }

    // Nothing asked for: only the keys. One row; rows that write their columns in another order.
    const std::vector<std::int64_t> next = {static_cast<std::int64_t>(rows.size() + 2)};
    table_->InsertRows({Record("one", 1)}, {}, keys, returned);
    EXPECT_EQ(keys, next);
    EXPECT_TRUE(returned.empty());
    const std::vector<ColumnWrite> reordered = {
        {6, Txt("m")}, {5, Null()}, {3, Int(2)}, {4, Blob("b")}, {2, Txt("second")}};
    table_->InsertRows({Record("first", 1), reordered}, {2, 3, 4, 5, 6}, keys, returned);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{next[0] + 1, next[0] + 2}));
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(Describe(returned[1]),
              Describe(Row{Txt("second"), Int(2), Blob("b"), Null(), Txt("m")}));
    // No rows: nothing to do.
    table_->InsertRows({}, {1}, keys, returned);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(returned.empty());
    EXPECT_EQ(db_->Count(), static_cast<std::int64_t>(rows.size() + 4));
}

// Each case builds on the table that the one before left; the row added after each without a
// key comes past every key given or written so far, never back below one.
TEST_P(ProviderContract, KeysWrittenAreKeptAndLaterRowsComePastThem) {
    struct Case {
        const char* name;
        bool held;
        bool single;  // through Insert, else InsertRows
        std::vector<std::int64_t> written;
    };
    std::vector<std::int64_t> many;
    for (std::size_t i = 0; i < kManyRows; ++i) {
        many.push_back(static_cast<std::int64_t>(2000 - i));  // the largest first
    }
    const std::vector<Case> cases = {
        {"a few rows", false, false, {5, 3}},
        {"keys below those given already", false, false, {1, 2}},
        {"many rows", false, false, many},
        {"a few rows in a held transaction", true, false, {5000, 4000}},
        {"one row through Insert", false, true, {9000}},
        {"one row through Insert in a held transaction", true, true, {9500}},
    };
    std::int64_t largest = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& test = cases[c];
        SCOPED_TRACE(test.name);
        const std::string prefix = "case" + std::to_string(c) + "_";
        std::vector<std::vector<ColumnWrite>> rows;
        for (std::size_t i = 0; i < test.written.size(); ++i) {
            // The key first in some rows and last in others: the same columns either way.
            rows.push_back(Record(prefix + std::to_string(i), 1));
            rows.back().insert(i % 2 == 0 ? rows.back().begin() : rows.back().end(),
                               {1, Int(test.written[i])});
            largest = std::max(largest, test.written[i]);
        }
        if (test.held) {
            connection_->BeginTransaction();
        }
        std::vector<std::int64_t> keys;
        if (test.single) {
            Row stored;
            keys.push_back(table_->Insert(rows.front(), stored));
        } else {
            std::vector<Row> returned;
            table_->InsertRows(rows, {}, keys, returned);
        }
        EXPECT_EQ(keys, test.written);
        Row stored;
        const std::int64_t later = table_->Insert(Record(prefix + "later", 1), stored);
        EXPECT_EQ(later, largest + 1);
        largest = later;
        if (test.held) {
            connection_->CommitTransaction();
        }
        EXPECT_EQ(db_->Count("Serial = " + std::to_string(later)), 1);
    }
}

TEST_P(ProviderContract, InsertBindsValuesAndLeavesUnlistedColumnsToDefaults) {
    const std::string tricky = "O'Brien\"); DROP TABLE Fingerprints; --";
    Row stored;
    const std::int64_t key = table_->Insert({{3, Int(4)}, {2, Txt(tricky)}}, stored);
    EXPECT_EQ(Describe(stored),
              Describe(Row{Int(key), Txt(tricky), Int(4), Null(), Null(), Null()}));
    ASSERT_EQ(db_->Rows().size(), 1u);
    EXPECT_EQ(db_->Rows()[0].userID, tricky);
    // The serial keeps counting after the newest row is deleted.
    ASSERT_TRUE(table_->Delete(key));
    EXPECT_EQ(table_->Insert(Record("b", 1), stored), key + 1);
    // Nothing listed: every column takes its default, and UserID has none.
    ExpectError(ErrorOf([&] { table_->Insert({}, stored); }), kIntegrityViolation,
                TextsOf(GetParam()).notNull);
}

TEST_P(ProviderContract, UpdateAndDeleteTellWhetherTheRowWasThere) {
    InsertAll(*table_, kRecords);
    EXPECT_TRUE(table_->Update(1, {{6, Null()}, {4, Blob("\x07")}}));
    EXPECT_EQ(
        db_->Count("Serial = 1 AND Memo IS NULL AND Template1 = " + db_->BytesLiteral("\x07")), 1);
    EXPECT_TRUE(table_->Update(2, {}));
    EXPECT_FALSE(table_->Update(99, {{6, Txt("x")}}));
    EXPECT_FALSE(table_->Update(99, {}));

    EXPECT_TRUE(table_->Delete(2));
    EXPECT_EQ(Serials(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_FALSE(table_->Delete(2));
    EXPECT_FALSE(table_->Update(2, Record("mia", 2)));
    EXPECT_FALSE(table_->Delete(std::int64_t{1} << 40));
}

TEST_P(ProviderContract, OrdinalsOutsideTheTableAreRefused) {
    const std::vector<std::function<void()>> actions = {
        [&] { table_->ColumnName(0); },
        [&] { table_->ColumnName(7); },
        [&] { table_->FindRows(0, 1); },
        [&] {
            Row stored;
            table_->Insert({{2, Txt("a")}, {3, Int(1)}, {7, Null()}}, stored);
        },
        [&] {
            Row stored;
            table_->Insert({{2, Txt("a")}, {3, Int(1)}, {2, Txt("b")}}, stored);
        },
        [&] {
            table_->Update(1, {{0, Null()}});
        },
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE("action " + std::to_string(i));
        ExpectError(ErrorOf(actions[i]), kInvalidArgument, "ordinal");
    }
    EXPECT_EQ(db_->Count(), 0);
}

// ---- Failures ----

TEST_P(ProviderContract, InsertRowsRefusesRowsThatWriteOtherColumns) {
    struct Case {
        const char* name;
        std::vector<std::vector<ColumnWrite>> rows;
        std::vector<int> returning;
    };
    std::vector<ColumnWrite> withKey = Record("c", 1);
    withKey.push_back({1, Int(50)});
    const std::vector<Case> cases = {
        {"a row that writes fewer", {Record("a", 1), {{2, Txt("b")}, {3, Int(1)}}}, {}},
        {"a row that writes more", {Record("a", 1), Record("b", 1), withKey}, {}},
        {"a row that writes another",
         {{{2, Txt("a")}, {3, Int(1)}}, {{2, Txt("b")}, {6, Txt("m")}}},
         {}},
        {"a column written twice",
         {{{2, Txt("a")}, {3, Int(1)}}, {{2, Txt("b")}, {2, Txt("c")}}},
         {}},
        {"a column that is not there", {{{2, Txt("a")}, {7, Int(1)}}}, {}},
        {"a column returned that is not there", {Record("a", 1)}, {2, 7}},
        {"ordinal 0 returned", {Record("a", 1)}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> keys = {99};
        std::vector<Row> returned = {Row{}};
        ExpectError(ErrorOf([&] { table_->InsertRows(c.rows, c.returning, keys, returned); }),
                    kInvalidArgument, "");
        EXPECT_TRUE(keys.empty());
        EXPECT_TRUE(returned.empty());
    }
    EXPECT_EQ(db_->Count(), 0);
}

// A row that fails, wherever it stands among many, leaves none of them: in autocommit, and
// inside a held transaction, which goes on with the changes before and after.
TEST_P(ProviderContract, InsertRowsThatFailLeaveNoneOfTheirRows) {
    enum class Failure { kRepeatsAStoredRow, kRepeatsTheFirst, kTriggerRefuses };
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t failing;  // the row that fails
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"the first of many repeats a row", kManyRows, 0, Failure::kRepeatsAStoredRow},
        {"a late one of many repeats a row", kManyRows, kManyRows - 50,
         Failure::kRepeatsAStoredRow},
        {"the last of many repeats the first", kManyRows, kManyRows - 1, Failure::kRepeatsTheFirst},
        {"the second of two repeats a row", 2, 1, Failure::kRepeatsAStoredRow},
        {"a trigger refuses a late one of many", kManyRows, kManyRows - 50,
         Failure::kTriggerRefuses},
        {"a trigger refuses the second of three", 3, 1, Failure::kTriggerRefuses},
    };
    db_->Exec("INSERT INTO Fingerprints (UserID, FingerIndex, Memo) VALUES ('kept', 1, 'kept')");
    for (const Case& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (held ? ", in a held transaction" : ", in autocommit"));
            std::vector<std::vector<ColumnWrite>> rows = Batch(c.rows, "u");
            const std::string user = "u" + std::to_string(c.failing);
            std::string message = TextsOf(GetParam()).unique;
            switch (c.failure) {
                case Failure::kRepeatsAStoredRow:
                    rows[c.failing] = Record("kept", 1);
                    break;
                case Failure::kRepeatsTheFirst:
                    rows[c.failing] = rows[0];
                    break;
                case Failure::kTriggerRefuses:
                    message = "no row " + user;
                    db_->RefuseChanges("INSERT", "NEW.UserID = '" + user + "'", message);
                    break;
            }
            if (held) {
                connection_->BeginTransaction();
                Row stored;
                table_->Insert(Record("before", 1), stored);
            }
            std::vector<std::int64_t> keys = {99};
            std::vector<Row> returned = {Row{}};
            ExpectError(ErrorOf([&] { table_->InsertRows(rows, {1}, keys, returned); }),
                        kIntegrityViolation, message);
            EXPECT_TRUE(keys.empty());
            EXPECT_TRUE(returned.empty());
            if (held) {
                Row stored;
                table_->Insert(Record("after", 1), stored);
                connection_->CommitTransaction();
                EXPECT_EQ(db_->Count("UserID IN ('before', 'after')"), 2);
                db_->Exec("DELETE FROM Fingerprints WHERE UserID IN ('before', 'after')");
            }
            ExpectNothingHeld();
            EXPECT_EQ(db_->Count(), 1) << "rows of the failed InsertRows were kept";
            if (c.failure == Failure::kTriggerRefuses) {
                db_->AllowChanges();
            }
        }
    }
}

TEST_P(ProviderContract, UniqueViolationIsAnIntegrityViolation) {
    InsertAll(*table_, {Record("a", 1), Record("a", 2)});
    Row stored;
    ExpectError(ErrorOf([&] { table_->Insert(Record("a", 1), stored); }), kIntegrityViolation,
                TextsOf(GetParam()).unique);
    ExpectError(ErrorOf([&] {
                    table_->Update(2, {{3, Int(1)}});
                }),
                kIntegrityViolation, TextsOf(GetParam()).unique);
    EXPECT_EQ(db_->Count("FingerIndex = 1"), 1);
    EXPECT_EQ(db_->Count("FingerIndex = 2"), 1);
}

// The trigger comes from the engine's own DDL (TestDatabase::RefuseChanges); the change is
// tried on a connection opened before the trigger and on one opened after it.
TEST_P(ProviderContract, TriggersThatRaiseRefuseTheChangeWithTheirMessage) {
    struct Case {
        const char* event;
        const char* message;
        std::function<void(TableAccess&)> change;
    };
    const Case cases[] = {
        {"INSERT", "no inserts today",
         [](TableAccess& t) {
             Row stored;
             t.Insert(Record("b", 2), stored);
         }},
        {"UPDATE", "no updates today",
         [](TableAccess& t) {
             t.Update(1, {{6, Txt("x")}});
         }},
        {"DELETE", "no deletes today", [](TableAccess& t) { t.Delete(1); }},
    };
    db_->Exec("INSERT INTO Fingerprints (UserID, FingerIndex, Memo) VALUES ('a', 1, 'kept')");
    const std::vector<store_test::Entry> kept = {{1, "a", 1, "", "", "kept"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        db_->RefuseChanges(c.event, "", c.message);
        {
            const std::unique_ptr<ProviderConnection> later = Open();
            const std::unique_ptr<TableAccess> laterTable = later->OpenTable("Fingerprints");
            for (TableAccess* table : {table_.get(), laterTable.get()}) {
                SCOPED_TRACE(table == table_.get() ? "opened before" : "opened after");
                ExpectError(ErrorOf([&] { c.change(*table); }), kIntegrityViolation, c.message);
                EXPECT_EQ(db_->Rows(), kept);
                // The connection is back in autocommit and goes on.
                ExpectNothingHeld();
                Row row;
                EXPECT_TRUE(table->FetchRow(1, row));
            }
        }
        db_->AllowChanges();
    }
}

TEST_P(ProviderContract, TableDroppedByAnotherConnectionFailsEveryAccess) {
    InsertAll(*table_, kRecords);
    // Each statement is prepared before the table goes, so the engine must notice.
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(access(*table_));
    }
    db_->Exec("DROP TABLE Fingerprints");
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        ExpectError(ErrorOf([&, &access = access] { access(*table_); }), kNoSuchTable,
                    TextsOf(GetParam()).tableGone);
    }
    ExpectError(ErrorOf([&] { connection_->OpenTable("Fingerprints"); }), kNoSuchTable,
                TextsOf(GetParam()).tableGone);
}

TEST_P(ProviderContract, ColumnDroppedByAnotherConnectionFailsInsteadOfReadingItsName) {
    InsertAll(*table_, kRecords);
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        access(*table_);
    }
    db_->Exec("ALTER TABLE Fingerprints DROP COLUMN Memo");
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        if (std::string(name) == "ScanKeys" || std::string(name) == "FindRows" ||
            std::string(name) == "Delete") {
            continue;  // these never name the column
        }
        SCOPED_TRACE(name);
        ExpectError(ErrorOf([&, &access = access] { access(*table_); }), kErrorsInCommand,
                    Name("Memo"));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ProviderContract, store_test::AllEngines(),
                         store_test::EngineName);

}  // namespace
