// What only the ODBC provider does: the dialect that it picks by the engine's name, how the
// failures that real drivers report map to the layer's HRESULTs, and binary values of every
// byte through the drivers. The provider contract (test_provider_contract.cpp) runs through
// ODBC too.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#if defined(ZTD_HAVE_ODBC)
#include "platform/ado/odbc/odbc_dialect.h"
#endif
#include "platform/ado/provider.h"
#include "support/fingerprint_file.h"
#include "support/provider_values.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using namespace provider_test;
using namespace ztd::ado;
using store_test::Engine;

// ---- The dialect, from what the driver reports ----
#if defined(ZTD_HAVE_ODBC)

TEST(OdbcDialect, TheEngineIsToldByItsName) {
    using NewKey = OdbcDialect::NewKey;
    using Savepoints = OdbcDialect::Savepoints;
    struct Case {
        const char* dbms;
        const char* version;
        const char* driver;
        OdbcDialect::Engine engine;
        NewKey newKey;
        Savepoints savepoints;
        bool severalRowsPerInsert;
        const char* schema;
    };
    const Case cases[] = {
        // The SQLite ODBC driver drops the rows that an INSERT returns.
        {"SQLite", "3.40.1", "libsqlite3odbc-0.9998.so", OdbcDialect::Engine::kSqlite,
         NewKey::kLastInsertRowid, Savepoints::kStandard, false, "sqlite"},
        {"SQLite", "3.40.1", "another driver", OdbcDialect::Engine::kSqlite, NewKey::kReturning,
         Savepoints::kStandard, true, "sqlite"},
        {"SQLite", "3.34.1", "another driver", OdbcDialect::Engine::kSqlite,
         NewKey::kLastInsertRowid, Savepoints::kStandard, false, "sqlite"},
        {"PostgreSQL", "15.10", "psqlodbcw.so", OdbcDialect::Engine::kPostgres, NewKey::kReturning,
         Savepoints::kStandard, true, "postgresql"},
        {"Microsoft SQL Server", "16.00.1000", "libmsodbcsql-18.so",
         OdbcDialect::Engine::kSqlServer, NewKey::kOutputInserted, Savepoints::kSaveTransaction,
         true, ""},
        {"ACCESS", "04.00.0000", "ACEODBC.DLL", OdbcDialect::Engine::kAccess, NewKey::kIdentity,
         Savepoints::kNone, false, ""},
        {"Oracle", "19.0", "libsqora.so", OdbcDialect::Engine::kOther, NewKey::kIdentity,
         Savepoints::kNone, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dbms) + " " + c.version + " " + c.driver);
        const OdbcDialect dialect = DialectFor(c.dbms, c.version, "\"", c.driver);
        EXPECT_EQ(dialect.engine, c.engine);
        EXPECT_EQ(dialect.newKey, c.newKey);
        EXPECT_EQ(dialect.savepoints, c.savepoints);
        EXPECT_EQ(dialect.rowsPerInsert > 1, c.severalRowsPerInsert);
        EXPECT_STREQ(dialect.SchemaName(), c.schema);
        EXPECT_EQ(dialect.SavepointSql("s").empty(), c.savepoints == Savepoints::kNone);
        EXPECT_EQ(dialect.NewKeySql().empty(),
                  c.newKey == NewKey::kReturning || c.newKey == NewKey::kOutputInserted);
    }
}

TEST(OdbcDialect, NamesAreQuotedAsTheEngineQuotesThem) {
    struct Case {
        const char* dbms;
        const char* quote;   // as the driver reports it
        const char* quoted;  // of  a"b]`c
    };
    const Case cases[] = {
        {"PostgreSQL", "\"", "\"a\"\"b]`c\""},
        // A double-quoted name that no column has would read as a string.
        {"SQLite", "\"", "`a\"b]``c`"},
        {"ACCESS", "[", "[a\"b]]`c]"},
        {"Oracle", " ", "a\"b]`c"},  // a blank: the driver cannot quote
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbms);
        EXPECT_EQ(DialectFor(c.dbms, "1.0", c.quote, "").Quote("a\"b]`c"), c.quoted);
    }
}

TEST(OdbcDialect, SqliteCommandsAreSplitWhereTheEngineEndsAStatement) {
    struct Case {
        const char* text;
        std::vector<std::string> statements;
    };
    const Case cases[] = {
        {"SELECT 1", {"SELECT 1"}},
        {"SELECT 1; SELECT 2;", {"SELECT 1;", " SELECT 2;"}},
        {"SELECT 'a;b'; SELECT \"c;d\"", {"SELECT 'a;b';", " SELECT \"c;d\""}},
        {"-- a comment; with a semicolon\nSELECT 1;\n/* and; another */", {" \nSELECT 1;"}},
        {"SELECT '--not a comment'", {"SELECT '--not a comment'"}},
        {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2; END; SELECT 3",
         {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; SELECT 2; END;", " SELECT 3"}},
        {" ; ;\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SqliteStatements(c.text), c.statements);
    }
}

#endif  // ZTD_HAVE_ODBC

// ---- Real drivers ----

class OdbcProvider : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ZTD_SKIP_UNLESS_ENGINE_RUNS(GetParam());
        db_ = store_test::NewTestDatabase(GetParam(), dir_, "odbc.db", store_test::kCheckedSchema);
        connection_ = Open();
        table_ = connection_->OpenTable("Fingerprints");
    }
    void TearDown() override {
        table_.reset();
        connection_.reset();
        db_.reset();
    }

    // On PostgreSQL the connections name the test's schema as their application, so that the
    // test can end them alone.
    std::string Settings(const std::string& settings) {
        if (!Postgres()) {
            return settings;
        }
        const std::string application = Server().ApplicationNameSetting(Server().schema());
        return settings.empty() ? application : settings + ";" + application;
    }
    std::unique_ptr<ProviderConnection> Open(const std::string& settings = std::string(),
                                             const char* password = nullptr) {
        return OpenProviderConnection(
            ConnectionString::Parse(db_->ConnectionString(Settings(settings))), nullptr,
            password != nullptr ? password : db_->Password());
    }
    bool Postgres() const { return store_test::EngineBehind(GetParam()) == Engine::kPostgres; }
    store_test::PostgresDatabase& Server() {
#if defined(ZTD_HAVE_POSTGRES)
        return dynamic_cast<store_test::PostgresDatabase&>(*db_);
#else
        throw std::logic_error("this build has no PostgreSQL");  // its cases skip before
#endif
    }

    TempDir dir_;
    std::unique_ptr<store_test::TestDatabase> db_;
    std::unique_ptr<ProviderConnection> connection_;
    std::unique_ptr<TableAccess> table_;
};

INSTANTIATE_TEST_SUITE_P(Engines, OdbcProvider,
                         testing::Values(Engine::kOdbcSqlite, Engine::kOdbcPostgres),
                         store_test::EngineName);

TEST_P(OdbcProvider, TheConnectionNamesTheEngineBehindTheDriver) {
    EXPECT_STREQ(connection_->Source(), "ZTDatabase ODBC provider");
    EXPECT_STREQ(connection_->SchemaName(), Postgres() ? "postgresql" : "sqlite");
}

// Each failure as the driver reports it, with the HRESULT it maps to and a part of the
// engine's own text.
TEST_P(OdbcProvider, FailuresOfTheEngineMapToTheLayersResults) {
    struct Case {
        const char* name;
        std::function<void()> action;
        HRESULT hr;
        const char* sqlitePart;
        const char* postgresPart;
    };
    Row stored;
    table_->Insert(Record("ann", 1), stored);
    const std::vector<Case> cases = {
        {"unique violation", [&] { table_->Insert(Record("ann", 1), stored); }, kIntegrityViolation,
         "UNIQUE constraint failed", "duplicate key value"},
        {"not null",
         [&] {
             table_->Insert({{3, Int(1)}}, stored);
         },
         kIntegrityViolation, "NOT NULL constraint failed", "null value in column"},
        {"check constraint",
         [&] { table_->Insert(Record("bob", 1, Blob(std::string(1025, 'x'))), stored); },
         kIntegrityViolation, "CHECK constraint failed", "check constraint"},
        {"missing table", [&] { connection_->OpenTable("Nowhere"); }, kNoSuchTable,
         "no such table: Nowhere", "relation \"nowhere\" does not exist"},
        {"missing table in a command",
         [&] { connection_->Execute("DELETE FROM Nowhere", false, nullptr); }, kNoSuchTable,
         "no such table", "does not exist"},
        {"syntax", [&] { connection_->Execute("SELEC 1", false, nullptr); }, kErrorsInCommand,
         "syntax error", "syntax error"},
        {"trigger that raises",
         [&] {
             db_->RefuseChanges("INSERT", "", "no more rows today");
             try {
                 table_->Insert(Record("cid", 1), stored);
             } catch (...) {
                 db_->AllowChanges();
                 throw;
             }
         },
         kIntegrityViolation, "no more rows today", "no more rows today"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectError(ErrorOf(c.action), c.hr, Postgres() ? c.postgresPart : c.sqlitePart);
    }
    // None of them left anything behind, nor the connection unusable.
    EXPECT_EQ(db_->Count(), 1);
    EXPECT_EQ(ScannedKeys(*table_).size(), 1u);
}

TEST_P(OdbcProvider, ReadOnlyConnectionsAreRefusedEveryChange) {
    InsertAll(*table_, kRecords);
    const std::unique_ptr<ProviderConnection> reader = Open("Mode=Read");
    const std::unique_ptr<TableAccess> table = reader->OpenTable("Fingerprints");
    EXPECT_EQ(ScannedKeys(*table).size(), 3u);
    Row stored;
    ExpectError(ErrorOf([&] { table->Insert(Record("new", 1), stored); }), kPermissionDenied, "");
    ExpectError(ErrorOf([&] { table->Update(1, {{6, Txt("x")}}); }), kPermissionDenied, "");
    ExpectError(ErrorOf([&] { table->Delete(1); }), kPermissionDenied, "");
    ExpectError(ErrorOf([&] { reader->Execute("DELETE FROM Fingerprints", false, nullptr); }),
                kPermissionDenied, "");
    EXPECT_EQ(db_->Count(), 3);
}

// Templates are bound and read as binary: every byte value, NUL included, comes back as it
// went, through the provider and as the engine's own client reads it.
TEST_P(OdbcProvider, TemplatesOfEveryByteValueRoundTrip) {
    std::string every;
    for (int i = 0; i < 256; ++i) {
        every += static_cast<char>(i);
    }
    const std::string full = every + every + every + every;  // 1024 bytes, the limit
    const std::vector<std::string> templates = {every, full, std::string(1, '\0'),
                                                std::string("\0\0\x01\0", 4), ""};
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(i);
        Row stored;
        keys.push_back(table_->Insert(Record("u" + std::to_string(i), 1, Blob(templates[i]),
                                             Blob(templates[i]), Txt("na\xC3\xAFve")),
                                      stored));
        EXPECT_EQ(Describe(stored.at(3)), Describe(Blob(templates[i])));
    }
    const std::vector<store_test::Entry> rows = db_->Rows();
    ASSERT_EQ(rows.size(), templates.size());
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].template1, templates[i]);
        EXPECT_EQ(rows[i].template2, templates[i]);
        EXPECT_EQ(rows[i].memo, "na\xC3\xAFve");
        Row fetched;
        ASSERT_TRUE(table_->FetchRow(keys[i], fetched));
        EXPECT_EQ(Describe(fetched.at(3)), Describe(Blob(templates[i])));
        EXPECT_EQ(Describe(fetched.at(5)), Describe(Txt("na\xC3\xAFve")));
    }
    // Written by the engine's own client, read through the driver.
    db_->Exec("UPDATE Fingerprints SET Template1 = " + db_->BytesLiteral(full) +
              " WHERE UserID = 'u0'");
    Row fetched;
    ASSERT_TRUE(table_->FetchRow(keys[0], fetched));
    EXPECT_EQ(Describe(fetched.at(3)), Describe(Blob(full)));
}

// ---- PostgreSQL's server through ODBC: a login, and a connection that can be lost ----

class OdbcServer : public OdbcProvider {};

INSTANTIATE_TEST_SUITE_P(Engines, OdbcServer, testing::Values(Engine::kOdbcPostgres),
                         store_test::EngineName);

TEST_P(OdbcServer, AWrongPasswordIsALoginFailureWhoseTextHoldsNoPassword) {
    const std::string wrong = "not-the-password-Zq7";
    ProviderError error = ErrorOf([&] { Open("", wrong.c_str()); });
    ExpectError(error, kLoginFailed, "password authentication failed");
    EXPECT_EQ(error.description().find(wrong), std::string::npos) << error.description();
    // Given in the string itself as PWD, it is hidden all the same.
    error = ErrorOf([&] {
        OpenProviderConnection(
            ConnectionString::Parse(db_->ConnectionString(Settings("PWD=" + wrong))), nullptr,
            nullptr);
    });
    ExpectError(error, kLoginFailed, "password authentication failed");
    EXPECT_EQ(error.description().find(wrong), std::string::npos) << error.description();
}

TEST_P(OdbcServer, ALostConnectionIsAFailureUntilItIsRenewed) {
    InsertAll(*table_, kRecords);
    EXPECT_FALSE(connection_->Renew());
    const std::unique_ptr<ProviderConnection> held = Open();
    const std::unique_ptr<TableAccess> heldTable = held->OpenTable("Fingerprints");
    held->BeginTransaction();
    Row stored;
    heldTable->Insert(Record("in the transaction", 1), stored);

    // Every session of this schema's tests ends, as a server restart would end them.
    // Both sessions of the test end, as a server restart would end them.
    EXPECT_EQ(Server().Text("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                            "WHERE application_name = '" +
                            Server().schema() + "'"),
              "2");
    ExpectError(ErrorOf([&] { table_->ScanKeys(); }), kConnectionLost,
                "terminating connection due to administrator command");
    ExpectError(ErrorOf([&] { table_->Insert(Record("after", 1), stored); }), kConnectionLost, "");
    // The held transaction went with its connection: nothing of it is committed.
    ExpectError(ErrorOf([&] { heldTable->Insert(Record("later", 1), stored); }), kConnectionLost,
                "");
    ExpectError(ErrorOf([&] { heldTable->Insert(Record("later", 1), stored); }), kTransactionEnded,
                "");
    ExpectError(ErrorOf([&] { held->CommitTransaction(); }), kTransactionEnded, "");
    EXPECT_EQ(db_->Count(), 3);

    ASSERT_TRUE(connection_->Renew());
    EXPECT_FALSE(connection_->Renew());
    EXPECT_EQ(ScannedKeys(*table_).size(), 3u);
    table_->Insert(Record("after", 1), stored);
    EXPECT_EQ(db_->Count(), 4);
}

}  // namespace
