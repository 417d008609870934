/*
 * Decides whether a test's engine can be used here, builds the matching database, and talks to
 * PostgreSQL through a raw libpq connection. SkipReason asks for the server first and the ODBC
 * driver second, and NewTestDatabase throws that same reason when it is not empty. A
 * PostgresDatabase keeps its rows apart by a schema name of its own, which its raw connection
 * receives as a connection option and the library's connections receive through PGOPTIONS. That
 * variable belongs to the whole process, so the databases share it along with the saved original
 * value, and ConnectionString must be the last step before an open. PrivatePgServer runs the
 * server script in a child process and reads the new server's settings from a file the script
 * leaves.
 */
#include "support/test_database.h"

#if defined(ZTD_HAVE_POSTGRES)
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "support/fingerprint_file.h"
#include "support/temp_dir.h"
#include "support/test_schemas.h"

namespace store_test {

const char kPostgresSchema[] = ZTD_POSTGRES_SCHEMA;

std::string EngineName(const testing::TestParamInfo<Engine>& info) {
    switch (info.param) {
        case Engine::kSqlite:
            return "SQLite";
        case Engine::kPostgres:
            return "PostgreSQL";
        case Engine::kOdbcSqlite:
            return "OdbcSQLite";
        case Engine::kOdbcPostgres:
            break;
    }
    // Reached for kOdbcPostgres, whose case breaks out of the switch so that the function ends in
    // a return.
    return "OdbcPostgreSQL";
}

const char* OdbcDriverOf(Engine engine) {
    return EngineBehind(engine) == Engine::kSqlite ? "SQLite3" : "PostgreSQL Unicode";
}

namespace {

// Only the exact text "1" counts; unset, empty, "0" or "true" all read as not required.
bool Required(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::string(value) == "1";
}

// Why the PostgreSQL server cannot be reached here, or empty.
std::string NoServerReason() {
#if defined(ZTD_HAVE_POSTGRES)
    if (!SharedPgServer()) {
        return "ZTD_TEST_PG_HOST is not set; scripts/test.sh starts a PostgreSQL server";
    }
    return std::string();
#else
    return "this build has no PostgreSQL provider";
#endif
}

// Why `engine`'s ODBC driver cannot be used here, or empty. The driver manager lists the
// drivers registered with it as "[name]" lines.
std::string NoDriverReason(Engine engine) {
#if defined(ZTD_HAVE_ODBC)
    // The answer is kept per engine for the life of the process, so odbcinst runs once for each
    // engine asked about, and a driver registered later is not noticed.
    static std::map<Engine, std::string> reasons;
    const auto known = reasons.find(engine);
    if (known != reasons.end()) {
        return known->second;
    }
    std::string listed;
    // When the command cannot be run, the list stays empty and the driver counts as not
    // registered.
    if (std::FILE* list = popen("odbcinst -q -d 2>/dev/null", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, list) != nullptr) {
            listed += buffer;
        }
        pclose(list);
    }
    // The brackets make the match cover the whole name: "[PostgreSQL Unicode]" is not found in a
    // line such as "[PostgreSQL Unicode(x64)]".
    const std::string wanted = std::string("[") + OdbcDriverOf(engine) + "]";
    std::string reason;
    if (listed.find(wanted) == std::string::npos) {
        reason = std::string("the ODBC driver \"") + OdbcDriverOf(engine) +
                 "\" is not registered (odbcinst -q -d); scripts/deps.sh installs it";
    }
    reasons[engine] = reason;
    return reason;
#else
    (void)engine;
    return "this build has no ODBC provider (unixODBC was not found)";
#endif
}

}  // namespace

std::string SkipReason(Engine engine) {
    std::string reason;
    if (EngineBehind(engine) == Engine::kPostgres) {
        reason = NoServerReason();
    }
    // The driver is looked up only once the server is known to be there, so kOdbcPostgres without
    // a server reports the server, and SkipRefused relies on the same order.
    if (reason.empty() && ThroughOdbc(engine)) {
        reason = NoDriverReason(engine);
    }
    return reason;
}

// The requirement consulted is the one for whatever is missing first. For kOdbcPostgres without a
// server that is the PostgreSQL one alone; with a server it is ZTD_TEST_REQUIRE_ODBC. kSqlite is
// never refused, as neither half applies to it.
bool SkipRefused(Engine engine) {
    const bool noServer = EngineBehind(engine) == Engine::kPostgres && !NoServerReason().empty();
    return (noServer && ZtdTestPostgresRequired()) ||
           (!noServer && ThroughOdbc(engine) && Required("ZTD_TEST_REQUIRE_ODBC"));
}

// The folder, name and SQLite schema matter only to the two file engines; the PostgreSQL ones
// ignore them and get a new schema on the shared server.
std::unique_ptr<TestDatabase> NewTestDatabase(Engine engine, const TempDir& dir,
                                              const std::string& name, const char* sqliteSchema) {
    const std::string reason = SkipReason(engine);
    if (!reason.empty()) {
        throw std::runtime_error(reason);
    }
    const char* schema = sqliteSchema != nullptr ? sqliteSchema : kSchema;
    switch (engine) {
        case Engine::kSqlite:
            return std::make_unique<FingerprintFile>(dir.File(name), schema);
        case Engine::kOdbcSqlite:
            return std::make_unique<OdbcSqliteFile>(dir.File(name), schema);
        default:
            break;
    }
#if defined(ZTD_HAVE_POSTGRES)
    const std::optional<PgServer> server = SharedPgServer();
    if (server) {
        if (engine == Engine::kOdbcPostgres) {
            return std::make_unique<OdbcPostgresDatabase>(*server);
        }
        return std::make_unique<PostgresDatabase>(*server);
    }
#endif
    throw std::runtime_error(SkipReason(engine));
}

// ---- The server ----

namespace {

// Takes the first line without its newline. A file that cannot be opened gives an empty secret
// rather than an error.
std::string ReadSecret(const std::string& path) {
    std::ifstream file(path);
    std::string secret;
    std::getline(file, secret);
    return secret;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// The host alone decides whether there is a server; the other variables may be empty and are
// passed on as they are. The environment and the password file are read again on each call.
std::optional<PgServer> SharedPgServer() {
    if (Env("ZTD_TEST_PG_HOST").empty()) {
        return std::nullopt;
    }
    return PgServer{Env("ZTD_TEST_PG_HOST"), Env("ZTD_TEST_PG_PORT"), Env("ZTD_TEST_PG_DATABASE"),
                    Env("ZTD_TEST_PG_USER"), ReadSecret(Env("ZTD_TEST_PG_PASSWORD_FILE"))};
}

std::string PgSettings(const PgServer& server) {
    return "Provider=PostgreSQL;Host=" + server.host + ";Port=" + server.port +
           ";Database=" + server.database + ";User ID=" + server.user;
}

#if defined(ZTD_HAVE_POSTGRES)
// Binding with port 0, left by the zeroed address, makes the system choose a free port, and
// getsockname reads back which one. The socket never listens, and if binding fails the answer is
// port 1.
std::string ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::string port = "1";
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = std::to_string(ntohs(address.sin_port));
    }
    close(fd);
    return port;
}

// ---- PostgresDatabase ----

namespace {

// PGOPTIONS as it was before any PostgresDatabase set it.
struct SavedOptions {
    bool saved = false;
    // Tells a PGOPTIONS that was set but empty from one that was not set, since the first is put
    // back and the second is removed.
    bool present = false;
    std::string value;
};
SavedOptions savedOptions;

// Only the first call saves the old value; a later one would save another database's options as if
// they were the original. libpq reads PGOPTIONS when it connects, so connections already open keep
// their schema.
void SetLibpqOptions(const std::string& options) {
    if (!savedOptions.saved) {
        const char* before = std::getenv("PGOPTIONS");
        savedOptions = {true, before != nullptr, before != nullptr ? before : ""};
    }
    setenv("PGOPTIONS", options.c_str(), 1);
}

// Acts only while PGOPTIONS still holds `mine`. With databases A and then B made, destroying A
// first leaves B's options in place, and destroying B afterwards brings back the original.
void RestoreLibpqOptions(const std::string& mine) {
    const char* now = std::getenv("PGOPTIONS");
    if (!savedOptions.saved || now == nullptr || mine != now) {
        return;  // another database's options, or none of ours
    }
    if (savedOptions.present) {
        setenv("PGOPTIONS", savedOptions.value.c_str(), 1);
    } else {
        unsetenv("PGOPTIONS");
    }
}

struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// A statement without a result set ends in PGRES_COMMAND_OK, a query in PGRES_TUPLES_OK even with
// no rows. A null result, as on a lost connection, has the status PGRES_FATAL_ERROR and so counts
// as failed.
bool Succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The value arrives in bytea's text form and has to be decoded. The explicit size keeps zero bytes
// inside a template, and the decoded buffer belongs to libpq, hence PQfreemem.
std::string Bytea(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column)) {
        return std::string();
    }
    std::size_t size = 0;
    unsigned char* bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column)), &size);
    std::string value(reinterpret_cast<const char*>(bytes), size);
    PQfreemem(bytes);
    return value;
}

std::string TextAt(const PGresult* result, int row, int column) {
    return PQgetisnull(result, row, column) ? std::string() : PQgetvalue(result, row, column);
}

}  // namespace

// The process id and a counter give names such as ztd_store_4711_2, so parallel test processes and
// several databases in one process do not meet. The first DROP clears what an earlier process with
// the same id may have left. Connect comes first although its search_path names a schema not yet
// made, which PostgreSQL accepts.
PostgresDatabase::PostgresDatabase(const PgServer& server, bool withTable) : server_(server) {
    static int counter = 0;
    schema_ = "ztd_store_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    Connect();
    Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    if (withTable) {
        CreateTable();
    }
    SetLibpqOptions(Options());
}

void PostgresDatabase::Connect() {
    // The raw connection names the schema itself, so that PGOPTIONS does not reach it.
    const std::string options = "-c search_path=" + schema_;
    // Keys and values pair up by position and both end in null, so an entry added to one needs its
    // partner in the other.
    const char* keys[] = {"host",     "port",    "dbname",          "user",
                          "password", "options", "client_encoding", nullptr};
    const char* values[] = {server_.host.c_str(),
                            server_.port.c_str(),
                            server_.database.c_str(),
                            server_.user.c_str(),
                            server_.password.c_str(),
                            options.c_str(),
                            "UTF8",
                            nullptr};
    raw_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(raw_) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot connect to PostgreSQL: " << PQerrorMessage(raw_);
        return;
    }
    // Drops notices, such as the one for a DROP ... IF EXISTS that finds nothing, which libpq
    // would otherwise print to stderr.
    PQsetNoticeReceiver(
        raw_, [](void*, const PGresult*) {}, nullptr);
    // A store that leaves a lock behind fails the test instead of stalling it.
    Exec("SET lock_timeout = '10s'");
}

// A new session starts without the old one's settings, so it goes through Connect, which sets the
// search path, the notice receiver and the lock timeout again.
void PostgresDatabase::Reconnect() {
    PQfinish(raw_);
    raw_ = nullptr;
    Connect();
}

PostgresDatabase::~PostgresDatabase() {
    RestoreLibpqOptions(Options());
    // Quietly: a schema left behind on a lost connection is gone with the throwaway server.
    PQclear(PQexec(raw_, ("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").c_str()));
    PQfinish(raw_);
}

// Computed afresh from readOnly_, so MakeReadOnly takes effect with the next ConnectionString and
// not on sessions already open.
std::string PostgresDatabase::Options() const {
    return "-c search_path=" + schema_ + (readOnly_ ? " -c default_transaction_read_only=on" : "");
}

std::string PostgresDatabase::ConnectionString(const std::string& settings) const {
    SetLibpqOptions(Options());
    return PgSettings(server_) + (settings.empty() ? "" : ";" + settings);
}

std::string OdbcPgSettings(const PgServer& server, const std::string& database) {
    return std::string("Driver={") + OdbcDriverOf(Engine::kOdbcPostgres) +
           "};Server=" + server.host + ";Port=" + server.port + ";Database=" + database +
           ";UID=" + server.user;
}

std::string OdbcPostgresDatabase::ConnectionString(const std::string& settings) const {
    // PGOPTIONS still reaches the driver's libpq, for what MakeReadOnly asks.
    PostgresDatabase::ConnectionString();
    // BoolsAsChar=0: a boolean comes as the number it is, as through the engine's provider.
    return OdbcPgSettings(server(), server().database) + ";ConnSettings=\"SET search_path TO " +
           schema() + "\";BoolsAsChar=0" + (settings.empty() ? "" : ";" + settings);
}

std::string OdbcPostgresDatabase::MissingDatabaseConnectionString() const {
    return OdbcPgSettings(server(), schema() + "_missing");
}

// Statements sent together run as one transaction unless they contain transaction commands of
// their own, so a failure in a later one also undoes the earlier ones. The connection's message is
// added because a null result carries none.
void PostgresDatabase::Exec(const std::string& sql) {
    const Result result(PQexec(raw_, sql.c_str()));
    if (!Succeeded(result.get())) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get()) << PQerrorMessage(raw_);
    }
}

std::string PostgresDatabase::Text(const std::string& sql) {
    const Result result(PQexec(raw_, sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get()) << PQerrorMessage(raw_);
        return "<null>";
    }
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
        return "<null>";
    }
    return PQgetvalue(result.get(), 0, 0);
}

// The statement really runs, so one that is not refused keeps its effects. A failure without a
// code, such as a lost connection, gives "no SQLSTATE" so that it is not taken for success.
std::string PostgresDatabase::RefusalOf(const std::string& sql) {
    const Result result(PQexec(raw_, sql.c_str()));
    if (Succeeded(result.get())) {
        return std::string();
    }
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "no SQLSTATE";
}

std::int64_t PostgresDatabase::Insert(const Entry& entry) {
    const std::string serial = std::to_string(entry.serial);
    const std::string finger = std::to_string(entry.fingerIndex);
    const char* values[] = {serial.c_str(),         entry.userID.c_str(),   finger.c_str(),
                            entry.template1.data(), entry.template2.data(), entry.memo.c_str()};
    // Lengths count only for the binary parameters, the two templates, which may hold zero bytes;
    // text parameters end at their null. An empty template is stored as a zero-length bytea, not
    // as NULL.
    const int lengths[] = {
        0, 0, 0, static_cast<int>(entry.template1.size()), static_cast<int>(entry.template2.size()),
        0};
    const int formats[] = {0, 0, 0, 1, 1, 0};
    const Oid types[] = {23, 25, 23, 17, 17, 25};  // integer, text, bytea
    // Serial 0 takes the identity's next value.
    const char* sql =
        "INSERT INTO Fingerprints (Serial, UserID, FingerIndex, Template1, Template2, Memo)"
        " VALUES (COALESCE(NULLIF($1, 0), nextval(pg_get_serial_sequence('fingerprints',"
        " 'serial'))), $2, $3, $4, $5, $6) RETURNING Serial";
    // For serial 0, NULLIF gives NULL and COALESCE goes on to nextval. For serial 7 it stops at 7
    // and the sequence does not move, which is why it is adjusted below.
    const Result result(PQexecParams(raw_, sql, 6, types, values, lengths, formats, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        ADD_FAILURE() << "insert of " << entry << ": " << PQresultErrorMessage(result.get());
        return 0;
    }
    const std::int64_t stored = std::stoll(PQgetvalue(result.get(), 0, 0));
    // The CASE yields the last serial handed out, and setval with two arguments makes the next one
    // follow its value. On a new sequence (last_value 1, not called) serial 7 gives GREATEST(7, 0)
    // = 7, so 8 comes next. After SetNextSerial(20), serial 7 gives GREATEST(7, 19) = 19, so 20
    // still comes next. The sequence's name is fetched first because FROM takes a name, not an
    // expression.
    if (entry.serial != 0) {
        // As AUTOINCREMENT does: the next serial comes after the largest one used.
        Exec("SELECT setval(pg_get_serial_sequence('fingerprints', 'serial'), GREATEST(" + serial +
             ", (SELECT CASE WHEN is_called THEN last_value ELSE last_value - 1 END FROM " +
             Text("SELECT pg_get_serial_sequence('fingerprints', 'serial')") + ")))");
    }
    return stored;
}

// The name is in lower case because PostgreSQL folds the unquoted Fingerprints that way. The
// schema condition leaves out the tables of other test databases on the same server.
bool PostgresDatabase::HasTable() {
    return Text("SELECT COUNT(*) FROM pg_tables WHERE schemaname = '" + schema_ +
                "' AND tablename = 'fingerprints'") == "1";
}

// When the query is refused, Text fails the test and returns "<null>", on which stoll throws, so
// no count comes back.
std::int64_t PostgresDatabase::Count(const std::string& where) {
    return std::stoll(Text("SELECT COUNT(*) FROM Fingerprints WHERE " + where));
}

std::vector<Entry> PostgresDatabase::Rows() {
    std::vector<Entry> rows;
    const Result result(
        PQexec(raw_,
               "SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo FROM Fingerprints"
               " ORDER BY Serial"));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        ADD_FAILURE() << "reading the rows: " << PQresultErrorMessage(result.get());
        return rows;
    }
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        rows.push_back({std::stoll(PQgetvalue(result.get(), row, 0)), TextAt(result.get(), row, 1),
                        std::stoll(PQgetvalue(result.get(), row, 2)), Bytea(result.get(), row, 3),
                        Bytea(result.get(), row, 4), TextAt(result.get(), row, 5)});
    }
    return rows;
}

std::string PostgresDatabase::BytesLiteral(const std::string& bytes) const {
    static const char digits[] = "0123456789abcdef";
    std::string literal = "'\\x";
    // Each byte becomes two digits, 0xAF giving "a" then "f". The cast to unsigned char matters
    // for bytes from 0x80 up, which could otherwise be negative and index outside the digits.
    for (const char c : bytes) {
        literal += digits[static_cast<unsigned char>(c) >> 4];
        literal += digits[static_cast<unsigned char>(c) & 15];
    }
    return literal + "'::bytea";
}

// The final false marks the value as not yet used, so the next serial is `serial` itself; without
// it the next would be serial + 1.
void PostgresDatabase::SetNextSerial(std::int64_t serial) {
    Exec("SELECT setval(pg_get_serial_sequence('fingerprints', 'serial'), " +
         std::to_string(serial) + ", false)");
}

// The texts are pasted into the SQL as they stand: a quote in `message` has to be doubled by the
// caller, and a % is a placeholder to RAISE. The fixed name allows one such trigger at a time, so
// AllowChanges comes before a second call. The function needs no RETURN, since it always raises.
void PostgresDatabase::RefuseChanges(const std::string& event, const std::string& condition,
                                     const std::string& message) {
    Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION '" +
         message + "'; END$$; CREATE TRIGGER refuse BEFORE " + event +
         " ON Fingerprints FOR EACH ROW" + (condition.empty() ? "" : " WHEN (" + condition + ")") +
         " EXECUTE FUNCTION refuse()");
}

void PostgresDatabase::AllowChanges() {
    // The trigger goes first because it depends on the function, which PostgreSQL refuses to drop
    // while the trigger uses it.
    Exec("DROP TRIGGER refuse ON Fingerprints; DROP FUNCTION refuse()");
}

std::string PostgresDatabase::MissingDatabaseConnectionString() const {
    PgServer missing = server_;
    missing.database = schema_ + "_missing";
    return PgSettings(missing);
}

// pg_database lists the databases of the whole server, so the question can be asked from this one.
// A failed query gives "<null>", which counts as existing.
bool PostgresDatabase::MissingDatabaseExists() {
    return Text("SELECT COUNT(*) FROM pg_database WHERE datname = '" + schema_ + "_missing'") !=
           "0";
}

// ---- PrivatePgServer ----

namespace {

// Runs scripts/pg_server.sh with `arguments`, its output kept out of the test's; its exit code.
int RunServerScript(const std::vector<std::string>& arguments) {
    const std::string script = Env("ZTD_TEST_PG_SERVER_SCRIPT");
    if (script.empty()) {
        return -1;
    }
    // execv wants writable char pointers, so the arguments are copied; argv points into these
    // strings, which must stay unchanged until the call.
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    std::string program = script;
    argv.push_back(program.data());
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
        (void)quiet;
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output that
        // the child inherited from the test program, and the caller sees 127 as a failed script.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A script ended by a signal has no exit code and gives -1, as do a missing script path and a
    // failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivatePgServer::PrivatePgServer() {
    char folder[] = "/tmp/ztd-pg-private.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return;
    }
    // Set before the start, so that the destructor runs "stop" on the folder even when the start
    // fails halfway; server_ then stays empty.
    dir_ = folder;
    if (RunServerScript({"start", dir_}) != 0) {
        return;
    }
    std::ifstream env(dir_ + "/env");
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(env, line);) {
        // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives A
        // the value "b=c". Lines without one are skipped, and a name absent from the file reads as
        // empty below.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    server_ = PgServer{values["ZTD_TEST_PG_HOST"], values["ZTD_TEST_PG_PORT"],
                       values["ZTD_TEST_PG_DATABASE"], values["ZTD_TEST_PG_USER"],
                       ReadSecret(values["ZTD_TEST_PG_PASSWORD_FILE"])};
}

PrivatePgServer::~PrivatePgServer() {
    if (!dir_.empty()) {
        RunServerScript({"stop", dir_});
    }
}

// Uses the same folder, and server_ keeps the settings read at the first start. Connections open
// before the restart are lost, which is what PostgresDatabase::Reconnect is for.
bool PrivatePgServer::Restart() {
    return RunServerScript({"restart", dir_}) == 0;
}

bool PrivatePgServer::Stop() {
    const bool stopped = RunServerScript({"stop", dir_}) == 0;
    // Cleared whether or not the script succeeded, so the destructor does not stop the server a
    // second time.
    dir_.clear();
    return stopped;
}

#endif  // ZTD_HAVE_POSTGRES

}  // namespace store_test
