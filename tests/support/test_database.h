// The database a test runs on, whatever its engine: a table Fingerprints made with that
// engine's schema, the connection string that ZTD_Open takes for it, and a raw connection of
// the test's own (the engine's client library, not ZTDatabase) that reads rows back and
// makes the database misbehave. FingerprintFile (support/fingerprint_file.h) is the SQLite
// one; PostgresDatabase below is a schema of its own on a PostgreSQL server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/postgres_required.h"

typedef struct pg_conn PGconn;
class TempDir;

namespace store_test {

// One record or row; templates are byte strings. A NULL column reads as empty.
struct Entry {
    std::int64_t serial = 0;
    std::string userID;
    std::int64_t fingerIndex = 0;
    std::string template1;
    std::string template2;
    std::string memo;
};
bool operator==(const Entry& a, const Entry& b);
inline bool operator!=(const Entry& a, const Entry& b) {
    return !(a == b);
}
std::ostream& operator<<(std::ostream& out, const Entry& entry);

// The engines, each reached through its own provider, and the same databases reached through
// the ODBC provider and the engine's ODBC driver (SQLite3, PostgreSQL Unicode).
enum class Engine { kSqlite, kPostgres, kOdbcSqlite, kOdbcPostgres };

// The engine behind `engine`, whichever provider reaches it: kSqlite or kPostgres.
inline Engine EngineBehind(Engine engine) {
    return engine == Engine::kOdbcSqlite     ? Engine::kSqlite
           : engine == Engine::kOdbcPostgres ? Engine::kPostgres
                                             : engine;
}
inline bool ThroughOdbc(Engine engine) {
    return engine == Engine::kOdbcSqlite || engine == Engine::kOdbcPostgres;
}

// "SQLite", "PostgreSQL", "OdbcSQLite" or "OdbcPostgreSQL": the suffix of a parameterised
// test's name.
std::string EngineName(const testing::TestParamInfo<Engine>& info);
// Both engines through their own providers, for INSTANTIATE_TEST_SUITE_P.
inline auto EveryEngine() {
    return testing::Values(Engine::kSqlite, Engine::kPostgres);
}
// Both engines through their own providers and through ODBC.
inline auto AllEngines() {
    return testing::Values(Engine::kSqlite, Engine::kPostgres, Engine::kOdbcSqlite,
                           Engine::kOdbcPostgres);
}
// Why a test on `engine` cannot run here, or empty when it can: the PostgreSQL tests need
// the server that scripts/test.sh starts and names in ZTD_TEST_PG_*, the ODBC tests a build
// with the ODBC provider and the engine's driver registered with the driver manager.
std::string SkipReason(Engine engine);
// Whether a test on `engine` that cannot run must fail instead of skipping: under
// scripts/test.sh, which sets ZTD_TEST_REQUIRE_POSTGRES=1 and ZTD_TEST_REQUIRE_ODBC=1.
bool SkipRefused(Engine engine);
// The ODBC driver that the tests reach `engine` through ("SQLite3", "PostgreSQL Unicode").
const char* OdbcDriverOf(Engine engine);
// Skips the running test, whose PostgreSQL case cannot run for `why` (a SkipReason), or fails
// it when ZtdTestPostgresRequired() (scripts/test.sh). In a test body or SetUp, as GTEST_SKIP.
#define ZTD_SKIP_POSTGRES_TEST(why)                                    \
    do {                                                               \
        if (ZtdTestPostgresRequired()) {                               \
            FAIL() << (why) << "; " << ZTD_TEST_REQUIRE_POSTGRES_HINT; \
        }                                                              \
        GTEST_SKIP() << (why);                                         \
    } while (0)
// Skips the running test unless it can run on `engine`, or fails it where SkipRefused.
#define ZTD_SKIP_UNLESS_ENGINE_RUNS(engine)                                                    \
    do {                                                                                       \
        const std::string ztdSkipReason = store_test::SkipReason(engine);                      \
        if (!ztdSkipReason.empty()) {                                                          \
            if (store_test::SkipRefused(engine)) {                                             \
                FAIL() << ztdSkipReason << "; " << ZTD_TEST_REQUIRE_POSTGRES_HINT << "; "      \
                       << "ZTD_TEST_REQUIRE_ODBC=1 requires the ODBC tests (unixODBC and the " \
                          "drivers of scripts/deps.sh)";                                       \
            }                                                                                  \
            GTEST_SKIP() << ztdSkipReason;                                                     \
        }                                                                                      \
    } while (0)

class TestDatabase {
public:
    virtual ~TestDatabase() = default;

    virtual Engine engine() const = 0;

    // The connection string for ZTD_Open, followed by `settings` when given. On PostgreSQL
    // it also points the connections that the process opens next at this database (see
    // PostgresDatabase), so ask for it just before each open.
    virtual std::string ConnectionString(const std::string& settings = std::string()) const = 0;
    // The password argument of ZTD_Open: null for SQLite.
    virtual const char* Password() const = 0;
    // The settings that a store needs to open the database after MakeReadOnly.
    virtual std::string ReadOnlySettings() const = 0;

    // Runs `sql` (one or more statements) on the raw connection; fails the test when the
    // engine refuses it.
    virtual void Exec(const std::string& sql) = 0;
    // Inserts a row with the entry's values, with its serial when not 0 (the engine's next
    // serial then comes after it, as SQLite's AUTOINCREMENT does); returns the serial.
    virtual std::int64_t Insert(const Entry& entry) = 0;
    // True while the database holds the table.
    virtual bool HasTable() = 0;
    // Rows matching `where`.
    virtual std::int64_t Count(const std::string& where = "1=1") = 0;
    // Every row in serial order.
    virtual std::vector<Entry> Rows() = 0;

    // An SQL literal of `bytes` for the template columns.
    virtual std::string BytesLiteral(const std::string& bytes) const = 0;
    // Makes the table's next generated serial `serial`.
    virtual void SetNextSerial(std::int64_t serial) = 0;
    // Creates the table again with the engine's schema, after DropTable.
    virtual void CreateTable() = 0;
    void DropTable() { Exec("DROP TABLE Fingerprints"); }

    // Adds the trigger "refuse" that raises an error with `message` BEFORE `event` (INSERT,
    // UPDATE or DELETE) of each row, or of each row for which `condition` (SQL on OLD or
    // NEW) holds when one is given.
    virtual void RefuseChanges(const std::string& event, const std::string& condition = "",
                               const std::string& message = "refused by the test") = 0;
    // Removes that trigger.
    virtual void AllowChanges() = 0;
    // Makes later opens see a database that may only be read: a file written by a newer
    // SQLite, or a PostgreSQL session whose transactions are read-only.
    virtual void MakeReadOnly() = 0;

    // The connection string of a database next to this one that does not exist (a missing
    // file, a database name the server does not have), and whether it exists now.
    virtual std::string MissingDatabaseConnectionString() const = 0;
    virtual bool MissingDatabaseExists() = 0;
};

// A new database on `engine` holding the table: an SQLite file `name` in `dir` made with
// `sqliteSchema` (kSchema when null; support/fingerprint_file.h has the schemas), or a fresh
// schema on the shared PostgreSQL server made with kPostgresSchema.
std::unique_ptr<TestDatabase> NewTestDatabase(Engine engine, const TempDir& dir,
                                              const std::string& name = "store.db",
                                              const char* sqliteSchema = nullptr);

// ---- PostgreSQL ----

// The table as the library expects it on PostgreSQL.
extern const char kPostgresSchema[];

struct PgServer {
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    std::string password;
};

// The server that scripts/test.sh started (ZTD_TEST_PG_*), or nothing.
std::optional<PgServer> SharedPgServer();

// "Provider=PostgreSQL;Host=...;Port=...;Database=...;User ID=..." without a password.
std::string PgSettings(const PgServer& server);

// A TCP port on 127.0.0.1 that nothing listens on: the system gives a free one, which is
// closed again at once.
std::string ClosedPort();

// A schema of its own on a server, dropped with everything in it at the end. The library's
// connection strings have no key for a search path, and the test role may create neither
// roles nor databases, so the schema reaches the library's connections through libpq's
// PGOPTIONS ("-c search_path=<schema>"), which ConnectionString() sets for the process and
// the destructor takes back. Store connections therefore see the schema of the database
// whose ConnectionString() was asked for last; the raw connection names its own.
class PostgresDatabase : public TestDatabase {
public:
    // With `withTable`, the schema holds the table made with kPostgresSchema.
    explicit PostgresDatabase(const PgServer& server, bool withTable = true);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    const std::string& schema() const { return schema_; }
    const PgServer& server() const { return server_; }
    // The PGOPTIONS value that points a libpq connection at the schema.
    std::string Options() const;
    // The setting of ConnectionString that names the connections' application `name`, which
    // pg_stat_activity shows.
    virtual std::string ApplicationNameSetting(const std::string& name) const {
        return "Application Name=" + name;
    }

    Engine engine() const override { return Engine::kPostgres; }
    std::string ConnectionString(const std::string& settings = std::string()) const override;
    const char* Password() const override { return server_.password.c_str(); }
    std::string ReadOnlySettings() const override { return std::string(); }

    void Exec(const std::string& sql) override;
    std::int64_t Insert(const Entry& entry) override;
    bool HasTable() override;
    std::int64_t Count(const std::string& where = "1=1") override;
    std::vector<Entry> Rows() override;

    std::string BytesLiteral(const std::string& bytes) const override;
    void SetNextSerial(std::int64_t serial) override;
    void CreateTable() override { Exec(kPostgresSchema); }
    void RefuseChanges(const std::string& event, const std::string& condition = "",
                       const std::string& message = "refused by the test") override;
    void AllowChanges() override;
    void MakeReadOnly() override { readOnly_ = true; }

    std::string MissingDatabaseConnectionString() const override;
    bool MissingDatabaseExists() override;

    // The first column of the first row that `sql` returns, as text ("<null>" for none).
    std::string Text(const std::string& sql);
    // The SQLSTATE with which the server refuses `sql`, or empty when it runs it.
    std::string RefusalOf(const std::string& sql);
    // Opens the raw connection again, after the server restarted.
    void Reconnect();

private:
    void Connect();

    PgServer server_;
    std::string schema_;
    PGconn* raw_ = nullptr;
    bool readOnly_ = false;
};

// ---- Through ODBC ----

// OdbcSqliteFile (support/fingerprint_file.h) is the SQLite file reached through ODBC.

// The schema of PostgresDatabase, reached through the PostgreSQL Unicode ODBC driver, which
// runs "SET search_path" on each connection (ConnSettings); the raw connection is libpq's.
class OdbcPostgresDatabase : public PostgresDatabase {
public:
    using PostgresDatabase::PostgresDatabase;
    Engine engine() const override { return Engine::kOdbcPostgres; }
    std::string ConnectionString(const std::string& settings = std::string()) const override;
    std::string ApplicationNameSetting(const std::string& name) const override {
        return "pqopt=\"application_name=" + name + "\"";
    }
    std::string MissingDatabaseConnectionString() const override;
};

// The ODBC connection string of `server`'s `database` through the PostgreSQL Unicode driver,
// without a password.
std::string OdbcPgSettings(const PgServer& server, const std::string& database);

// A PostgreSQL server of one test's own, started with scripts/pg_server.sh in a folder under
// /tmp, for tests that restart it; stopped and removed at the end.
class PrivatePgServer {
public:
    PrivatePgServer();
    ~PrivatePgServer();
    PrivatePgServer(const PrivatePgServer&) = delete;
    PrivatePgServer& operator=(const PrivatePgServer&) = delete;

    // Nothing when the server could not be started.
    const std::optional<PgServer>& server() const { return server_; }
    bool Restart();
    // Stops the server now rather than at the end.
    bool Stop();

private:
    std::string dir_;
    std::optional<PgServer> server_;
};

}  // namespace store_test
