// The PostgreSQL provider on a real server: scripts/pg_server.sh starts one and scripts/test.sh
// passes its settings in ZTD_TEST_PG_*; without them the tests that need it are skipped.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/keyset.h"
#include "platform/ado/postgres/postgres_errors.h"
#include "platform/ado/postgres/postgres_provider.h"
#include "platform/ado/postgres/postgres_test_hooks.h"
#include "platform/ado/provider.h"
#include "support/provider_values.h"
#include "support/test_database.h"

namespace {

using namespace provider_test;
using namespace ztd::ado;

// The table as ztdb init makes it on a server.
const char* const kSchema = store_test::kPostgresSchema;

constexpr HRESULT kNoSuchDatabase = MakeHResult(0x80070002u);  // as a missing file

// Setting values in error cases; no message may repeat one.
constexpr char kSecret[] = "Hunter2";

// ---- The server ----

using Server = store_test::PgServer;
using PrivateServer = store_test::PrivatePgServer;

std::optional<Server> SharedServer() {
    return store_test::SharedPgServer();
}

// With a closing ";", so that a test can append settings of its own.
std::string Settings(const Server& server) {
    return store_test::PgSettings(server) + ";";
}

// A libpq connection of the tests' own, to prepare tables and to see what reached them.
class RawPg {
public:
    // The two arrays run in parallel and both end in nullptr, which is how libpq finds their
    // length. A failed connection is recorded as a non-fatal test failure, since a constructor
    // cannot leave the test the way an ASSERT would, and conn_ is kept because even a failed
    // PGconn must be given to PQfinish.
    explicit RawPg(const Server& server, const std::string& schema = "") {
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* values[] = {server.host.c_str(),     server.port.c_str(),
                                server.database.c_str(), server.user.c_str(),
                                server.password.c_str(), nullptr};
        // The final 0 turns off expansion of dbname, so a database name that contains "=" or looks
        // like a URI is taken as a name and not parsed for further settings.
        conn_ = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn_) != CONNECTION_OK) {
            ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn_);
        }
        // Without a receiver of its own libpq prints notices to stderr, for example the one that
        // DROP SCHEMA IF EXISTS raises when there is no such schema.
        PQsetNoticeReceiver(
            conn_, [](void*, const PGresult*) {}, nullptr);
        if (!schema.empty()) {
            // The name goes in unquoted, so the server folds it to lower case. That works for
            // names such as test_4711_2, not for one with capitals or special characters.
            Exec("SET search_path TO " + schema);
        }
    }
    ~RawPg() { PQfinish(conn_); }
    RawPg(const RawPg&) = delete;
    RawPg& operator=(const RawPg&) = delete;

    // The whole text goes to the server in one PQexec, so it may hold several statements; the
    // first one that fails ends the rest. The status looked at is that of the last result, which
    // is why both a plain command and a query count as success. A failure is recorded and the test
    // goes on.
    void Exec(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    // The first column of the first row as text ("<null>" for none).
    std::string Text(const std::string& sql) {
        // Three outcomes give "<null>": a failed query (which also records a failure), no rows,
        // and an SQL null. An aggregate such as string_agg over no rows falls under the last.
        // PQclear has to come after the copy into text, because PQgetvalue points into the result.
        PGresult* result = PQexec(conn_, sql.c_str());
        std::string text = "<null>";
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
        } else if (PQntuples(result) > 0 && !PQgetisnull(result, 0, 0)) {
            text = PQgetvalue(result, 0, 0);
        }
        PQclear(result);
        return text;
    }
    // Column `column` of every row of Fingerprints in key order, joined with commas.
    std::string Column(const std::string& column) {
        // The expression is put in parentheses before the cast, so that in a || b the cast covers
        // the whole and not just b. string_agg leaves nulls out: values 'a', null, 'b' give "a,b",
        // so a caller that must see nulls has to wrap them in coalesce.
        return Text("SELECT string_agg((" + column +
                    ")::text, ',' ORDER BY Serial) FROM Fingerprints");
    }

private:
    PGconn* conn_ = nullptr;
};

// Both ends are included: Range(1, 3) gives 1, 2, 3. When first is above last the result is empty.
std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> keys;
    for (std::int64_t key = first; key <= last; ++key) {
        keys.push_back(key);
    }
    return keys;
}

// Inserts `rows` rows (Serial = FingerIndex = 1..rows) in one statement; with
// `templateBytes`, each with a first template of that many bytes.
std::string FillSql(int rows, int templateBytes = 0) {
    const std::string hex = std::to_string(2 * templateBytes);
    return "INSERT INTO Fingerprints (UserID, FingerIndex, Template1) SELECT 'u' || g, g, " +
           (templateBytes > 0 ? "decode(lpad(to_hex(g), " + hex + ", 'ab'), 'hex')"
                              : std::string("NULL")) +
           " FROM generate_series(1, " + std::to_string(rows) + ") AS g";
}

// ---- Fixtures ----

// Each test works in a schema of its own, so tests in parallel processes share the server
// without seeing each other's tables.
class PostgresProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests below dereference server_ freely; that holds because a test without a server
        // is skipped here, before its body runs.
        server_ = SharedServer();
        if (!server_) {
            ZTD_SKIP_POSTGRES_TEST("ZTD_TEST_PG_HOST is not set; scripts/test.sh starts a server");
        }
        // The counter is shared by the tests of one process, those of the derived fixture
        // included, and the process ID tells parallel processes apart. The second test of process
        // 4711 works in test_4711_2, a name that needs no quotes.
        static int counter = 0;
        schema_ = "test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        raw_ = std::make_unique<RawPg>(*server_);
        // A provider fault that leaves locks behind fails the test instead of stalling it.
        raw_->Exec("SET lock_timeout = '10s'");
        // Process IDs come round again, so a schema left by a run that was killed may already have
        // this name. Dropping it first lets CREATE SCHEMA succeed and keeps old tables out of the
        // test.
        raw_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
        raw_->Exec("SET search_path TO " + schema_);
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too, and then there is no connection to
        // drop the schema with.
        if (raw_) {
            raw_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        }
    }

    // A provider connection to the test's schema; the password goes as the open's argument.
    std::unique_ptr<ProviderConnection> Open(const std::string& extra = "") {
        // `extra` can follow directly because Settings ends in a semicolon. The search path is set
        // by a command once the connection is up, so that the unqualified table names the provider
        // looks up are found in this test's schema.
        std::unique_ptr<ProviderConnection> connection =
            OpenPostgresConnection(ConnectionString::Parse(Settings(*server_) + extra), nullptr,
                                   server_->password.c_str());
        connection->Execute("SET search_path TO " + schema_, false, nullptr);
        return connection;
    }

    ProviderError OpenError(const std::string& settings, const char* userID, const char* password) {
        // The connection of an open that succeeds is dropped at once; what the caller gets is the
        // error that ErrorOf takes from the call.
        return ErrorOf(
            [&] { OpenPostgresConnection(ConnectionString::Parse(settings), userID, password); });
    }

    // The state of every provider session opened with Application Name = the schema's name:
    // "idle" for each one that holds no transaction open.
    std::string SessionStates() {
        // xact_start is null for a session without a transaction, so coalesce adds nothing and the
        // entry is plain "idle". A session left inside one reads "idle in transaction since ...",
        // two sessions read "idle,idle", and none at all reads "<null>". Comparing with "idle"
        // therefore checks the number of sessions as well as their state.
        return raw_->Text(
            "SELECT string_agg(state || coalesce(' since ' || xact_start::text, ''), ',') FROM "
            "pg_stat_activity WHERE application_name = '" +
            schema_ + "'");
    }

    // The first column of the first row that `sql` returns on `connection`.
    static Value Ask(ProviderConnection& connection, const std::string& sql) {
        // The command runs on the provider connection under test, not on raw_, so that it can see
        // what belongs to that session: its user, settings and cursors. An empty result is
        // recorded as a failure and answered with a null value, which keeps rows[0][0] from
        // reading past the end.
        CommandResult result;
        connection.Execute(sql, true, &result);
        if (result.rows.empty() || result.rows[0].empty()) {
            ADD_FAILURE() << sql << " returned no value";
            return Null();
        }
        return result.rows[0][0];
    }

    std::optional<Server> server_;
    std::string schema_;
    std::unique_ptr<RawPg> raw_;
};

class PostgresFingerprintsTest : public PostgresProviderTest {
protected:
    void SetUp() override {
        PostgresProviderTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, not from
        // this one. Without this check the next line would use raw_ where it was never set.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // raw_ already has the test's schema as its search path, so the unqualified CREATE TABLE
        // lands there. It has to run before OpenTable, which needs to find the table.
        raw_->Exec(kSchema);
        connection_ = Open("Application Name=" + schema_);
        table_ = connection_->OpenTable("Fingerprints");
    }

    // The provider's sessions go first, so that nothing they hold delays dropping the schema.
    void TearDown() override {
        // The table goes before the connection it was opened on, and both before the base class
        // drops the schema. DROP SCHEMA needs an exclusive lock on the table, so a transaction
        // still open in the provider's session would hold it up until the lock timeout.
        table_.reset();
        connection_.reset();
        PostgresProviderTest::TearDown();
    }

    // FillSql's rows.
    void Fill(int rows, int templateBytes = 0) { raw_->Exec(FillSql(rows, templateBytes)); }

    // Runs `probe` (plpgsql) for each row the server reaches, through a row-level security
    // policy; without a sort a scan walks the key's index, so that the server reaches each
    // row as it sends it.
    void ProbeEachRow(const std::string& probe) {
        raw_->Exec("CREATE FUNCTION Probe(s integer) RETURNS boolean LANGUAGE plpgsql AS $$BEGIN " +
                   probe +
                   " RETURN true; END$$;"
                   "CREATE POLICY Probe ON Fingerprints USING (Probe(Serial));"
                   "ALTER TABLE Fingerprints ENABLE ROW LEVEL SECURITY, FORCE ROW LEVEL SECURITY");
        connection_->Execute("SET enable_sort = off", false, nullptr);
    }
    // Undoes ProbeEachRow's policy and function.
    void StopProbing() {
        raw_->Exec(
            "DROP POLICY IF EXISTS Probe ON Fingerprints; ALTER TABLE Fingerprints DISABLE ROW "
            "LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY; DROP FUNCTION IF EXISTS Probe(integer)");
    }

    // After a scan, however it ended: the session is idle with no cursor left, and a row
    // inserted is committed when Insert returns. Returns its serial.
    std::int64_t ExpectIdleAndInsertCommits() {
        EXPECT_EQ(SessionStates(), "idle");
        EXPECT_EQ(Describe(Ask(*connection_, "SELECT COUNT(*) FROM pg_cursors")), Describe(Int(0)));
        Row stored;
        const std::int64_t added = table_->Insert(Record("after", 0), stored);
        EXPECT_EQ(
            raw_->Text("SELECT COUNT(*) FROM Fingerprints WHERE Serial = " + std::to_string(added)),
            "1")
            << "not committed when Insert returned";
        return added;
    }

    // The body of StatementsBetweenTwoReadsOfAScanRunOutsideItsTransaction.
    void StatementsBetweenTwoReads(int rows, int templateBytes);

    // The order of these two members matters as well: members are destroyed in reverse, so table_
    // goes before connection_ even when TearDown has not reset them.
    std::unique_ptr<ProviderConnection> connection_;
    std::unique_ptr<TableAccess> table_;
};

// ---- Opening and settings ----

TEST_F(PostgresProviderTest, OpensThroughTheRegistryAndNamesItself) {
    // The three spellings differ only in case, so the registry must match the provider's name
    // without regard to it.
    for (const char* provider : {"PostgreSQL", "postgresql", "POSTGRESQL"}) {
        SCOPED_TRACE(provider);
        const std::string settings = "Host=" + server_->host + ";Port=" + server_->port +
                                     ";Database=" + server_->database +
                                     ";User ID=" + server_->user + ";Provider=" + provider;
        const std::unique_ptr<ProviderConnection> connection = OpenProviderConnection(
            ConnectionString::Parse(settings), nullptr, server_->password.c_str());
        EXPECT_STREQ(connection->Source(), "ZTDatabase PostgreSQL provider");
        EXPECT_EQ(Describe(Ask(*connection, "SELECT current_user")), Describe(Txt(server_->user)));
    }
}

TEST_F(PostgresProviderTest, SettingsAreCheckedByKeyAndNeverEchoValues) {
    struct Case {
        std::string settings;  // after the server's own settings
        const char* namedKey;
    };
    // The bad setting comes after the good ones, so Port appears twice and the later one must be
    // checked. The limits lie one step outside what is allowed: 65536 is one above the highest
    // port, and 2147484 seconds are 2147484000 ms, more than a 32-bit int holds, while 2147483
    // passes in the next test. The last string gives its length, 28, because a plain literal would
    // end at the NUL.
    const Case cases[] = {
        {"Colour=Hunter2", "Colour"},
        {"Data Source=Hunter2", "Data Source"},
        {"Port=Hunter2", "Port"},
        {"Port=0", "Port"},
        {"Port=65536", "Port"},
        {"Port=-1", "Port"},
        {"Port=", "Port"},
        {"SSL Mode=Hunter2", "SSL Mode"},
        {"Connect Timeout=Hunter2", "Connect Timeout"},
        {"Connect Timeout=-1", "Connect Timeout"},
        {"Connect Timeout=1.5", "Connect Timeout"},
        {"Connect Timeout=2147484", "Connect Timeout"},
        {"Initial Catalog=Hunter2", "Initial Catalog"},
        {std::string("Application Name='x\0Hunter2'", 28), "Application Name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // The secret is passed as the password too, so an error that quoted either the bad value
        // or the login would be caught by the search below.
        const ProviderError error = OpenError(Settings(*server_) + c.settings, nullptr, kSecret);
        ExpectError(error, kBadConnectionString, c.namedKey);
        EXPECT_EQ(error.description().find(kSecret), std::string::npos) << error.description();
    }
}

TEST_F(PostgresProviderTest, AcceptedSettingsReachTheServer) {
    struct Case {
        std::string settings;  // after Host, Port and User ID
        const char* applicationName;
    };
    const std::string db = server_->database;
    // A case without an Application Name expects the default, "ZTDatabase". Database and Initial
    // Catalog name the same thing and may both be given when they agree. The mixed-case keys and
    // DISABLE show that case does not matter, and the timeouts are the two ends of the accepted
    // range, 0 and 2147483.
    const Case cases[] = {
        {"Database=" + db, "ZTDatabase"},
        {"Initial Catalog=" + db, "ZTDatabase"},
        {"Database=" + db + ";Initial Catalog=" + db, "ZTDatabase"},
        {"database=" + db + ";ssl mode=DISABLE;connect timeout=0;APPLICATION NAME=probe", "probe"},
        {"Database=" + db + ";SSL Mode=prefer;Connect Timeout=2147483", "ZTDatabase"},
        // Values that would be keywords in a libpq connection string stay plain values.
        {"Database=" + db + ";Application Name='x host=evil port=1'", "x host=evil port=1"},
        {"Database=" + db + ";Application Name=\"it's; 'quoted'\"", "it's; 'quoted'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        const std::string settings = "Provider=PostgreSQL;Host=" + server_->host +
                                     ";Port=" + server_->port + ";User ID=" + server_->user + ";" +
                                     c.settings;
        const std::unique_ptr<ProviderConnection> connection = OpenPostgresConnection(
            ConnectionString::Parse(settings), nullptr, server_->password.c_str());
        EXPECT_EQ(Describe(Ask(*connection, "SELECT current_database()")), Describe(Txt(db)));
        EXPECT_EQ(Describe(Ask(*connection, "SELECT current_setting('application_name')")),
                  Describe(Txt(c.applicationName)));
        // Our server, on its address and port.
        EXPECT_EQ(Describe(Ask(*connection, "SELECT inet_server_port()")),
                  Describe(Int(std::stoll(server_->port))));
        // inet_server_addr is null over a Unix socket, so this also proves a TCP connection.
        // host() strips the netmask, leaving the bare address to compare.
        EXPECT_EQ(Describe(Ask(*connection, "SELECT host(inet_server_addr())")),
                  Describe(Txt("127.0.0.1")));
    }
}

TEST_F(PostgresProviderTest, LoginArgumentsTakePrecedenceOverTheString) {
    const std::string right = server_->password;
    // The wrong password contains the right one, so a description that repeated either of them in
    // full would be found by looking for the right one.
    const std::string wrong = "wrong-" + right;
    struct Case {
        const char* name;
        std::string stringUser;      // empty: no User ID in the string
        std::string stringPassword;  // empty: no Password in the string
        // These are optional because a missing argument and an empty one mean different things:
        // nullopt becomes a null pointer and leaves the string's value in force, while an empty
        // string replaces it. The last case shows this, as the correct password in the string no
        // longer counts and the login goes without one.
        std::optional<std::string> userID;
        std::optional<std::string> password;
        HRESULT hr;  // S_OK: logs in as the test role
        const char* part;
    };
    const std::string user = server_->user;
    const Case cases[] = {
        {"the string alone", user, right, std::nullopt, std::nullopt, S_OK, ""},
        {"the argument's password", user, wrong, std::nullopt, right, S_OK, ""},
        {"the argument's wrong password", user, right, std::nullopt, wrong, kLoginFailed,
         "password authentication failed"},
        {"the argument's user", "nobody", right, user, std::nullopt, S_OK, ""},
        {"the argument's unknown user", user, right, std::string("nobody"), std::nullopt,
         kLoginFailed, "password authentication failed for user \"nobody\""},
        {"no password at all", user, "", std::nullopt, std::nullopt, kLoginFailed,
         "no password supplied"},
        {"an empty argument overrides the string's", user, right, std::nullopt, std::string(),
         kLoginFailed, "no password supplied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string settings = "Provider=PostgreSQL;Host=" + server_->host +
                               ";Port=" + server_->port + ";Database=" + server_->database + ";";
        if (!c.stringUser.empty()) {
            settings += "User ID=" + c.stringUser + ";";
        }
        if (!c.stringPassword.empty()) {
            settings += "Password=" + c.stringPassword + ";";
        }
        // The pointers refer to strings inside `cases`, which outlive the open call below.
        const char* userID = c.userID ? c.userID->c_str() : nullptr;
        const char* password = c.password ? c.password->c_str() : nullptr;
        if (c.hr == S_OK) {
            const std::unique_ptr<ProviderConnection> connection =
                OpenPostgresConnection(ConnectionString::Parse(settings), userID, password);
            // current_user tells which of the two names logged in. In the case where the string
            // says "nobody" and the argument names the real role, it must be the argument's.
            EXPECT_EQ(Describe(Ask(*connection, "SELECT current_user")), Describe(Txt(user)));
            continue;
        }
        const ProviderError error = OpenError(settings, userID, password);
        ExpectError(error, c.hr, c.part);
        for (const std::string& secret : {right, wrong}) {
            EXPECT_EQ(error.description().find(secret), std::string::npos) << error.description();
        }
    }
}

TEST_F(PostgresProviderTest, FailedLoginsNeverShowThePassword) {
    // The process ID makes the password a text that would not turn up in a server message by
    // chance, so finding it means that it leaked.
    const std::string wrong = std::string(kSecret) + "-" + std::to_string(getpid());
    const std::string base = "Provider=PostgreSQL;Host=" + server_->host +
                             ";Port=" + server_->port + ";User ID=" + server_->user + ";";
    struct Case {
        const char* name;
        std::string settings;
        std::string password;
        HRESULT hr;
        const char* part;
    };
    const Case cases[] = {
        {"wrong password in the string",
         base + "Database=" + server_->database + ";Password=" + wrong, "", kLoginFailed,
         "password authentication failed"},
        {"wrong password as the argument", base + "Database=" + server_->database, wrong,
         kLoginFailed, "password authentication failed"},
        // The server repeats the database name; here it is the password itself.
        {"password repeated by the server", base + "Database=" + server_->password,
         server_->password, kNoSuchDatabase, "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty password in a case means that no argument is passed and the secret is the one
        // inside the settings string; otherwise the argument is the secret. The last case uses the
        // real password as the database name, so the login succeeds and the server's own message
        // quotes the secret, which must be masked before it reaches the description.
        const std::string secret = c.password.empty() ? wrong : c.password;
        const ProviderError error =
            OpenError(c.settings, nullptr, c.password.empty() ? nullptr : c.password.c_str());
        ExpectError(error, c.hr, c.part);
        EXPECT_EQ(error.description().find(secret), std::string::npos) << error.description();
    }
}

TEST_F(PostgresProviderTest, ValuesThatLookLikeKeywordsStayOnOurServer) {
    // Every answer below comes from our server: libpq took each value as that key's only.
    struct Case {
        std::string settings;
        HRESULT hr;
        std::string part;
    };
    const std::string base =
        "Provider=PostgreSQL;Host=" + server_->host + ";Port=" + server_->port + ";";
    // The expected messages quote the whole value back as one name. Had libpq split 'x host=evil
    // port=1' into keywords, the error would concern another host or a database called x. The User
    // ID case ends in a password failure because the server answers that way for an unknown role
    // too.
    const Case cases[] = {
        {base + "User ID=" + server_->user + ";Database='x host=evil port=1'", kNoSuchDatabase,
         "database \"x host=evil port=1\" does not exist"},
        {base + "User ID=" + server_->user + ";Database='postgresql://evil:5432/db'",
         kNoSuchDatabase, "database \"postgresql://evil:5432/db\" does not exist"},
        {base + "User ID=" + server_->user + ";Database='dbname=other host=evil'", kNoSuchDatabase,
         "database \"dbname=other host=evil\" does not exist"},
        {base + "Database=" + server_->database + ";User ID='x host=evil'", kLoginFailed,
         "password authentication failed for user \"x host=evil\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ExpectError(OpenError(c.settings, nullptr, server_->password.c_str()), c.hr, c.part);
    }
}

TEST_F(PostgresProviderTest, ServerThatIsNotThereIsUnreachable) {
    // The port is one on which nothing listens, so the attempt is refused at once and no timeout
    // has to run out. The password in the string must not appear in the message although the
    // connection never got as far as a login.
    const std::string settings =
        "Provider=PostgreSQL;Host=127.0.0.1;Port=" + store_test::ClosedPort() +
        ";Database=x;User ID=x;Password=" + kSecret;
    const ProviderError error = OpenError(settings, nullptr, nullptr);
    ExpectError(error, kServerUnreachable, "Connection refused");
    EXPECT_EQ(error.description().find(kSecret), std::string::npos) << error.description();
}

// ---- Commands ----

TEST_F(PostgresFingerprintsTest, FailingTextChangesNothingAndTheConnectionGoesOn) {
    // The statements of one text run in one implicit transaction.
    ExpectError(ErrorOf([&] {
                    connection_->Execute(
                        "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1);"
                        "INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1);",
                        false, nullptr);
                }),
                kIntegrityViolation, "duplicate key value");
    // Looked up on another connection, which sees committed rows only: 0 means that the first
    // INSERT, valid by itself, was undone along with the duplicate.
    EXPECT_EQ(raw_->Text("SELECT COUNT(*) FROM Fingerprints"), "0");
    // In a session still inside a failed transaction this query would be refused with 25P02, so an
    // answer shows that the provider left none open.
    EXPECT_EQ(Describe(Ask(*connection_, "SELECT 7")), Describe(Int(7)));
}

TEST_F(PostgresFingerprintsTest, ReadOnlySessionRefusesEveryChange) {
    InsertAll(*table_, kRecords);
    // The setting takes effect for transactions that begin after it, so the rows have to be
    // inserted first. From here on each provider call that starts a transaction gets a read-only
    // one.
    connection_->Execute("SET default_transaction_read_only = on", false, nullptr);
    Row row;
    EXPECT_TRUE(table_->FetchRow(1, row));
    // One entry for each way a change can leave the provider: the three table methods and a
    // command. The server answers them with 25006, which the provider maps to kPermissionDenied.
    // Reading still works, as the FetchRow above shows.
    const std::vector<std::function<void()>> changes = {
        [&] { table_->Insert(Record("b", 2), row); },
        [&] {
            table_->Update(1, {{6, Txt("x")}});
        },
        [&] { table_->Delete(1); },
        [&] { connection_->Execute("DELETE FROM Fingerprints", false, nullptr); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE("change " + std::to_string(i));
        ExpectError(ErrorOf(changes[i]), kPermissionDenied, "read-only transaction");
    }
    // The rows read "zoe" with Memo "left thumb", "mia" with a null Memo shown as "-", and "abe"
    // with an empty Memo, which is not null and so adds nothing. A change that slipped through
    // would alter this text.
    EXPECT_EQ(raw_->Column("UserID || coalesce(Memo, '-')"), "zoeleft thumb,mia-,abe");
}

// ---- Tables ----

TEST_F(PostgresFingerprintsTest, TableColumnsComeFromTheCatalog) {
    // The names are in lower case because the schema's CREATE TABLE does not quote them and the
    // server folds them. A caller's spelling is folded too, as the OpenTable with capitals further
    // down relies on.
    const std::vector<std::string> expected = {"serial",    "userid",    "fingerindex",
                                               "template1", "template2", "memo"};
    ASSERT_EQ(table_->ColumnCount(), 6);
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        EXPECT_EQ(table_->ColumnName(ordinal), expected[static_cast<std::size_t>(ordinal - 1)]);
    }
    // A dropped column leaves a gap in the catalog's numbers, not in the ordinals.
    raw_->Exec(
        "ALTER TABLE Fingerprints DROP COLUMN Template2; ALTER TABLE Fingerprints ADD Note text");
    const std::unique_ptr<TableAccess> later = connection_->OpenTable("FINGERPRINTS");
    const std::vector<std::string> after = {"serial",    "userid", "fingerindex",
                                            "template1", "memo",   "note"};
    // Dropping the fifth of six columns and adding one leaves catalog numbers 1, 2, 3, 4, 6 and 7.
    // The ordinals must still run from 1 to 6, so memo is now 5 and note is 6.
    ASSERT_EQ(later->ColumnCount(), 6);
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        EXPECT_EQ(later->ColumnName(ordinal), after[static_cast<std::size_t>(ordinal - 1)]);
    }
    Row stored;
    // Ordinal 6 has to reach Note. If it were used as the catalog's number it would write Memo,
    // and the stored row below would have the text one place too early.
    EXPECT_EQ(later->Insert({{2, Txt("a")}, {3, Int(1)}, {6, Txt("n")}}, stored), 1);
    EXPECT_EQ(Describe(stored), Describe(Row{Int(1), Txt("a"), Int(1), Null(), Null(), Txt("n")}));
}

// What the catalog says of a table is kept while nothing has been committed since it was read;
// a change to the table by any connection, and a command of this connection that makes the
// name mean another table, shows in the next OpenTable and in the statements it builds.
TEST_F(PostgresFingerprintsTest, OpenTableSeesTheTableAsItIsNow) {
    // The second schema holds a table with the same name but other columns, so that changing the
    // search path changes what "Fingerprints" means. TearDown knows only schema_, so the test
    // drops this one itself.
    const std::string other = schema_ + "_other";
    raw_->Exec("DROP SCHEMA IF EXISTS " + other + " CASCADE; CREATE SCHEMA " + other +
               "; CREATE TABLE " + other + ".Fingerprints (Id bigint PRIMARY KEY, Other text);" +
               "INSERT INTO " + other + ".Fingerprints VALUES (1, 'o')");
    const std::vector<std::string> columns = {"serial",    "userid",    "fingerindex",
                                              "template1", "template2", "memo"};
    const std::vector<std::string> withNote = {"serial",    "userid", "fingerindex", "template1",
                                               "template2", "memo",   "note"};
    // The row that each case starts from, in the form Describe gives it; cases that add, drop or
    // retype a column list their own version.
    const std::vector<std::string> row = {"int 1", "text 'a'", "int 1", "null", "null", "null"};
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> columns;  // none: OpenTable fails with hr and part
        std::vector<std::string> firstRow;
        HRESULT hr;
        const char* part;
    };
    // Each case changes the table after it was opened once, then says what the next OpenTable must
    // show. When FingerIndex becomes numeric its value arrives as text '1' and no longer as int 1,
    // so the column's type has to be read again and not just its name.
    const std::vector<Case> cases = {
        {"nothing", [] {}, columns, row, S_OK, ""},
        {"another connection adds a column",
         [&] { raw_->Exec("ALTER TABLE Fingerprints ADD Note text"); },
         withNote,
         {"int 1", "text 'a'", "int 1", "null", "null", "null", "null"},
         S_OK,
         ""},
        {"another connection drops a column",
         [&] { raw_->Exec("ALTER TABLE Fingerprints DROP COLUMN Template2"); },
         {"serial", "userid", "fingerindex", "template1", "memo"},
         {"int 1", "text 'a'", "int 1", "null", "null"},
         S_OK,
         ""},
        {"another connection changes a column's type",
         [&] { raw_->Exec("ALTER TABLE Fingerprints ALTER FingerIndex TYPE numeric"); },
         columns,
         {"int 1", "text 'a'", "text '1'", "null", "null", "null"},
         S_OK,
         ""},
        {"another connection makes the table anew",
         [&] {
             // The new table has the old name but a different identity and a different key column,
             // so anything remembered under the name alone would ask for a Serial that no longer
             // exists.
             raw_->Exec(
                 "DROP TABLE Fingerprints; CREATE TABLE Fingerprints (Id bigint PRIMARY KEY, "
                 "Name text); INSERT INTO Fingerprints VALUES (1, 'n')");
         },
         {"id", "name"},
         {"int 1", "text 'n'"},
         S_OK,
         ""},
        {"another connection drops its key",
         [&] { raw_->Exec("ALTER TABLE Fingerprints DROP CONSTRAINT fingerprints_pkey"); },
         {},
         {},
         kFeatureNotAvailable,
         "primary key"},
        {"another connection drops it",
         [&] { raw_->Exec("DROP TABLE Fingerprints"); },
         {},
         {},
         kNoSuchTable,
         "does not exist"},
        {"this connection changes it by a command",
         [&] { connection_->Execute("ALTER TABLE Fingerprints ADD Note text", false, nullptr); },
         withNote,
         {"int 1", "text 'a'", "int 1", "null", "null", "null", "null"},
         S_OK,
         ""},
        // No transaction: only the command itself tells that the name means another table.
        {"this connection's search path names another table",
         [&] { connection_->Execute("SET search_path TO " + other, false, nullptr); },
         {"id", "other"},
         {"int 1", "text 'o'"},
         S_OK,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case points the connection at the other schema, and a case could be added after
        // it, so the path is set back before anything is opened.
        connection_->Execute("SET search_path TO " + schema_, false, nullptr);
        // The table is built anew for each case, since earlier ones may have altered or dropped
        // it. The new identity sequence starts at 1, which is why every firstRow that comes from
        // this table has key 1.
        raw_->Exec(std::string("DROP TABLE IF EXISTS Fingerprints;") + kSchema +
                   ";INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('a', 1)");
        connection_->OpenTable("Fingerprints");  // read from the catalog and kept
        c.change();
        if (c.columns.empty()) {
            ExpectError(ErrorOf([&] { connection_->OpenTable("Fingerprints"); }), c.hr, c.part);
            continue;
        }
        const std::unique_ptr<TableAccess> table = connection_->OpenTable("Fingerprints");
        std::vector<std::string> names;
        for (int ordinal = 1; ordinal <= table->ColumnCount(); ++ordinal) {
            names.push_back(table->ColumnName(ordinal));
        }
        EXPECT_EQ(names, c.columns);
        // Names alone would not show whether the statements were rebuilt. The scan and the
        // FetchRow below run them against the changed table, so a statement that still named a
        // dropped column would fail here.
        EXPECT_EQ(ScannedKeys(*table), std::vector<std::int64_t>{1});
        Row fetched;
        ASSERT_TRUE(table->FetchRow(1, fetched));
        EXPECT_EQ(Describe(fetched), c.firstRow);
    }
    // The session goes back to the test's own schema before the other one is dropped, so that its
    // path does not name a schema that is gone.
    connection_->Execute("SET search_path TO " + schema_, false, nullptr);
    raw_->Exec("DROP SCHEMA " + other + " CASCADE");
}

TEST_F(PostgresProviderTest, OddColumnsAreQuotedAndReadAndTheKeyMayComeLater) {
    raw_->Exec(
        "CREATE DOMAIN Small AS smallint;"
        "CREATE TABLE Odd (\"a\"\"b\" text, \"Select\" Small, Plain numeric(5, 2), Day date,"
        " Flag boolean, Id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, Code char(3));"
        "INSERT INTO Odd (\"a\"\"b\", \"Select\", Plain, Day, Flag, Code)"
        " VALUES ('first', -7, 2.5, '2024-02-29', true, 'ab');");
    const std::unique_ptr<ProviderConnection> connection = Open();
    // The key is the sixth column here, so nothing may assume that it is the first. "odd" finds
    // the table because its unquoted name was folded to lower case when it was created.
    const std::unique_ptr<TableAccess> table = connection->OpenTable("odd");
    // The column's name is a"b with a single quote mark. In SQL the mark has to be doubled inside
    // the quotes, so Insert, Update and FetchRow fail if the provider pastes the name in as it is.
    EXPECT_EQ(table->ColumnName(1), "a\"b");
    EXPECT_EQ(table->ColumnName(2), "Select");
    Row row;
    ASSERT_TRUE(table->FetchRow(1, row));
    // How the types come back: a domain is read as the type under it, so Small gives an integer;
    // numeric(5, 2) turns 2.5 into "2.50" and stays text, as does the date; true becomes 1; and
    // char(3) pads 'ab' with a blank to "ab ".
    EXPECT_EQ(Describe(row), Describe(Row{Txt("first"), Int(-7), Txt("2.50"), Txt("2024-02-29"),
                                          Int(1), Int(1), Txt("ab ")}));

    Row stored;
    // Id and Code are left out. The server gives Id the next identity value, 2 after the row
    // inserted above, and Code stays null; the stored row must show both although the caller
    // supplied neither.
    const std::int64_t key = table->Insert(
        {{1, Txt("x")}, {2, Int(3)}, {3, Txt("1.25")}, {4, Txt("2000-01-01")}, {5, Int(0)}},
        stored);
    EXPECT_EQ(key, 2);
    EXPECT_EQ(Describe(stored), Describe(Row{Txt("x"), Int(3), Txt("1.25"), Txt("2000-01-01"),
                                             Int(0), Int(2), Null()}));
    EXPECT_EQ(ScannedKeys(*table), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(table->FindRows(2, 3).keys, std::vector<std::int64_t>{2});
    EXPECT_TRUE(table->Update(key, {{1, Txt("z")}}));
    EXPECT_EQ(raw_->Text("SELECT \"a\"\"b\" FROM Odd WHERE Id = 2"), "z");
    EXPECT_TRUE(table->Delete(1));
    EXPECT_EQ(raw_->Text("SELECT string_agg(Id::text, ',') FROM Odd"), "2");
}

// ---- Reading ----

// A scan reads in a transaction of its own. Whatever else runs on its connection between two
// of its reads runs outside it, as if no scan were open: a change is committed when the call
// returns, a setting stays, and the scan still reads the table as it was when it began, every
// row once, whether all its rows had come when the statement ran (small rows) or the server
// was still sending them (rows of a kilobyte, more than the connection buffers).
TEST_F(PostgresFingerprintsTest, StatementsBetweenTwoReadsOfAScanRunOutsideItsTransaction) {
    for (const int templateBytes : {0, 1000}) {
        SCOPED_TRACE("template bytes: " + std::to_string(templateBytes));
        StatementsBetweenTwoReads(
            templateBytes == 0 ? 2 * ztd::ado::kPostgresScanBatchRows + 500 : 20000, templateBytes);
    }
}

void PostgresFingerprintsTest::StatementsBetweenTwoReads(int rows, int templateBytes) {
    struct Case {
        const char* name;
        std::function<void()> statement;
        std::string check;     // run afterwards on another connection, or on this one when
        bool checkHere;        // checkHere: the statement's effect
        std::string expected;  // what the check answers
    };
    const std::vector<Case> cases = {
        {"Insert",
         [&] {
             Row stored;
             table_->Insert(Record("new", 0), stored);
         },
         "SELECT COUNT(*) FROM Fingerprints WHERE UserID = 'new'", false, "1"},
        {"Update",
         [&] {
             table_->Update(5, {{6, Txt("changed")}});
         },
         "SELECT Memo FROM Fingerprints WHERE Serial = 5", false, "changed"},
        {"Delete", [&] { table_->Delete(rows); },
         "SELECT COUNT(*) FROM Fingerprints WHERE Serial = " + std::to_string(rows), false, "0"},
        {"a command that changes rows",
         [&] {
             connection_->Execute("UPDATE Fingerprints SET Memo = 'all' WHERE Serial <= 10", false,
                                  nullptr);
         },
         "SELECT COUNT(*) FROM Fingerprints WHERE Memo = 'all'", false, "10"},
        {"a command that would end a transaction",
         [&] { connection_->Execute("COMMIT", false, nullptr); }, "SELECT 1", false, "1"},
        {"a setting", [&] { connection_->Execute("SET lock_timeout = '7s'", false, nullptr); },
         "SHOW lock_timeout", true, "7s"},
        {"FetchRow",
         [&] {
             Row row;
             table_->FetchRow(1, row);
         },
         "SELECT 1", false, "1"},
        {"FindKeys", [&] { table_->FindRows(1, 1); }, "SELECT 1", false, "1"},
        {"ScanKeys", [&] { table_->ScanKeys(); }, "SELECT 1", false, "1"},
        {"OpenTable", [&] { connection_->OpenTable("Fingerprints"); }, "SELECT 1", false, "1"},
        {"another whole scan", [&] { ScannedKeys(*table_); }, "SELECT 1", false, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_->Exec("TRUNCATE Fingerprints RESTART IDENTITY");
        Fill(rows, templateBytes);
        std::unique_ptr<RowStream> stream = table_->ScanRows();
        std::int64_t key = 0;
        Row row;
        ASSERT_TRUE(stream->Next(key, row));

        c.statement();
        EXPECT_EQ(SessionStates(), "idle") << "the statement ran inside the scan's transaction";
        if (!c.checkHere) {
            EXPECT_EQ(raw_->Text(c.check), c.expected) << "not committed when the call returned";
        }

        std::vector<std::int64_t> keys = {key};
        std::string memo5;
        while (stream->Next(key, row)) {
            keys.push_back(key);
            if (key == 5) {
                memo5 = Describe(row.at(5));
            }
        }
        EXPECT_EQ(keys, Range(1, rows));
        EXPECT_EQ(memo5, Describe(Null())) << "the scan saw a change made after it began";
        EXPECT_FALSE(stream->Version().empty()) << "a whole read names its snapshot";
        EXPECT_EQ(Describe(Ask(*connection_, "SELECT COUNT(*) FROM pg_cursors")), Describe(Int(0)));
        if (c.checkHere) {
            EXPECT_EQ(Describe(Ask(*connection_, c.check)), Describe(Txt(c.expected)));
        }
        connection_->Execute("RESET lock_timeout", false, nullptr);
    }
}

// However a scan ends (read through, given up at any point, refused or cancelled by the
// server part-way), it leaves no transaction and no cursor behind: the next change commits at
// once and the table reads again. When the server ends the session instead, the scan fails,
// and so does the connection's next call, at once.
TEST_F(PostgresFingerprintsTest, ScanLeavesNothingOpenHoweverItEnds) {
    const int rows = ztd::ado::kPostgresScanBatchRows + 500;
    const int refused = ztd::ado::kPostgresScanBatchRows + 100;  // the row the server stops at
    const std::string inSecondBatch = "IF s = " + std::to_string(refused) + " THEN ";
    const std::string sleep = inSecondBatch + "PERFORM pg_sleep(60); END IF;";
    struct Case {
        const char* name;
        int read;             // rows read before the scan is given up; more than there are: all
        std::string probe;    // PL/pgSQL that the server runs on each row it reads, on serial s
        const char* stopper;  // what another connection does to the session while probe sleeps
        HRESULT hr;           // how the scan fails; S_OK when it does not
        const char* part;
    };
    const Case cases[] = {
        {"read to its end", rows + 1, "", nullptr, S_OK, ""},
        {"given up before its first row", 0, "", nullptr, S_OK, ""},
        {"given up after its first row", 1, "", nullptr, S_OK, ""},
        {"given up within its last batch", ztd::ado::kPostgresScanBatchRows + 1, "", nullptr, S_OK,
         ""},
        {"refused by the server in its second batch", rows + 1,
         inSecondBatch + "RAISE EXCEPTION 'row % refused', s; END IF;", nullptr,
         kIntegrityViolation, "row 1100 refused"},
        {"cancelled by the server in its second batch", rows + 1, sleep, "pg_cancel_backend",
         E_FAIL, "canceling statement due to user request"},
        {"its session ended by the server", rows + 1, sleep, "pg_terminate_backend",
         kConnectionLost, "connection"},  // the server's message, or libpq's if it came first
    };
    Fill(rows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.probe.empty()) {
            ProbeEachRow(c.probe);
        }
        std::thread stopper;
        if (c.stopper != nullptr) {
            stopper = std::thread([&, stop = std::string(c.stopper)] {
                RawPg other(*server_);
                for (int tries = 0; tries < 400; ++tries) {
                    const std::string pid =
                        other.Text("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                   schema_ + "' AND wait_event = 'PgSleep'");
                    if (pid != "<null>") {
                        other.Text("SELECT " + stop + "(" + pid + ")::text");
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(25));
                }
                ADD_FAILURE() << "the scan never reached the probe's sleep";
            });
        }
        std::optional<ProviderError> failure;
        std::unique_ptr<RowStream> stream;
        int read = 0;
        try {
            stream = table_->ScanRows();
            std::int64_t key = 0;
            Row row;
            while (read < c.read && stream->Next(key, row)) {
                ++read;
            }
        } catch (const ProviderError& error) {
            failure = error;
        }
        if (stopper.joinable()) {
            stopper.join();
        }
        // A scan that ended or failed is still there, as a caller may keep it; one given up
        // goes.
        if (!failure && read < rows) {
            stream.reset();
        }
        if (c.hr == S_OK) {
            EXPECT_FALSE(failure.has_value()) << failure->description();
            EXPECT_EQ(read, std::min(c.read, rows));
        } else {
            ASSERT_TRUE(failure.has_value());
            ExpectError(*failure, c.hr, c.part);
            EXPECT_EQ(read, refused - 1) << "every row before the one the server stopped at comes";
        }
        // Waits no longer than the lock timeout if the session still held the table.
        StopProbing();

        if (c.hr == kConnectionLost) {
            // No silent reconnection.
            EXPECT_EQ(Hex(ErrorOf([&] { ScannedKeys(*table_); }).hr()), Hex(kConnectionLost));
            table_.reset();
            connection_ = Open("Application Name=" + schema_);
            table_ = connection_->OpenTable("Fingerprints");
            continue;
        }
        const std::int64_t added = ExpectIdleAndInsertCommits();
        EXPECT_EQ(ScannedKeys(*table_).size(), static_cast<std::size_t>(rows + 1));
        ASSERT_TRUE(table_->Delete(added));
        connection_->Execute("RESET enable_sort", false, nullptr);
        stream.reset();
    }
}

// A scan whose rows the server is still sending when another statement is to run on the
// connection (rows of a kilobyte, more than the connection buffers hold) is stopped there and
// reads on from where it was, in the snapshot it began in, or fails with the server's reason
// after the rows it had; given up instead, it leaves nothing behind either. What it read whole
// names its snapshot, so that a keyset after it reuses its keys only while they still hold.
TEST_F(PostgresFingerprintsTest, ScanStoppedWhileTheServerIsSendingReadsOnOrFailsCleanly) {
    const int rows = 20000;
    const int refused = 15000;
    struct Case {
        const char* name;
        int read;  // rows read before the statement
        std::function<void()> statement;
        bool changes;       // the statement changes the table
        std::string probe;  // PL/pgSQL that the server runs on each row it reads, on serial s
        bool giveUp;        // the scan is given up instead of read on
        HRESULT hr;         // how the scan fails; S_OK when it does not
        const char* part;
    };
    const auto fetch = [&] {
        Row fetched;
        ASSERT_TRUE(table_->FetchRow(rows, fetched));
        EXPECT_EQ(Describe(fetched.at(2)), Describe(Int(rows)));
    };
    const auto insert = [&] {
        Row stored;
        table_->Insert(Record("new", 0), stored);
    };
    const auto scanWhole = [&] { EXPECT_EQ(ScannedKeys(*table_).size(), std::size_t{rows}); };
    const std::string refuse =
        "IF s = " + std::to_string(refused) + " THEN RAISE EXCEPTION 'row % refused', s; END IF;";
    const Case cases[] = {
        {"a read before the first row is taken", 0, fetch, false, "", false, S_OK, ""},
        {"a read after the first row", 1, fetch, false, "", false, S_OK, ""},
        {"a read half-way", rows / 2, fetch, false, "", false, S_OK, ""},
        {"an insert after the first row", 1, insert, true, "", false, S_OK, ""},
        {"another whole scan after the first row", 1, scanWhole, false, "", false, S_OK, ""},
        {"a read, then the server refuses a later row", 1, fetch, false, refuse, false,
         kIntegrityViolation, "row 15000 refused"},
        {"given up after its first row", 1, nullptr, false, "", true, S_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_->Exec("TRUNCATE Fingerprints RESTART IDENTITY");
        Fill(rows, 1000);
        if (!c.probe.empty()) {
            ProbeEachRow(c.probe);
        }
        std::unique_ptr<RowStream> stream = table_->ScanRows();
        ScanRecord record;
        ScannedTable kept;
        std::vector<std::int64_t> keys;
        std::int64_t key = 0;
        Row row;
        while (static_cast<int>(keys.size()) < c.read && stream->Next(key, row)) {
            record.Add(key, row);
            keys.push_back(key);
        }
        if (c.giveUp) {
            stream.reset();
        } else {
            c.statement();
            EXPECT_EQ(SessionStates(), "idle") << "the statement ran inside the scan's transaction";
            const std::optional<ProviderError> failure = [&]() -> std::optional<ProviderError> {
                try {
                    while (stream->Next(key, row)) {
                        record.Add(key, row);
                        keys.push_back(key);
                    }
                    record.End(*stream, kept);
                } catch (const ProviderError& error) {
                    return error;
                }
                return std::nullopt;
            }();
            // No row is made up, none is skipped or read twice.
            EXPECT_EQ(keys, Range(1, static_cast<std::int64_t>(keys.size())));
            if (c.hr == S_OK) {
                EXPECT_FALSE(failure.has_value()) << failure->description();
                EXPECT_EQ(keys.size(), std::size_t{rows});
                std::vector<std::int64_t> opening;
                Row first;
                const bool reused = ztd::ado::OpeningKeys(*table_, kept, opening, first);
                EXPECT_EQ(opening, Range(1, c.changes ? rows + 1 : rows));
                if (c.changes) {
                    EXPECT_FALSE(reused) << "the keys of a snapshot before the change were reused";
                }
            } else {
                ASSERT_TRUE(failure.has_value());
                ExpectError(*failure, c.hr, c.part);
                EXPECT_LT(keys.size(), std::size_t{refused});
            }
        }
        StopProbing();
        connection_->Execute("RESET enable_sort", false, nullptr);
        ExpectIdleAndInsertCommits();
    }
}

// The contract suite has the changes every engine sees between a scan and the keyset after
// it. A snapshot has one of its own: a transaction that began before the scan and commits
// after it has not moved the snapshot's lowest open ID, yet the keyset must see its row.
TEST_F(PostgresFingerprintsTest, KeysetSeesARowCommittedAfterTheScanByATransactionBeforeIt) {
    RawPg other(*server_, schema_);
    InsertAll(*table_, kRecords);
    // The transaction stays open: it has taken its ID and Serial 4 before the scan begins, but its
    // row is invisible to the scan, which sees rows 1 to 3.
    other.Exec("BEGIN; INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('late', 1)");
    // Opened first, so that only the version can tell what changed.
    const std::unique_ptr<TableAccess> keyset = connection_->OpenTable("Fingerprints");
    const std::unique_ptr<TableAccess> scanned = connection_->OpenTable("Fingerprints");
    std::unique_ptr<RowStream> stream = scanned->ScanRows();
    ztd::ado::ScanRecord record;
    ztd::ado::ScannedTable kept;
    std::int64_t key = 0;
    Row row;
    while (stream->Next(key, row)) {
        record.Add(key, row);
    }
    // The record is closed before the COMMIT, so what `kept` says of the table dates from the time
    // when the fourth row was still uncommitted.
    record.End(*stream, kept);
    other.Exec("COMMIT");

    std::vector<std::int64_t> keys;
    Row first;
    // False means that the kept scan could not stand in for the keyset. The keys then come from
    // the table as it is now, with the late row's 4 among them.
    EXPECT_FALSE(ztd::ado::OpeningKeys(*keyset, kept, keys, first));
    EXPECT_EQ(keys, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(PostgresFingerprintsTest, LookupsGoThroughTheKeyOrAnIndexOnALargeTable) {
    // On a table of a few rows the planner may prefer a sequential scan even where an index fits,
    // so the table has to be large for the plan to mean anything.
    Fill(100000);
    struct Case {
        const char* name;
        int ordinal;
        const char* before;  // run first, then ANALYZE
        const char* planned;
    };
    const Case cases[] = {
        {"FingerIndex without an index: the plan shows a scan", 3, "", "Seq Scan"},
        {"Serial, the key", 1, "", "Index"},
        {"FingerIndex with an index", 3, "CREATE INDEX ByFinger ON Fingerprints (FingerIndex)",
         "Index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ANALYZE gives the planner the row counts and value spread it chooses by. An empty
        // `before` leaves a leading semicolon, which the server accepts as an empty statement.
        raw_->Exec(std::string(c.before) + ";ANALYZE Fingerprints");
        const std::unique_ptr<TableAccess> table = connection_->OpenTable("Fingerprints");
        // Fill makes Serial and FingerIndex equal, so looking for 42 in either column finds the
        // row with key 42.
        EXPECT_EQ(table->FindRows(c.ordinal, 42).keys, std::vector<std::int64_t>{42});
        const std::string plan = ztd::ado::LookupPlan(*table, c.ordinal, 42);
        EXPECT_NE(plan.find(c.planned), std::string::npos) << plan;
        // "Index" also matches "Index Only Scan" and "Bitmap Index Scan", so the choice among them
        // is left to the planner. What must not appear beside it is a sequential scan.
        if (std::string(c.planned) == "Index") {
            EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
        }
    }
}

// ---- Changes ----

TEST_F(PostgresFingerprintsTest, BytesAndTextReachTheServerUnchanged) {
    // All 256 byte values, zero among them, so a conversion through C strings or a text encoding
    // would cut or change the template.
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte += static_cast<char>(b);
    }
    // The longest template that the table accepts, made of zero bytes: any use of strlen on it
    // would give 0. One byte more is refused below.
    const std::string largest(1024, '\0');
    // The three characters take 2, 3 and 4 bytes in UTF-8. The server must count 3 characters and
    // 9 bytes, which gives the "3,9" below.
    const std::string utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8D";  // é € and a thumb
    Row stored;
    const std::int64_t key =
        table_->Insert(Record(utf8, 1, Blob(everyByte), Blob(largest), Txt(utf8)), stored);
    EXPECT_EQ(Describe(stored),
              Stored(key, Record(utf8, 1, Blob(everyByte), Blob(largest), Txt(utf8))));
    // The server builds the same 256 bytes itself and hashes them, so both sides are computed
    // without the provider. lpad matters for the values below 16: 10 is 'a' in hex and has to
    // become '0a' for decode to read pairs.
    EXPECT_EQ(raw_->Text("SELECT md5(Template1) || length(Template2) FROM Fingerprints"),
              raw_->Text("SELECT md5(decode(string_agg(lpad(to_hex(g), 2, '0'), '' ORDER BY g), "
                         "'hex')) || 1024 FROM generate_series(0, 255) AS g"));
    EXPECT_EQ(raw_->Text("SELECT length(Memo) || ',' || octet_length(Memo) FROM Fingerprints"),
              "3,9");

    struct Case {
        const char* name;
        std::vector<ColumnWrite> record;
        const char* part;
    };
    // Each record breaks one rule, and all are reported as integrity violations, whether the
    // provider or the server refuses them. The text "a\0b" is given its length, 3, since the
    // literal would otherwise end after the "a".
    const Case refused[] = {
        {"template over 1024 bytes", Record("a", 2, Blob(std::string(1025, 'x'))),
         "check constraint"},
        {"text with a NUL", Record(std::string("a\0b", 3), 2), "NUL"},
        {"text that is not UTF-8", Record("a", 2, Null(), Null(), Txt("\xFF\xFE")),
         "invalid byte sequence"},
        {"UserID of 51 characters", Record(std::string(51, 'u'), 2), "value too long"},
        {"Memo of 51 characters in 102 bytes", Record("a", 2, Null(), Null(), Txt([] {
                                                          std::string memo;
                                                          for (int i = 0; i < 51; ++i) {
                                                              memo += "\xC3\xA9";
                                                          }
                                                          return memo;
                                                      }())),
         "check constraint"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ExpectError(ErrorOf([&] { table_->Insert(c.record, stored); }), kIntegrityViolation,
                    c.part);
    }
    // The one row is the one inserted first, so no refused record was stored, not even a shortened
    // one.
    EXPECT_EQ(raw_->Text("SELECT COUNT(*) FROM Fingerprints"), "1");
}

TEST_F(PostgresFingerprintsTest, TwoConnectionsInsertingAtOnceGetDistinctSerials) {
    constexpr int kWriters = 4;
    constexpr int kRowsEach = 100;
    // Both vectors have their full size before the threads start and each writer touches only its
    // own element, so they need no lock. `ready` is the one variable that the threads share for
    // writing.
    std::vector<std::vector<std::int64_t>> keys(kWriters);
    std::vector<std::string> failures(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                const std::unique_ptr<ProviderConnection> connection = Open();
                const std::unique_ptr<TableAccess> table = connection->OpenTable("Fingerprints");
                // Start together, so that the inserts interleave.
                ++ready;
                // Waits until all four writers have opened their tables; opening takes longer than
                // an insert, and without this the first writer could be done before the last one
                // starts.
                while (ready.load() < kWriters) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kRowsEach; ++i) {
                    Row stored;
                    const std::vector<ColumnWrite> record = Record("w" + std::to_string(w), i);
                    keys[static_cast<std::size_t>(w)].push_back(table->Insert(record, stored));
                    if (Describe(stored) !=
                        Stored(keys[static_cast<std::size_t>(w)].back(), record)) {
                        throw std::runtime_error("stored row differs");
                    }
                }
            } catch (const ProviderError& error) {
                failures[static_cast<std::size_t>(w)] = error.description();
                // A writer that fails before the barrier still has to count itself, or the others
                // would spin for ever. If it fails later it is counted twice, which does no harm
                // because the loop tests for fewer than kWriters.
                ++ready;
            } catch (const std::exception& error) {
                failures[static_cast<std::size_t>(w)] = error.what();
                ++ready;
            }
        });
    }
    for (std::thread& writer : writers) {
        // Joining comes before the results are read: it makes what the threads wrote visible here
        // without further synchronisation.
        writer.join();
    }
    std::set<std::int64_t> distinct;
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(failures[static_cast<std::size_t>(w)], "") << "writer " << w;
        EXPECT_EQ(keys[static_cast<std::size_t>(w)].size(), static_cast<std::size_t>(kRowsEach));
        distinct.insert(keys[static_cast<std::size_t>(w)].begin(),
                        keys[static_cast<std::size_t>(w)].end());
    }
    // Four writers with 100 rows each must give 400 different keys; a key handed out twice would
    // make the set smaller. The count below asks the same of the table itself.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters * kRowsEach));
    EXPECT_EQ(raw_->Text("SELECT COUNT(DISTINCT Serial) FROM Fingerprints"),
              std::to_string(kWriters * kRowsEach));
}

// ---- Adding many rows ----

// `count` records of users "<prefix><i>".
std::vector<std::vector<ColumnWrite>> Records(std::size_t count, const std::string& prefix) {
    std::vector<std::vector<ColumnWrite>> rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(Record(prefix + std::to_string(i), 1, Blob(std::string(500, 'a')),
                              Blob(std::string(600, 'b')), Txt("memo")));
    }
    return rows;
}

// The server sees one statement for each chunk of rows, and a transaction's begin and end,
// or a savepoint, around them; once they are prepared, nothing else.
TEST_F(PostgresFingerprintsTest, InsertRowsRunsOneStatementForEachChunkOfRows) {
    constexpr std::size_t kChunk = ztd::ado::kPostgresInsertChunkRows;
    struct Case {
        const char* name;
        bool held;
        std::size_t rows;
        std::uint64_t besides;  // statements beyond one per chunk
    };
    const std::vector<Case> cases = {
        {"one row", false, 1, 0},
        {"one chunk", false, kChunk, 2},
        {"chunks and a part of one", false, 3 * kChunk + 5, 2},
        {"chunks and a part of one in a held transaction", true, 3 * kChunk + 5, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.held) {
            connection_->BeginTransaction();
        }
        const std::string users = "case" + std::to_string(i) + "_";
        const std::uint64_t chunks = (c.rows + kChunk - 1) / kChunk;
        for (int time = 1; time <= 3; ++time) {
            SCOPED_TRACE("call " + std::to_string(time));
            std::vector<std::int64_t> keys;
            std::vector<Row> returned;
            const std::uint64_t before = StatementsRun(*table_);
            table_->InsertRows(Records(c.rows, users + std::to_string(time) + "_"), {}, keys,
                               returned);
            const std::uint64_t ran = StatementsRun(*table_) - before;
            EXPECT_EQ(keys.size(), c.rows);
            EXPECT_GE(ran, chunks);
            // The first call prepares the statement of a whole chunk, the second that of the
            // part which ended the first too.
            EXPECT_LE(ran, chunks + c.besides + (time < 3 ? 1 : 0));
        }
        if (c.held) {
            connection_->CommitTransaction();
        }
        EXPECT_EQ(
            raw_->Text("SELECT COUNT(*) FROM Fingerprints WHERE UserID LIKE '" + users + "%'"),
            std::to_string(3 * c.rows));
    }
}

// Calls that end with parts of chunks of many sizes leave no more than two statements
// prepared, which go with the table.
TEST_F(PostgresFingerprintsTest, InsertRowsKeepsTwoStatementsHoweverTheRowsComeInLots) {
    constexpr std::size_t kChunk = ztd::ado::kPostgresInsertChunkRows;
    const std::size_t sizes[] = {5, 5, 7, 7, 9, kChunk + 3, kChunk + 3, 1, 1, 4, 4};
    std::int64_t next = 1;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        std::vector<std::int64_t> keys;
        std::vector<Row> returned;
        table_->InsertRows(Records(sizes[i], "c" + std::to_string(i) + "_"), {2}, keys, returned);
        ASSERT_EQ(keys.size(), sizes[i]);
        for (std::size_t row = 0; row < sizes[i]; ++row) {
            EXPECT_EQ(keys[row], next++);
            EXPECT_EQ(Describe(returned[row]),
                      Describe(Row{Txt("c" + std::to_string(i) + "_" + std::to_string(row))}));
        }
    }
    const std::string prepared = "SELECT COUNT(*) FROM pg_prepared_statements";
    EXPECT_EQ(Describe(Ask(*connection_, prepared)), Describe(Int(2)));
    table_.reset();
    EXPECT_EQ(Describe(Ask(*connection_, prepared)), Describe(Int(0)));
}

// Keys written move the sequence that gives the key, whatever kind of key has one, never
// below the next value it would give; a key without one is left alone.
TEST_F(PostgresProviderTest, KeysWrittenMoveTheSequenceOfTheKey) {
    struct Case {
        const char* key;                    // the column's type
        std::vector<std::int64_t> without;  // the keys of rows added then without one
    };
    const std::vector<Case> cases = {
        {"integer GENERATED BY DEFAULT AS IDENTITY", {8, 9}},
        {"serial", {8, 9}},
        {"bigint GENERATED BY DEFAULT AS IDENTITY (START WITH 100)", {100, 101}},
        {"integer", {}},
    };
    const std::unique_ptr<ProviderConnection> connection = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        raw_->Exec(std::string("DROP TABLE IF EXISTS Keyed; CREATE TABLE Keyed (Id ") + c.key +
                   " PRIMARY KEY, Note text DEFAULT 'none')");
        const std::unique_ptr<TableAccess> table = connection->OpenTable("Keyed");
        std::vector<std::int64_t> keys;
        std::vector<Row> returned;
        table->InsertRows({{{1, Int(5)}, {2, Txt("a")}}, {{1, Int(3)}, {2, Txt("b")}}}, {2}, keys,
                          returned);
        EXPECT_EQ(keys, (std::vector<std::int64_t>{5, 3}));
        Row stored;
        EXPECT_EQ(table->Insert({{1, Int(7)}, {2, Txt("c")}}, stored), 7);
        // Rows that write no column at all.
        if (c.without.empty()) {
            ExpectError(ErrorOf([&] {
                            table->InsertRows({{}, {}}, {2}, keys, returned);
                        }),
                        kIntegrityViolation, "null value");
        } else {
            table->InsertRows({{}, {}}, {2}, keys, returned);
            EXPECT_EQ(keys, c.without);
            EXPECT_EQ(Describe(returned.at(1)), Describe(Row{Txt("none")}));
        }
        EXPECT_EQ(raw_->Text("SELECT string_agg(Id::text, ',' ORDER BY Id) FROM Keyed"),
                  c.without.empty() ? "3,5,7"
                                    : "3,5,7," + std::to_string(c.without[0]) + "," +
                                          std::to_string(c.without[1]));
    }
}

// ---- The change log ----

// The version a whole scan of `table` ends with.
std::string ScanVersion(TableAccess& table) {
    std::unique_ptr<RowStream> stream = table.ScanRows();
    std::int64_t key = 0;
    Row row;
    while (stream->Next(key, row)) {
    }
    return stream->Version();
}

// What ChangesSince gives, as "key:user" for a row there and "key:gone" for one gone.
std::vector<std::string> DescribeChanges(const std::vector<ChangedRow>& changes) {
    std::vector<std::string> described;
    for (const ChangedRow& change : changes) {
        described.push_back(std::to_string(change.key) + ":" +
                            (change.present ? change.row.at(1).bytes : "gone"));
    }
    return described;
}

// Another connection changes rows; the log says which, of one moment, and from then on that
// nothing changed. Commits elsewhere on the server, even in the same schema, change nothing.
TEST_F(PostgresFingerprintsTest, ChangeLogTellsWhichRowsChangedSinceAScan) {
    InsertAll(*table_, kRecords);  // keys 1, 2, 3
    const std::string read = ScanVersion(*table_);
    std::vector<ChangedRow> changes;
    std::string now;
    EXPECT_FALSE(table_->ChangedSince(read));
    ASSERT_TRUE(table_->ChangesSince(read, changes, now));
    EXPECT_TRUE(changes.empty());

    raw_->Exec("CREATE TABLE Elsewhere (n integer); INSERT INTO Elsewhere VALUES (1)");
    EXPECT_FALSE(table_->ChangedSince(read));

    RawPg other(*server_, schema_);
    // Begun before the scan below and committed after it: the scan does not see its row, and
    // the log must still name it. A later transaction that ends first puts it among those the
    // scan's snapshot saw running.
    other.Exec("BEGIN; INSERT INTO Fingerprints (UserID, FingerIndex) VALUES ('late', 1)");
    raw_->Exec("INSERT INTO Elsewhere VALUES (2)");
    const std::string before = ScanVersion(*table_);
    other.Exec("COMMIT");
    other.Exec("UPDATE Fingerprints SET Memo = 'new' WHERE Serial = 2");
    other.Exec("DELETE FROM Fingerprints WHERE Serial = 1");
    other.Exec("UPDATE Fingerprints SET Memo = 'newer' WHERE Serial = 2");
    EXPECT_TRUE(table_->ChangedSince(before));
    ASSERT_TRUE(table_->ChangesSince(before, changes, now));
    const std::string late = raw_->Text("SELECT Serial FROM Fingerprints WHERE UserID = 'late'");
    EXPECT_EQ(DescribeChanges(changes),
              (std::vector<std::string>{"1:gone", "2:mia", late + ":late"}));
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(Describe(changes[1].row.at(5)), "text 'newer'");
    EXPECT_EQ(changes[2].row.size(), 6u);

    EXPECT_FALSE(table_->ChangedSince(now));
    ASSERT_TRUE(table_->ChangesSince(now, changes, now));
    EXPECT_TRUE(changes.empty());
    // A transaction that is still open when asked is not seen yet.
    other.Exec("BEGIN; DELETE FROM Fingerprints WHERE Serial = 3");
    EXPECT_FALSE(table_->ChangedSince(now));
    other.Exec("COMMIT");
    EXPECT_TRUE(table_->ChangedSince(now));
    ASSERT_TRUE(table_->ChangesSince(now, changes, now));
    EXPECT_EQ(DescribeChanges(changes), std::vector<std::string>{"3:gone"});
}

// Where the log cannot tell, the reader is sent to a whole read, and the question whether
// rows changed still has a careful answer.
TEST_F(PostgresFingerprintsTest, ChangeLogThatCannotTellSendsTheReaderToAWholeRead) {
    struct Case {
        const char* name;
        std::string change;  // between the scan and the questions
        bool changedRows;    // whether `change` changes a row
        std::size_t rowsAfter;
        bool logAfter;  // whether the log answers again after a whole read
    };
    const Case cases[] = {
        {"emptied", "TRUNCATE Fingerprints", true, 0, true},
        {"old entries dropped", "INSERT INTO Fingerprints_Changes (Serial) VALUES (NULL)", false, 3,
         true},
        {"entries deleted by hand", "DELETE FROM Fingerprints_Changes WHERE Serial = 2", false, 3,
         true},
        {"the log emptied by hand", "TRUNCATE Fingerprints_Changes", false, 3, true},
        {"a trigger disabled",
         "ALTER TABLE Fingerprints DISABLE TRIGGER Fingerprints_Changed; UPDATE Fingerprints SET "
         "Memo = 'unlogged' WHERE Serial = 1",
         true, 3, false},
        {"a trigger disabled and enabled again",
         "ALTER TABLE Fingerprints DISABLE TRIGGER Fingerprints_Changed; UPDATE Fingerprints SET "
         "Memo = 'unlogged' WHERE Serial = 1; ALTER TABLE Fingerprints ENABLE ALWAYS TRIGGER "
         "Fingerprints_Changed",
         true, 3, true},
        {"a trigger that fires only for origin sessions",
         "ALTER TABLE Fingerprints ENABLE TRIGGER Fingerprints_Added", false, 3, false},
        {"the log dropped", "DROP TABLE Fingerprints_Changes", false, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_->Exec(
            "DROP TABLE IF EXISTS Fingerprints, Fingerprints_Changes; DROP FUNCTION IF "
            "EXISTS Fingerprints_Note_Changes();" +
            std::string(kSchema));
        const std::unique_ptr<TableAccess> table = connection_->OpenTable("Fingerprints");
        InsertAll(*table, kRecords);
        const std::string read = ScanVersion(*table);
        raw_->Exec(c.change);
        std::vector<ChangedRow> changes;
        std::string now = "untouched";
        EXPECT_FALSE(table->ChangesSince(read, changes, now));
        EXPECT_EQ(now, "untouched");
        if (c.changedRows) {
            EXPECT_TRUE(table->ChangedSince(read));
        }
        // The table still reads whole; where the log is whole again, it answers from then on
        // (otherwise the server's snapshot does, which other tests' commits move).
        EXPECT_EQ(ScannedKeys(*table).size(), c.rowsAfter);
        const std::string again = ScanVersion(*table);
        if (c.logAfter) {
            EXPECT_FALSE(table->ChangedSince(again));
            EXPECT_TRUE(table->ChangesSince(again, changes, now));
        }
        EXPECT_EQ(SessionStates(), "idle");
    }
}

// A table made without the log (or whose key is not its serial) refreshes from its snapshot.
TEST_F(PostgresFingerprintsTest, TableWithoutAChangeLogCannotTellWhichRowsChanged) {
    raw_->Exec(
        "DROP TABLE Fingerprints_Changes; DROP FUNCTION Fingerprints_Note_Changes() "
        "CASCADE");
    const std::unique_ptr<TableAccess> table = connection_->OpenTable("Fingerprints");
    InsertAll(*table, kRecords);
    const std::string read = ScanVersion(*table);
    std::vector<ChangedRow> changes;
    std::string now;
    EXPECT_FALSE(table->ChangesSince(read, changes, now));
    raw_->Exec("UPDATE Fingerprints SET Memo = 'x' WHERE Serial = 1");
    EXPECT_TRUE(table->ChangedSince(read));
    EXPECT_FALSE(table->ChangesSince(read, changes, now));
}

// ---- Server failures ----

// A BEFORE trigger that skips one row of many: no error from the server, yet fewer rows; the
// others are not kept, in autocommit nor in a held transaction, which goes on.
TEST_F(PostgresFingerprintsTest, TriggerThatSkipsARowFailsInsertRowsWhole) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t skipped;
        bool held;
    };
    const std::size_t many = 2 * ztd::ado::kPostgresInsertChunkRows + 10;
    const std::vector<Case> cases = {
        {"the second of three", 3, 1, false},
        {"one in the second chunk", many, many - 20, false},
        {"the second of three in a held transaction", 3, 1, true},
        {"one in the second chunk in a held transaction", many, many - 20, true},
    };
    raw_->Exec(
        "CREATE FUNCTION Skip() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raw_->Exec(
            "CREATE TRIGGER Skip BEFORE INSERT ON Fingerprints FOR EACH ROW WHEN "
            "(NEW.UserID = 'u" +
            std::to_string(c.skipped) + "') EXECUTE FUNCTION Skip()");
        if (c.held) {
            connection_->BeginTransaction();
        }
        std::vector<std::int64_t> keys;
        std::vector<Row> returned;
        ExpectError(ErrorOf([&] { table_->InsertRows(Records(c.rows, "u"), {}, keys, returned); }),
                    kIntegrityViolation, "trigger");
        EXPECT_TRUE(keys.empty());
        if (c.held) {
            Row stored;
            table_->Insert(Record("after", 1), stored);
            connection_->CommitTransaction();
        }
        EXPECT_EQ(SessionStates(), "idle");
        EXPECT_EQ(raw_->Column("UserID"), c.held ? "after" : "<null>");
        raw_->Exec("DROP TRIGGER Skip ON Fingerprints; DELETE FROM Fingerprints");
    }
}

TEST_F(PostgresFingerprintsTest, TriggerThatSkipsTheInsertIsReported) {
    // A BEFORE trigger that returns NULL makes the server drop the row without an error: the
    // statement succeeds and returns no row. Insert has to notice the missing row and raise the
    // error itself, or the caller would get a key for a row that does not exist.
    raw_->Exec(
        "CREATE FUNCTION Skip() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$;"
        "CREATE TRIGGER Skip BEFORE INSERT ON Fingerprints FOR EACH ROW EXECUTE FUNCTION Skip()");
    Row stored;
    ExpectError(ErrorOf([&] { table_->Insert(Record("a", 1), stored); }), kIntegrityViolation,
                "trigger");
    EXPECT_EQ(raw_->Text("SELECT COUNT(*) FROM Fingerprints"), "0");
}

TEST_F(PostgresFingerprintsTest, TableLockedByAnotherConnectionStopsAtTheLockTimeout) {
    InsertAll(*table_, kRecords);
    // The timeout is set on the provider's session, so that each blocked call ends after a tenth
    // of a second and not when the lock is released.
    connection_->Execute("SET lock_timeout = '100ms'", false, nullptr);
    // ACCESS EXCLUSIVE is the one table lock that also blocks plain reads, so every kind of access
    // meets it. It lasts until the COMMIT below, because raw_ stays inside the transaction.
    raw_->Exec("BEGIN; LOCK TABLE Fingerprints IN ACCESS EXCLUSIVE MODE");
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        // The capture renames `access` to itself because C++17 does not let a lambda capture a
        // structured binding directly.
        ExpectError(ErrorOf([&, &access = access] { access(*table_); }), kLockViolation,
                    "lock timeout");
    }
    raw_->Exec("COMMIT");
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        // The same TableAccess is used again, so a timeout must leave its session and statements
        // fit for further calls.
        EXPECT_NO_THROW(access(*table_));
    }
}

TEST(PostgresServerLoss,
     RestartFailsTheNextCallsUntilRenewedAndANewConnectionSeesEveryCommittedRow) {
    if (!SharedServer()) {
        ZTD_SKIP_POSTGRES_TEST("ZTD_TEST_PG_HOST is not set; scripts/test.sh starts a server");
    }
    PrivateServer own;
    ASSERT_TRUE(own.server()) << "scripts/pg_server.sh could not start a server";
    const Server& server = *own.server();
    RawPg(server).Exec(kSchema);
    auto open = [&] {
        return OpenPostgresConnection(ConnectionString::Parse(Settings(server)), nullptr,
                                      server.password.c_str());
    };
    // More than the connection buffers hold: the server is still sending when it goes.
    const int filled = 20000;
    const std::unique_ptr<ProviderConnection> before = open();
    before->Execute(FillSql(filled, 1000), false, nullptr);
    const std::unique_ptr<TableAccess> table = before->OpenTable("Fingerprints");
    Row stored;
    const std::int64_t last = table->Insert(Record("last", 1), stored);
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        access(*table);  // every statement prepared on the old session
    }
    const std::vector<std::int64_t> committed = table->ScanKeys();
    ASSERT_EQ(committed.size(), static_cast<std::size_t>(filled + 1));  // one deleted, one added
    ASSERT_EQ(committed.back(), last + 1);
    std::unique_ptr<RowStream> stream = table->ScanRows();
    std::int64_t key = 0;
    Row row;
    std::vector<std::int64_t> streamed;
    ASSERT_TRUE(stream->Next(key, row));
    streamed.push_back(key);

    ASSERT_TRUE(own.Restart());

    // The scan may read the rows that had come, then fails: no row is made up, none skipped.
    const ProviderError scanError = ErrorOf([&] {
        while (stream->Next(key, row)) {
            streamed.push_back(key);
        }
    });
    EXPECT_EQ(Hex(scanError.hr()), Hex(kConnectionLost)) << scanError.description();
    ASSERT_LT(streamed.size(), committed.size());
    EXPECT_EQ(streamed, std::vector<std::int64_t>(
                            committed.begin(),
                            committed.begin() + static_cast<std::ptrdiff_t>(streamed.size())));
    // No silent reconnection: every later call fails too.
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        const ProviderError error = ErrorOf([&, &access = access] { access(*table); });
        EXPECT_EQ(Hex(error.hr()), Hex(kConnectionLost)) << error.description();
        EXPECT_FALSE(error.description().empty());
    }
    EXPECT_EQ(Hex(ErrorOf([&] { before->Execute("SELECT 1", false, nullptr); }).hr()),
              Hex(kConnectionLost));

    // Until it is renewed: then the table opened on the old session works again, its
    // statements prepared anew, and a renewal of a connection that works does nothing.
    EXPECT_TRUE(before->Renew());
    EXPECT_FALSE(before->Renew());
    EXPECT_EQ(table->ScanKeys(), committed);
    EXPECT_EQ(ScannedKeys(*table), committed);
    for (const auto& [name, access] : provider_test::EveryAccess()) {
        SCOPED_TRACE(name);
        if (name == std::string("Insert")) {  // its row went in before the restart
            EXPECT_EQ(Hex(ErrorOf([&, &access = access] { access(*table); }).hr()),
                      Hex(kIntegrityViolation));
        } else {
            EXPECT_NO_THROW(access(*table));
        }
    }

    // A new connection works and sees exactly what was committed.
    const std::unique_ptr<ProviderConnection> after = open();
    const std::unique_ptr<TableAccess> again = after->OpenTable("Fingerprints");
    EXPECT_EQ(again->ScanKeys(), committed);
    EXPECT_EQ(ScannedKeys(*again), committed);
    EXPECT_NO_THROW(again->Insert(Record("after", 1), stored));

    // A server that is gone: the open connection fails, and so does a new one.
    ASSERT_TRUE(own.Stop());
    EXPECT_EQ(Hex(ErrorOf([&] { again->ScanKeys(); }).hr()), Hex(kConnectionLost));
    ExpectError(ErrorOf([&] { open(); }), kServerUnreachable, "Connection refused");
    EXPECT_EQ(Hex(ErrorOf([&] { table->ScanKeys(); }).hr()), Hex(kConnectionLost));
    ExpectError(ErrorOf([&] { before->Renew(); }), kServerUnreachable, "Connection refused");
    ExpectError(ErrorOf([&] { before->Renew(); }), kServerUnreachable, "Connection refused");
}

// ---- The mapping ----

TEST(PostgresErrorMapping, ConditionsFallUnderTheirClass) {
    struct Case {
        const char* code;
        HRESULT hr;
    };
    // A class does not always decide the result. In class 22, 22001 and 22P02 concern the stored
    // value and count as integrity violations, while 22012 is an error in the command. In class
    // 57, 57P01 ends a session that existed, but 57P03 turns away a new one. Unknown codes, a bare
    // "23" and a null pointer all give E_FAIL.
    const Case cases[] = {
        {"23505", kIntegrityViolation},  // unique_violation
        {"23514", kIntegrityViolation},  // check_violation
        {"23502", kIntegrityViolation},  // not_null_violation
        {"23503", kIntegrityViolation},  // foreign_key_violation
        {"P0001", kIntegrityViolation},  // raise_exception
        {"22001", kIntegrityViolation},  // string_data_right_truncation
        {"22P02", kIntegrityViolation},  // invalid_text_representation
        {"22012", kErrorsInCommand},     // division_by_zero
        {"42P01", kNoSuchTable},
        {"42703", kErrorsInCommand},  // undefined_column
        {"42601", kErrorsInCommand},  // syntax_error
        {"42501", kPermissionDenied},
        {"25006", kPermissionDenied},
        {"25P02", kErrorsInCommand},  // in_failed_sql_transaction
        {"28P01", kLoginFailed},
        {"28000", kLoginFailed},
        {"3D000", kNoSuchDatabase},
        {"40001", kLockViolation},  // serialization_failure
        {"40P01", kLockViolation},  // deadlock_detected
        {"55P03", kLockViolation},
        {"53200", E_OUTOFMEMORY},
        {"53100", E_FAIL},  // disk_full
        {"53300", kServerUnreachable},
        {"57P01", kConnectionLost},
        {"57P02", kConnectionLost},
        {"57P03", kServerUnreachable},
        {"08006", kConnectionLost},
        {"XX000", E_FAIL},
        {"ZZ999", E_FAIL},
        {"23", E_FAIL},  // a class alone is no code
        {kClientConnectionLost, kConnectionLost},
        {kClientNoServer, kServerUnreachable},
        {kClientNoPassword, kLoginFailed},
        {kClientOutOfMemory, E_OUTOFMEMORY},
        {kClientFailure, E_FAIL},
        {nullptr, E_FAIL},
    };
    for (const Case& c : cases) {
        // The last case has a null code, which must not be passed on as trace text.
        SCOPED_TRACE(c.code != nullptr ? c.code : "null");
        EXPECT_EQ(Hex(MapPostgresError(c.code)), Hex(c.hr));
    }
}

TEST(PostgresErrorMapping, PasswordsAreScrubbedFromDescriptions) {
    struct Case {
        const char* text;
        const char* password;
        const char* expected;
    };
    // Each occurrence becomes eight asterisks whatever the password's length, so the length is not
    // given away; two in a row give sixteen. The password "*" occurs in its own replacement, so
    // the search has to go on after the inserted text or it would never end. An empty or null
    // password must leave the text as it is, although an empty string matches at every position.
    const Case cases[] = {
        {"database \"Hunter2\" does not exist", "Hunter2", "database \"********\" does not exist"},
        {"Hunter2Hunter2 and Hunter2", "Hunter2", "**************** and ********"},
        {"a*b", "*", "a********b"},
        {"nothing to hide", "", "nothing to hide"},
        {"nothing to hide", nullptr, "nothing to hide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WithoutPassword(c.text, c.password), c.expected);
    }
}

}  // namespace
