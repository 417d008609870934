#include "platform/ado/sqlite/sqlite_provider.h"

#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_errors.h"

namespace ztd::ado {

namespace {

constexpr const char* kSourceName = "ZTDatabase SQLite provider";
constexpr int kDefaultBusyTimeoutMs = 5000;

struct HandleCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Handle = std::unique_ptr<sqlite3, HandleCloser>;

// Owns the engine's handle. Everything that runs statements on it holds a share of this
// owner, so the handle is closed only after its last statement is finalized.
class Database {
public:
    explicit Database(Handle handle) : handle_(std::move(handle)) {}
    sqlite3* get() const { return handle_.get(); }

private:
    Handle handle_;
};

// Keeps other threads off the handle for a whole call, so that the message read after a
// failure is that failure's and a cached statement is never used by two calls at once.
class HandleLock {
public:
    explicit HandleLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~HandleLock() { sqlite3_mutex_leave(mutex_); }
    HandleLock(const HandleLock&) = delete;
    HandleLock& operator=(const HandleLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement when a call is done with it: one left part-way keeps a read
// transaction open, which would block writers on other connections.
class ResetOnExit {
public:
    explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
    ~ResetOnExit() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    sqlite3_stmt* statement_;
};

[[noreturn]] void ThrowEngineError(sqlite3* db, int code) {
    throw SqliteError(db, code);
}

[[noreturn]] void ThrowOutOfMemory() {
    throw ProviderError(E_OUTOFMEMORY, "Out of memory.");
}

Statement Prepare(sqlite3* db, const std::string& sql, unsigned int flags) {
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), flags, &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK) {
        ThrowEngineError(db, rc);
    }
    return statement;
}

// True with a row, false when the statement is done.
bool Step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    ThrowEngineError(db, rc);
}

// Runs `sql` to its end; the first column of its first row as text, or nothing.
std::optional<std::string> QueryText(sqlite3* db, const std::string& sql) {
    Statement statement = Prepare(db, sql, 0);
    std::optional<std::string> first;
    while (Step(db, statement.get())) {
        if (!first && sqlite3_column_count(statement.get()) > 0) {
            const unsigned char* text = sqlite3_column_text(statement.get(), 0);
            first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
    }
    return first;
}

Value ReadValue(sqlite3* db, sqlite3_stmt* statement, int column) {
    Value value;
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            value.kind = Value::Kind::Integer;
            value.integer = sqlite3_column_int64(statement, column);
            break;
        case SQLITE_BLOB: {
            // A zero-length blob comes back as a null pointer; so does a failed allocation.
            const void* data = sqlite3_column_blob(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            if (data == nullptr && size == 0 && sqlite3_errcode(db) == SQLITE_NOMEM) {
                ThrowOutOfMemory();
            }
            value.kind = Value::Kind::Binary;
            if (size > 0) {
                value.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
            }
            break;
        }
        case SQLITE_NULL:
            break;
        default: {
            // Text, and floating point as the engine prints it: the layer has no float kind.
            const unsigned char* text = sqlite3_column_text(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            if (text == nullptr) {
                ThrowOutOfMemory();
            }
            value.kind = Value::Kind::Text;
            value.bytes.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
            break;
        }
    }
    return value;
}

// Columns first .. first + count - 1 of the current row.
Row ReadRow(sqlite3* db, sqlite3_stmt* statement, int first, int count) {
    Row row;
    row.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        row.push_back(ReadValue(db, statement, first + i));
    }
    return row;
}

// Bound without a copy: `value` must live until the statement is reset.
void Bind(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value) {
    int rc = SQLITE_OK;
    switch (value.kind) {
        case Value::Kind::Null:
            rc = sqlite3_bind_null(statement, index);
            break;
        case Value::Kind::Integer:
            rc = sqlite3_bind_int64(statement, index, value.integer);
            break;
        case Value::Kind::Text:
            // The string's buffer is never null, so empty text binds as '' rather than NULL.
            rc = sqlite3_bind_text64(statement, index, value.bytes.data(), value.bytes.size(),
                                     SQLITE_STATIC, SQLITE_UTF8);
            break;
        case Value::Kind::Binary:
            rc = value.bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                     : sqlite3_bind_blob64(statement, index, value.bytes.data(),
                                                           value.bytes.size(), SQLITE_STATIC);
            break;
    }
    if (rc != SQLITE_OK) {
        ThrowEngineError(db, rc);
    }
}

[[noreturn]] void ThrowBadSetting(const std::string& message) {
    throw ProviderError(kBadConnectionString, message);
}

std::string DataSource(const ConnectionString& settings) {
    const std::optional<std::string> path = settings.Get("Data Source");
    if (!path || path->empty()) {
        ThrowBadSetting(
            "The connection string has no \"Data Source\": the SQLite provider needs the path "
            "of an existing database file.");
    }
    // The engine would read a NUL as the end of the path, and ":memory:" as a new database.
    if (path->find('\0') != std::string::npos || *path == ":memory:") {
        ThrowBadSetting("The \"Data Source\" is not the path of a database file.");
    }
    return *path;
}

int BusyTimeout(const ConnectionString& settings) {
    return static_cast<int>(
        settings.GetWholeNumber("Busy Timeout", 0, INT_MAX, "a whole number of milliseconds")
            .value_or(kDefaultBusyTimeoutMs));
}

// One of `choices` (any case), the first when absent; the SQL holds only these words.
const char* Choice(const ConnectionString& settings, const char* key,
                   const std::vector<const char*>& choices) {
    return settings.GetChoice(key, choices).value_or(choices.front());
}

}  // namespace

struct SqliteTable::Core {
    std::shared_ptr<Database> database;  // first, so that it outlives the statements below
    sqlite3* db = nullptr;
    std::string quotedName;
    std::vector<std::string> columns;
    std::string rowid;       // a name of the rowid that no column of the table hides
    std::string selectList;  // the rowid, then every column in table order

    Statement scan;  // null while a row stream holds it
    Statement keys;
    Statement fetch;
    Statement exists;
    Statement remove;
    std::map<int, Statement> lookups;
    std::map<std::vector<int>, Statement> inserts;
    std::map<std::vector<int>, Statement> updates;
    std::uint64_t lastLookupSteps = 0;

    // Prepared on first use and kept: these run on every change and lookup of the store.
    sqlite3_stmt* Cached(Statement& slot, const std::string& sql) {
        if (!slot) {
            slot = Prepare(db, sql, SQLITE_PREPARE_PERSISTENT);
        }
        return slot.get();
    }

    std::string ScanSql() const {
        return "SELECT " + selectList + " FROM " + quotedName + " ORDER BY " + rowid;
    }

    const std::string& Column(int ordinal) const {
        if (ordinal < 1 || ordinal > static_cast<int>(columns.size())) {
            throw ProviderError(kInvalidArgument, "Column ordinal " + std::to_string(ordinal) +
                                                      " is not a column of the table.");
        }
        return columns[static_cast<std::size_t>(ordinal - 1)];
    }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        std::vector<int> ordinals;
        for (const ColumnWrite& write : values) {
            Column(write.ordinal);
            for (const int seen : ordinals) {
                if (seen == write.ordinal) {
                    throw ProviderError(
                        kInvalidArgument,
                        "Column ordinal " + std::to_string(write.ordinal) + " is written twice.");
                }
            }
            ordinals.push_back(write.ordinal);
        }
        return ordinals;
    }

    void BindValues(sqlite3_stmt* statement, const std::vector<ColumnWrite>& values) const {
        for (std::size_t i = 0; i < values.size(); ++i) {
            Bind(db, statement, static_cast<int>(i + 1), values[i].value);
        }
    }

    bool Exists(std::int64_t key) {
        sqlite3_stmt* statement =
            Cached(exists, "SELECT 1 FROM " + quotedName + " WHERE " + rowid + " = ?1");
        ResetOnExit reset(statement);
        Bind(db, statement, 1, Value{Value::Kind::Integer, key, {}});
        return Step(db, statement);
    }
};

namespace {

// Steps one statement of the table row by row. It holds the table's state, so it may
// outlive the table and the connection.
class SqliteRowStream final : public RowStream {
public:
    SqliteRowStream(std::shared_ptr<SqliteTable::Core> core, Statement statement)
        : core_(std::move(core)), statement_(std::move(statement)) {}

    ~SqliteRowStream() override {
        HandleLock lock(core_->db);
        sqlite3_reset(statement_.get());
        if (!core_->scan) {
            core_->scan = std::move(statement_);  // the next scan reuses it
        }
    }

    SqliteRowStream(const SqliteRowStream&) = delete;
    SqliteRowStream& operator=(const SqliteRowStream&) = delete;

    bool Next(std::int64_t& key, Row& row) override {
        // Stepping a finished statement would start it again.
        if (done_) {
            return false;
        }
        HandleLock lock(core_->db);
        sqlite3_stmt* statement = statement_.get();
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            Row values = ReadRow(core_->db, statement, 1, static_cast<int>(core_->columns.size()));
            key = sqlite3_column_int64(statement, 0);
            row = std::move(values);
            return true;
        }
        done_ = true;
        if (rc == SQLITE_DONE) {
            return false;
        }
        ProviderError error = SqliteError(core_->db, rc);
        sqlite3_reset(statement);
        throw error;
    }

private:
    std::shared_ptr<SqliteTable::Core> core_;  // first, so that it outlives the statement
    Statement statement_;
    bool done_ = false;
};

class SqliteConnection final : public ProviderConnection {
public:
    explicit SqliteConnection(std::shared_ptr<Database> database)
        : database_(std::move(database)) {}

    const char* Source() const override { return kSourceName; }

    void Execute(const std::string& text, bool wantRows, CommandResult* result) override {
        if (text.find('\0') != std::string::npos) {
            throw ProviderError(kInvalidArgument, "The command text holds a NUL character.");
        }
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            throw ProviderError(kInvalidArgument, "The command text is too long.");
        }
        sqlite3* db = database_->get();
        CommandResult collected;
        HandleLock lock(db);
        try {
            RunAll(db, text, wantRows && result != nullptr ? &collected : nullptr);
            if (sqlite3_get_autocommit(db) == 0) {
                throw ProviderError(kErrorsInCommand,
                                    "The command left a transaction open; it was rolled back.");
            }
        } catch (...) {
            // Every change is committed or undone when the call returns.
            if (sqlite3_get_autocommit(db) == 0) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            throw;
        }
        if (wantRows && result != nullptr) {
            *result = std::move(collected);
        }
    }

    std::unique_ptr<TableAccess> OpenTable(const std::string& name) override {
        if (!IsPlainIdentifier(name)) {
            throw ProviderError(kInvalidArgument, "The table name is not a plain identifier.");
        }
        sqlite3* db = database_->get();
        HandleLock lock(db);
        auto core = std::make_shared<SqliteTable::Core>();
        core->database = database_;
        core->db = db;
        core->quotedName = QuoteIdentifier(name);

        // Fails with the engine's own "no such table" when there is none.
        const Statement probe = Prepare(db, "SELECT * FROM " + core->quotedName, 0);
        const int count = sqlite3_column_count(probe.get());
        for (int i = 0; i < count; ++i) {
            const char* column = sqlite3_column_name(probe.get(), i);
            if (column == nullptr) {
                ThrowOutOfMemory();
            }
            core->columns.emplace_back(column);
        }
        RequireRowidTable(db, name);
        core->rowid = RowidName(core->columns, name);
        core->selectList = core->rowid;
        for (const std::string& column : core->columns) {
            core->selectList += ", " + QuoteIdentifier(column);
        }
        return std::make_unique<SqliteTable>(std::move(core));
    }

private:
    // Runs every statement of `text` in order; `out`, when given, receives the columns and
    // rows of the first statement that returns columns, as a recordset would.
    static void RunAll(sqlite3* db, const std::string& text, CommandResult* out) {
        const char* tail = text.c_str();
        const char* const end = tail + text.size();
        bool haveResult = false;
        while (tail < end) {
            sqlite3_stmt* raw = nullptr;
            const char* next = nullptr;
            const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next);
            const Statement statement(raw);
            if (rc != SQLITE_OK) {
                ThrowEngineError(db, rc);
            }
            if (next == nullptr || next <= tail) {
                break;
            }
            tail = next;
            if (!statement) {
                continue;  // blanks or a comment
            }
            const int columns = sqlite3_column_count(statement.get());
            const bool keep = out != nullptr && !haveResult && columns > 0;
            if (keep) {
                haveResult = true;
                for (int i = 0; i < columns; ++i) {
                    const char* column = sqlite3_column_name(statement.get(), i);
                    if (column == nullptr) {
                        ThrowOutOfMemory();
                    }
                    out->columnNames.emplace_back(column);
                }
            }
            while (Step(db, statement.get())) {
                if (keep) {
                    out->rows.push_back(ReadRow(db, statement.get(), 0, columns));
                }
            }
        }
    }

    // Keys are rowids: views, virtual tables and tables WITHOUT ROWID have none to offer.
    static void RequireRowidTable(sqlite3* db, const std::string& name) {
        const Statement list = Prepare(db, "SELECT schema, type, wr FROM pragma_table_list(?1)", 0);
        // Bound without a copy, so the value must outlive the steps below.
        const Value wanted{Value::Kind::Text, 0, name};
        Bind(db, list.get(), 1, wanted);
        std::optional<std::pair<std::string, bool>> found;  // type, without rowid
        while (Step(db, list.get())) {
            const Value schema = ReadValue(db, list.get(), 0);
            // An unqualified name finds a temporary table before one of the main database.
            if (!found || schema.bytes == "temp") {
                found.emplace(ReadValue(db, list.get(), 1).bytes,
                              sqlite3_column_int(list.get(), 2) != 0);
            }
        }
        if (!found || found->first != "table") {
            throw ProviderError(kFeatureNotAvailable,
                                "\"" + name + "\" is not an ordinary table with rowids.");
        }
        if (found->second) {
            throw ProviderError(
                kFeatureNotAvailable,
                "Table \"" + name + "\" is WITHOUT ROWID; rows are keyed by rowid.");
        }
    }

    // A column named rowid hides the rowid under that name; the engine has three names for it.
    static std::string RowidName(const std::vector<std::string>& columns, const std::string& name) {
        for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
            bool hidden = false;
            for (const std::string& column : columns) {
                hidden = hidden || SameName(column, candidate);
            }
            if (!hidden) {
                return candidate;
            }
        }
        throw ProviderError(kFeatureNotAvailable,
                            "Table \"" + name + "\" has columns named rowid, _rowid_ and oid.");
    }

    std::shared_ptr<Database> database_;
};

}  // namespace

SqliteTable::SqliteTable(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The statements go with the last of the table and its row streams.
SqliteTable::~SqliteTable() = default;

int SqliteTable::ColumnCount() const {
    return static_cast<int>(core_->columns.size());
}

const std::string& SqliteTable::ColumnName(int ordinal) const {
    return core_->Column(ordinal);
}

std::unique_ptr<RowStream> SqliteTable::ScanRows() {
    Core& core = *core_;
    HandleLock lock(core.db);
    // The kept statement when it is free; another stream still reading has it otherwise.
    Statement statement = core.scan ? std::move(core.scan)
                                    : Prepare(core.db, core.ScanSql(), SQLITE_PREPARE_PERSISTENT);
    return std::make_unique<SqliteRowStream>(core_, std::move(statement));
}

std::vector<std::int64_t> SqliteTable::ScanKeys() {
    Core& core = *core_;
    HandleLock lock(core.db);
    sqlite3_stmt* statement = core.Cached(
        core.keys, "SELECT " + core.rowid + " FROM " + core.quotedName + " ORDER BY " + core.rowid);
    ResetOnExit reset(statement);
    std::vector<std::int64_t> keys;
    while (Step(core.db, statement)) {
        keys.push_back(sqlite3_column_int64(statement, 0));
    }
    return keys;
}

bool SqliteTable::FetchRow(std::int64_t key, Row& row) {
    Core& core = *core_;
    HandleLock lock(core.db);
    sqlite3_stmt* statement =
        core.Cached(core.fetch, "SELECT " + core.selectList + " FROM " + core.quotedName +
                                    " WHERE " + core.rowid + " = ?1");
    ResetOnExit reset(statement);
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, key, {}});
    if (!Step(core.db, statement)) {
        return false;
    }
    row = ReadRow(core.db, statement, 1, ColumnCount());
    return true;
}

std::vector<std::int64_t> SqliteTable::FindKeys(int ordinal, std::int64_t value) {
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::string& column = core.Column(ordinal);
    sqlite3_stmt* statement = core.Cached(
        core.lookups[ordinal], "SELECT " + core.rowid + " FROM " + core.quotedName + " WHERE " +
                                   QuoteIdentifier(column) + " = ?1 ORDER BY " + core.rowid);
    ResetOnExit reset(statement);
    sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);  // counts this run only
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, value, {}});
    std::vector<std::int64_t> keys;
    while (Step(core.db, statement)) {
        keys.push_back(sqlite3_column_int64(statement, 0));
    }
    core.lastLookupSteps =
        static_cast<std::uint64_t>(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0));
    return keys;
}

std::int64_t SqliteTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    std::string sql = "INSERT INTO " + core.quotedName;
    if (ordinals.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        std::string names;
        std::string parameters;
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            names += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
            parameters += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
        }
        sql += " (" + names + ") VALUES (" + parameters + ")";
    }
    // The stored row, serial included, comes back from the same step.
    sql += " RETURNING " + core.selectList;
    sqlite3_stmt* statement = core.Cached(core.inserts[ordinals], sql);
    ResetOnExit reset(statement);
    core.BindValues(statement, values);
    if (!Step(core.db, statement)) {
        throw ProviderError(E_UNEXPECTED, "The engine returned no row for the insert.");
    }
    const std::int64_t key = sqlite3_column_int64(statement, 0);
    Row row = ReadRow(core.db, statement, 1, ColumnCount());
    // The change is committed when the statement ends, and the commit itself may fail.
    while (Step(core.db, statement)) {
    }
    stored = std::move(row);
    return key;
}

bool SqliteTable::Update(std::int64_t key, const std::vector<ColumnWrite>& values) {
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    if (ordinals.empty()) {
        return core.Exists(key);  // nothing to write: only whether the row is there
    }
    std::string sql = "UPDATE " + core.quotedName + " SET ";
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        sql +=
            (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i])) + " = ?" + std::to_string(i + 1);
    }
    sql += " WHERE " + core.rowid + " = ?" + std::to_string(ordinals.size() + 1);
    sqlite3_stmt* statement = core.Cached(core.updates[ordinals], sql);
    ResetOnExit reset(statement);
    core.BindValues(statement, values);
    Bind(core.db, statement, static_cast<int>(values.size() + 1),
         Value{Value::Kind::Integer, key, {}});
    while (Step(core.db, statement)) {
    }
    return sqlite3_changes64(core.db) > 0;
}

bool SqliteTable::Delete(std::int64_t key) {
    Core& core = *core_;
    HandleLock lock(core.db);
    sqlite3_stmt* statement = core.Cached(
        core.remove, "DELETE FROM " + core.quotedName + " WHERE " + core.rowid + " = ?1");
    ResetOnExit reset(statement);
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, key, {}});
    while (Step(core.db, statement)) {
    }
    return sqlite3_changes64(core.db) > 0;
}

std::uint64_t SqliteTable::LastLookupSteps() const {
    HandleLock lock(core_->db);
    return core_->lastLookupSteps;
}

std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* /*userID*/,
                                                         const char* /*password*/) {
    // SQLite has no login: User ID and Password are accepted, and neither kept nor logged.
    settings.RequireKnownKeys({"Provider", "Data Source", "Busy Timeout", "Synchronous",
                               "Journal Mode", "User ID", "Password"});
    const std::string path = DataSource(settings);
    const int busyTimeout = BusyTimeout(settings);
    const char* synchronous = Choice(settings, "Synchronous", {"FULL", "NORMAL"});
    const char* journalMode = Choice(settings, "Journal Mode", {"WAL", "DELETE"});

    // Without SQLITE_OPEN_CREATE a missing file fails instead of becoming a new database.
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    Handle handle(raw);
    if (rc != SQLITE_OK) {
        ThrowEngineError(raw, rc);
    }
    sqlite3* db = handle.get();
    sqlite3_extended_result_codes(db, 1);
    // A double-quoted name of a missing column must fail, not turn into a string literal.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_busy_timeout(db, busyTimeout);

    // The engine reads the file only when first used: a file that is not a database fails here.
    QueryText(db, "SELECT count(*) FROM sqlite_schema");
    const std::optional<std::string> mode =
        QueryText(db, std::string("PRAGMA journal_mode = ") + journalMode);
    if (!mode || !SameName(*mode, journalMode)) {
        throw ProviderError(
            E_FAIL, std::string("The database did not take journal mode ") + journalMode + ".");
    }
    QueryText(db, std::string("PRAGMA synchronous = ") + synchronous);

    return std::make_unique<SqliteConnection>(std::make_shared<Database>(std::move(handle)));
}

}  // namespace ztd::ado
