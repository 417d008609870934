#include "schema.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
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

// ---- PostgreSQL ----

const char* const kPostgresFingerprintsSchema =
    "CREATE TABLE Fingerprints ("
    "Serial integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
    "UserID varchar(50) NOT NULL CHECK (octet_length(UserID) <= 50), "
    "FingerIndex integer NOT NULL, "
    "Template1 bytea CHECK (Template1 IS NULL OR length(Template1) <= 1024), "
    "Template2 bytea CHECK (Template2 IS NULL OR length(Template2) <= 1024), "
    "Memo varchar(100) CHECK (Memo IS NULL OR octet_length(Memo) <= 100), "
    "UNIQUE (UserID, FingerIndex))";

namespace {

constexpr int kDefaultConnectTimeoutSeconds = 15;  // as the library's

[[noreturn]] void BadConnectionString(const std::string& problem) {
    throw Failure(kExitUsage, "connection string: " + problem);
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string TrimBlanks(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The Key=Value pairs of a connection string, read as the library reads them: pairs separated
// by ';', blanks around keys and unquoted values ignored, a value quoted with " or ' (a doubled
// quote stands for one) may hold ';', keys compared without regard to case, a later key
// replacing an earlier one. Messages name keys, never values.
class Settings {
  public:
    explicit Settings(const std::string& text) {
        std::size_t pos = 0;
        int segment = 0;
        for (;;) {
            ++segment;
            while (pos < text.size() && IsBlank(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ';') {
                pos = ParsePair(text, pos, segment);
            }
            if (pos >= text.size()) {
                return;
            }
            ++pos;  // the ';'
        }
    }

    std::optional<std::string> Get(const std::string& key) const {
        for (const auto& [name, value] : pairs_) {
            if (Lowered(name) == Lowered(key)) {
                return value;
            }
        }
        return std::nullopt;
    }

    void RequireKnownKeys(const std::vector<std::string>& allowed) const {
        for (const auto& pair : pairs_) {
            bool known = false;
            for (const std::string& name : allowed) {
                known = known || Lowered(pair.first) == Lowered(name);
            }
            if (!known) {
                BadConnectionString("unknown key \"" + pair.first + "\" for PostgreSQL");
            }
        }
    }

    // A whole number from `low` to `high`, or nothing when the key is absent.
    std::optional<long long> WholeNumber(const std::string& key, long long low,
                                         long long high) const {
        const std::optional<std::string> text = Get(key);
        if (!text) {
            return std::nullopt;
        }
        long long number = 0;
        bool valid = !text->empty();
        for (const char c : *text) {
            valid = valid && c >= '0' && c <= '9' && number <= high;
            if (!valid) {
                break;
            }
            number = number * 10 + (c - '0');
        }
        if (!valid || number < low || number > high) {
            BadConnectionString("the value of \"" + key + "\" is not a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high));
        }
        return number;
    }

  private:
    // Reads the pair that starts at `pos`; returns the position of the ';' after it or the end.
    std::size_t ParsePair(const std::string& text, std::size_t pos, int segment) {
        const std::size_t keyBegin = pos;
        while (pos < text.size() && text[pos] != '=' && text[pos] != ';') {
            ++pos;
        }
        if (pos >= text.size() || text[pos] == ';') {
            BadConnectionString("segment " + std::to_string(segment) + " has no \"=\"");
        }
        const std::string key = TrimBlanks(text, keyBegin, pos);
        if (key.empty()) {
            BadConnectionString("segment " + std::to_string(segment) + " has an empty key");
        }
        ++pos;  // the '='
        while (pos < text.size() && IsBlank(text[pos])) {
            ++pos;
        }
        std::string value;
        if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
            const char quote = text[pos++];
            for (;;) {
                if (pos >= text.size()) {
                    BadConnectionString("the quoted value of \"" + key + "\" does not end");
                }
                const char c = text[pos++];
                if (c != quote) {
                    value += c;
                } else if (pos < text.size() && text[pos] == quote) {
                    value += quote;
                    ++pos;
                } else {
                    break;
                }
            }
            while (pos < text.size() && IsBlank(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ';') {
                BadConnectionString("text follows the quoted value of \"" + key + "\"");
            }
        } else {
            const std::size_t valueBegin = pos;
            while (pos < text.size() && text[pos] != ';') {
                ++pos;
            }
            value = TrimBlanks(text, valueBegin, pos);
        }
        for (auto& pair : pairs_) {
            if (Lowered(pair.first) == Lowered(key)) {
                pair.second = std::move(value);
                return pos;
            }
        }
        pairs_.emplace_back(key, std::move(value));
        return pos;
    }

    std::vector<std::pair<std::string, std::string>> pairs_;
};

// libpq keywords and their values, each value a string of its own.
class LibpqParameters {
  public:
    void Set(const char* keyword, const std::string& value) {
        keywords_.push_back(keyword);
        values_.push_back(value);
    }
    void SetIfGiven(const char* keyword, const std::optional<std::string>& value) {
        if (value && !value->empty()) {
            Set(keyword, *value);
        }
    }

    PGconn* Connect() const {
        std::vector<const char*> keywords(keywords_);
        keywords.push_back(nullptr);
        std::vector<const char*> values;
        for (const std::string& value : values_) {
            values.push_back(value.c_str());
        }
        values.push_back(nullptr);
        // expand_dbname = 0: a value is only ever that keyword's value.
        return PQconnectdbParams(keywords.data(), values.data(), 0);
    }

  private:
    std::vector<const char*> keywords_;
    std::vector<std::string> values_;
};

// The message of a libpq failure, on one line, with any trace of the password hidden.
std::string ServerMessage(const char* message, const char* password) {
    std::string text = message != nullptr ? message : "";
    if (password != nullptr && *password != '\0') {
        for (std::size_t at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 8)) {
            text.replace(at, std::strlen(password), "********");
        }
    }
    // One line, each run of white space one blank.
    std::string line;
    for (const char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (!space) {
            line += c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? "no reason given" : line;
}

struct ConnCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultCloser>;

// Runs `sql`; a failure ends the command with the server's message.
OwnedResult Run(PGconn* conn, const char* sql, const char* what, const char* password) {
    OwnedResult result(PQexec(conn, sql));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        // The server's own sentence, without the statement that libpq's message quotes.
        const char* primary =
            result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        throw Failure(
            kExitDatabase,
            std::string("cannot ") + what + ": " +
                ServerMessage(primary != nullptr ? primary : PQerrorMessage(conn), password));
    }
    return result;
}

}  // namespace

std::string CreatePostgresTable(const std::string& connectionString, const char* user,
                                const char* password, bool force) {
    const Settings settings(connectionString);
    const std::optional<std::string> provider = settings.Get("Provider");
    if (!provider || Lowered(*provider) != "postgresql") {
        throw Failure(kExitUsage,
                      "init --connection creates the table on PostgreSQL: the connection string "
                      "needs Provider=PostgreSQL (for an SQLite file, give its PATH)");
    }
    settings.RequireKnownKeys({"Provider", "Host", "Port", "Database", "Initial Catalog", "User ID",
                               "SSL Mode", "Connect Timeout", "Application Name"});
    const std::optional<std::string> database = settings.Get("Database");
    const std::optional<std::string> catalog = settings.Get("Initial Catalog");
    if (database && catalog && *database != *catalog) {
        BadConnectionString("\"Database\" and \"Initial Catalog\" name two databases");
    }
    const std::optional<long long> port = settings.WholeNumber("Port", 1, 65535);
    const long long timeout = settings.WholeNumber("Connect Timeout", 0, INT_MAX / 1000)
                                  .value_or(kDefaultConnectTimeoutSeconds);
    std::optional<std::string> sslMode = settings.Get("SSL Mode");
    if (sslMode) {
        static const char* const kModes[] = {"disable", "allow",     "prefer",
                                             "require", "verify-ca", "verify-full"};
        bool known = false;
        for (const char* mode : kModes) {
            known = known || Lowered(*sslMode) == mode;
        }
        if (!known) {
            BadConnectionString(
                "\"SSL Mode\" is none of disable, allow, prefer, require, verify-ca, "
                "verify-full");
        }
        sslMode = Lowered(*sslMode);
    }

    LibpqParameters parameters;
    parameters.SetIfGiven("host", settings.Get("Host"));
    if (port) {
        parameters.Set("port", std::to_string(*port));
    }
    parameters.SetIfGiven("dbname", database ? database : catalog);
    parameters.SetIfGiven(
        "user", user != nullptr ? std::optional<std::string>(user) : settings.Get("User ID"));
    if (password != nullptr) {
        parameters.Set("password", password);
    }
    parameters.SetIfGiven("sslmode", sslMode);
    parameters.Set("connect_timeout", std::to_string(timeout));
    parameters.Set("application_name", settings.Get("Application Name").value_or("ztdb"));
    parameters.Set("client_encoding", "UTF8");

    const std::unique_ptr<PGconn, ConnCloser> conn(parameters.Connect());
    if (!conn) {
        throw Failure(kExitDatabase, "cannot connect to PostgreSQL: out of memory");
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw Failure(kExitDatabase, "cannot connect to PostgreSQL: " +
                                         ServerMessage(PQerrorMessage(conn.get()), password));
    }
    PQsetNoticeReceiver(
        conn.get(), [](void*, const PGresult*) {}, nullptr);

    // One transaction: a failure anywhere leaves the database as it was.
    Run(conn.get(), "BEGIN", "start a transaction", password);
    // A store that is writing holds the table; give up instead of waiting for ever.
    Run(conn.get(), "SET LOCAL lock_timeout = '10s'", "set a lock timeout", password);
    // The name as the library writes it, unquoted, resolved through the search path.
    const OwnedResult existing = Run(conn.get(),
                                     "SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON"
                                     " n.oid = c.relnamespace WHERE c.oid ="
                                     " to_regclass('Fingerprints')",
                                     "look for the table", password);
    if (PQntuples(existing.get()) > 0) {
        const std::string schema = PQgetvalue(existing.get(), 0, 0);
        if (!force) {
            throw Failure(kExitDatabase, "the table Fingerprints exists in schema " + schema +
                                             "; use --force to drop and recreate it");
        }
        Run(conn.get(), "DROP TABLE Fingerprints", "drop the table", password);
    }
    Run(conn.get(), kPostgresFingerprintsSchema, "create the table", password);
    const OwnedResult where =
        Run(conn.get(), "SELECT current_database(), current_schema()", "find the table", password);
    Run(conn.get(), "COMMIT", "commit the new table", password);
    return std::string(PQgetvalue(where.get(), 0, 0)) + "." + PQgetvalue(where.get(), 0, 1);
}

}  // namespace ztdb
