#include "platform/ado/sqlite/sqlite_provider.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/connection_string.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "platform/ado/sqlite/sqlite_text.h"
#include "sqlite_table.h"
#include "sqlite_test_hooks.h"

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

// `sql` is the layer's own statement text, in ASCII apart from the table name, which is the
// caller's narrow text.
Statement Prepare(sqlite3* db, const std::string& narrowSql, unsigned int flags) {
    const EngineText engineSql(narrowSql);
    const std::string& sql = engineSql.utf8();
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

// A table's version: its name as opened, then how far the database has come: this
// connection's row changes, and the counters that move when another connection commits or
// the schema changes.
std::string VersionOf(sqlite3* db, const std::string& quotedName) {
    return quotedName + '\n' + std::to_string(sqlite3_total_changes64(db)) + ' ' +
           QueryText(db, "PRAGMA data_version").value_or("") + ' ' +
           QueryText(db, "PRAGMA main.schema_version").value_or("") + ' ' +
           QueryText(db, "PRAGMA temp.schema_version").value_or("");
}

// Reads into `value`, reusing the buffer it already has.
void ReadValueInto(sqlite3* db, sqlite3_stmt* statement, int column, Value& value) {
    value.integer = 0;
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            value.kind = Value::Kind::Integer;
            value.integer = sqlite3_column_int64(statement, column);
            value.bytes.clear();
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
            } else {
                value.bytes.clear();
            }
            break;
        }
        case SQLITE_NULL:
            value.kind = Value::Kind::Null;
            value.bytes.clear();
            break;
        default: {
            // Text, and floating point as the engine prints it: the layer has no float kind.
            const unsigned char* text = sqlite3_column_text(statement, column);
            const int size = sqlite3_column_bytes(statement, column);
            if (text == nullptr) {
                ThrowOutOfMemory();
            }
            value.kind = Value::Kind::Text;
            AssignNarrow(value.bytes, std::string_view(reinterpret_cast<const char*>(text),
                                                       static_cast<std::size_t>(size)));
            break;
        }
    }
}

Value ReadValue(sqlite3* db, sqlite3_stmt* statement, int column) {
    Value value;
    ReadValueInto(db, statement, column, value);
    return value;
}

// Columns first .. first + count - 1 of the current row, into `row`, whose values keep
// their buffers: a scan that reads every row into the same Row allocates nothing per row.
void ReadRowInto(sqlite3* db, sqlite3_stmt* statement, int first, int count, Row& row) {
    row.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ReadValueInto(db, statement, first + i, row[static_cast<std::size_t>(i)]);
    }
}

Row ReadRow(sqlite3* db, sqlite3_stmt* statement, int first, int count) {
    Row row;
    ReadRowInto(db, statement, first, count, row);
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
        case Value::Kind::Text: {
            // The string's buffer is never null, so empty text binds as '' rather than NULL.
            // A converted copy dies here, so the engine copies it; the text itself lives on.
            const EngineText text(value.bytes);
            rc = sqlite3_bind_text64(statement, index, text.utf8().data(), text.utf8().size(),
                                     text.IsNarrowText() ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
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
    // The statements of an insert of one set of columns. Reading back the row that an
    // insert stored costs the engine as much again as a quarter of the insert; it is skipped
    // where the row is known to be the values written with the key in the rowid's column.
    struct InsertStatements {
        Statement plain;
        Statement returning;    // the same insert, handing back the stored row
        int reprepares = -1;    // of `plain` when `exact` was decided; a schema change moves it
        bool exact = false;     // as the table is now: no triggers, no column left to a default
        bool verified = false;  // and one read-back has matched what was written
    };
    std::map<std::vector<int>, InsertStatements> inserts;
    std::map<std::vector<int>, Statement> updates;
    std::string name;              // the table's name as opened
    std::vector<char> affinities;  // per column: 'I'nteger, 'T'ext, 'B'lob, 'R'eal, 'N'umeric
    std::size_t keyColumn = 0;     // 1 + the index of the INTEGER PRIMARY KEY column, or 0
    std::uint64_t lastLookupSteps = 0;

    Row spare;  // a fetch reads here, then swaps, so that a failure leaves the caller's row

    // Prepared on first use and kept: these run on every change and lookup of the store.
    // `sql` makes the text, and only runs when the statement is prepared.
    template <typename MakeSql>
    sqlite3_stmt* Cached(Statement& slot, MakeSql sql) {
        if (!slot) {
            slot = Prepare(db, sql(), SQLITE_PREPARE_PERSISTENT);
        }
        return slot.get();
    }

    std::string ScanSql() const {
        return "SELECT " + selectList + " FROM " + quotedName + " ORDER BY " + rowid;
    }

    const std::string& Column(int ordinal) const { return ColumnAt(columns, ordinal); }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        return ztd::ado::OrdinalsOf(columns, values);
    }

    void BindValues(sqlite3_stmt* statement, const std::vector<ColumnWrite>& values) const {
        for (std::size_t i = 0; i < values.size(); ++i) {
            Bind(db, statement, static_cast<int>(i + 1), values[i].value);
        }
    }

    // Whether an insert of `ordinals` stores exactly the values written, the rowid taking
    // the key: the one column left out must be an INTEGER PRIMARY KEY (an alias of the
    // rowid; a read-back confirms it once), and no trigger may change the row. Also
    // notes each column's affinity, which decides whether a value keeps its kind.
    bool StoresValuesAsWritten(const std::vector<int>& ordinals) {
        affinities.assign(columns.size(), 'N');
        keyColumn = 0;
        std::vector<bool> written(columns.size(), false);
        for (const int ordinal : ordinals) {
            written[static_cast<std::size_t>(ordinal - 1)] = true;
        }
        const Statement info =
            Prepare(db, "SELECT type, pk, hidden FROM pragma_table_xinfo(?1)", 0);
        const Value table{Value::Kind::Text, 0, name};
        Bind(db, info.get(), 1, table);
        std::size_t column = 0;
        int keyColumns = 0;
        bool leftOutIsKey = true;
        while (Step(db, info.get())) {
            const unsigned char* declared = sqlite3_column_text(info.get(), 0);
            const std::string type =
                declared != nullptr ? reinterpret_cast<const char*>(declared) : "";
            const bool key = sqlite3_column_int(info.get(), 1) > 0;
            const bool generated = sqlite3_column_int(info.get(), 2) != 0;
            keyColumns += key ? 1 : 0;
            if (column < columns.size()) {
                affinities[column] = AffinityOf(type);
                if (key && SameName(type, "INTEGER")) {
                    keyColumn = column + 1;
                }
                if (!written[column] && (generated || !key || !SameName(type, "INTEGER"))) {
                    leftOutIsKey = false;
                }
            }
            ++column;
        }
        if (column != columns.size() || keyColumns > 1) {
            return false;
        }
        const std::size_t leftOut = columns.size() - ordinals.size();
        if (leftOut > 1 || (leftOut == 1 && !leftOutIsKey)) {
            return false;
        }
        const Statement triggers = Prepare(
            db,
            "SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE"
            " UNION ALL SELECT 1 FROM sqlite_temp_schema WHERE type = 'trigger'"
            " AND tbl_name = ?1 COLLATE NOCASE",
            0);
        Bind(db, triggers.get(), 1, table);
        return !Step(db, triggers.get());
    }

    // SQLite's rules for the affinity of a declared type.
    static char AffinityOf(const std::string& declared) {
        std::string type;
        for (const char c : declared) {
            type += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
        if (has("INT")) {
            return 'I';
        }
        if (has("CHAR") || has("CLOB") || has("TEXT")) {
            return 'T';
        }
        if (has("BLOB") || type.empty()) {
            return 'B';
        }
        if (has("REAL") || has("FLOA") || has("DOUB")) {
            return 'R';
        }
        return 'N';
    }

    // True when no value is converted by its column's affinity: a text may turn into a
    // number and a number into a text or a real; the rowid's column only keeps an integer.
    bool KindsKept(const std::vector<ColumnWrite>& values) const {
        for (const ColumnWrite& write : values) {
            const auto column = static_cast<std::size_t>(write.ordinal - 1);
            if (column + 1 == keyColumn && write.value.kind != Value::Kind::Integer) {
                return false;
            }
            const char affinity = affinities[column];
            if ((write.value.kind == Value::Kind::Text && affinity != 'T' && affinity != 'B') ||
                (write.value.kind == Value::Kind::Integer && affinity != 'I' && affinity != 'N' &&
                 affinity != 'B')) {
                return false;
            }
        }
        return true;
    }

    // The row as written: each value in its column, the key in the one left out.
    Row WrittenRow(const std::vector<ColumnWrite>& values, std::int64_t key) const {
        Row row(columns.size(), Value{Value::Kind::Integer, key, {}});
        for (const ColumnWrite& write : values) {
            row[static_cast<std::size_t>(write.ordinal - 1)] = write.value;
        }
        return row;
    }

    bool Exists(std::int64_t key) {
        sqlite3_stmt* statement = Cached(
            exists, [&] { return "SELECT 1 FROM " + quotedName + " WHERE " + rowid + " = ?1"; });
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
            // Read aside and then swapped, so that a failure leaves `row` as it was; the
            // caller's previous row becomes the next one's buffers.
            ReadRowInto(core_->db, statement, 1, static_cast<int>(core_->columns.size()), spare_);
            key = sqlite3_column_int64(statement, 0);
            row.swap(spare_);
            return true;
        }
        done_ = true;
        if (rc == SQLITE_DONE) {
            TakeVersion();
            return false;
        }
        ProviderError error = SqliteError(core_->db, rc);
        sqlite3_reset(statement);
        throw error;
    }

private:
    std::string Version() const override { return version_; }

private:
    // How the database stood when the read ended; never fails the scan.
    void TakeVersion() noexcept {
        try {
            sqlite3_reset(statement_.get());  // the read ends before the version is taken
            version_ = VersionOf(core_->db, core_->quotedName);
        } catch (...) {
            version_.clear();
        }
    }

    std::shared_ptr<SqliteTable::Core> core_;  // first, so that it outlives the statement
    Statement statement_;
    bool done_ = false;
    Row spare_;
    std::string version_;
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
            RunAll(db, EngineText(text).utf8(),
                   wantRows && result != nullptr ? &collected : nullptr);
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
        core->name = name;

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
    // Without ORDER BY the engine may read the keys from the smallest index that holds
    // them instead of walking every page of the table; sorting them here gives the scan's
    // order (rowids are unique) for a fraction of the cost.
    sqlite3_stmt* statement =
        core.Cached(core.keys, [&] { return "SELECT " + core.rowid + " FROM " + core.quotedName; });
    ResetOnExit reset(statement);
    std::vector<std::int64_t> keys;
    while (Step(core.db, statement)) {
        keys.push_back(sqlite3_column_int64(statement, 0));
    }
    if (!std::is_sorted(keys.begin(), keys.end())) {
        std::sort(keys.begin(), keys.end());
    }
    return keys;
}

bool SqliteTable::FetchRow(std::int64_t key, Row& row) {
    Core& core = *core_;
    HandleLock lock(core.db);
    sqlite3_stmt* statement = core.Cached(core.fetch, [&] {
        return "SELECT " + core.selectList + " FROM " + core.quotedName + " WHERE " + core.rowid +
               " = ?1";
    });
    ResetOnExit reset(statement);
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, key, {}});
    if (!Step(core.db, statement)) {
        return false;
    }
    ReadRowInto(core.db, statement, 1, ColumnCount(), core.spare);
    row.swap(core.spare);
    return true;
}

Matches SqliteTable::FindRows(int ordinal, std::int64_t value) {
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::string& column = core.Column(ordinal);
    // The whole row comes with its key, at no cost beyond reading it.
    sqlite3_stmt* statement = core.Cached(core.lookups[ordinal], [&] {
        return "SELECT " + core.selectList + " FROM " + core.quotedName + " WHERE " +
               QuoteIdentifier(column) + " = ?1 ORDER BY " + core.rowid;
    });
    ResetOnExit reset(statement);
    sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);  // counts this run only
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, value, {}});
    Matches matches;
    while (Step(core.db, statement)) {
        matches.keys.push_back(sqlite3_column_int64(statement, 0));
        if (matches.keys.size() == 1) {
            ReadRowInto(core.db, statement, 1, ColumnCount(), matches.first);
        }
    }
    core.lastLookupSteps =
        static_cast<std::uint64_t>(sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0));
    matches.haveFirst = !matches.keys.empty();
    return matches;
}

std::string SqliteTable::Version() {
    HandleLock lock(core_->db);
    return VersionOf(core_->db, core_->quotedName);
}

namespace {

bool SameValue(const Value& a, const Value& b) {
    return a.kind == b.kind && a.integer == b.integer && a.bytes == b.bytes;
}

bool SameRow(const Row& a, const Row& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameValue(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::int64_t SqliteTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    const auto insertSql = [&] {
        std::string sql = "INSERT INTO " + core.quotedName;
        if (ordinals.empty()) {
            return sql + " DEFAULT VALUES";
        }
        std::string names;
        std::string parameters;
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            names += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
            parameters += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
        }
        return sql + " (" + names + ") VALUES (" + parameters + ")";
    };
    Core::InsertStatements& insert = core.inserts[ordinals];
    sqlite3_stmt* plain = core.Cached(insert.plain, insertSql);
    // Decided again after every schema change, which also prepares the statement again.
    const int reprepares = sqlite3_stmt_status(plain, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (reprepares != insert.reprepares) {
        insert.exact = core.StoresValuesAsWritten(ordinals);
        insert.verified = false;
        insert.reprepares = reprepares;
    }
    const bool known = insert.exact && core.KindsKept(values);

    if (known && insert.verified) {
        ResetOnExit reset(plain);
        core.BindValues(plain, values);
        // The change is committed when the statement ends, and the commit itself may fail.
        while (Step(core.db, plain)) {
        }
        if (sqlite3_changes64(core.db) == 0) {
            throw ProviderError(E_UNEXPECTED, "The engine returned no row for the insert.");
        }
        const std::int64_t key = sqlite3_last_insert_rowid(core.db);
        if (sqlite3_stmt_status(plain, SQLITE_STMTSTATUS_REPREPARE, 0) == insert.reprepares) {
            stored = core.WrittenRow(values, key);
            return key;
        }
        // The schema changed under this very insert: read the row as it was stored.
        insert.reprepares = -1;
        Row row;
        if (!FetchRow(key, row)) {
            throw ProviderError(E_UNEXPECTED, "The engine returned no row for the insert.");
        }
        stored = std::move(row);
        return key;
    }

    // The stored row, serial included, comes back from the same step.
    sqlite3_stmt* statement = core.Cached(
        insert.returning, [&] { return insertSql() + " RETURNING " + core.selectList; });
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
    if (known) {
        insert.verified = SameRow(row, core.WrittenRow(values, key));
        insert.exact = insert.verified;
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
    sqlite3_stmt* statement = core.Cached(core.updates[ordinals], [&] {
        std::string sql = "UPDATE " + core.quotedName + " SET ";
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i])) + " = ?" +
                   std::to_string(i + 1);
        }
        return sql + " WHERE " + core.rowid + " = ?" + std::to_string(ordinals.size() + 1);
    });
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
    sqlite3_stmt* statement = core.Cached(core.remove, [&] {
        return "DELETE FROM " + core.quotedName + " WHERE " + core.rowid + " = ?1";
    });
    ResetOnExit reset(statement);
    Bind(core.db, statement, 1, Value{Value::Kind::Integer, key, {}});
    while (Step(core.db, statement)) {
    }
    return sqlite3_changes64(core.db) > 0;
}

std::uint64_t LastLookupSteps(TableAccess& table) {
    const SqliteTable& sqlite = dynamic_cast<const SqliteTable&>(table);
    HandleLock lock(sqlite.core_->db);
    return sqlite.core_->lastLookupSteps;
}

std::unique_ptr<ProviderConnection> OpenSqliteConnection(const ConnectionString& settings,
                                                         const char* /*userID*/,
                                                         const char* /*password*/) {
    // SQLite has no login: User ID and Password are accepted, and neither kept nor logged.
    settings.RequireKnownKeys({"Provider", "Data Source", "Busy Timeout", "Synchronous",
                               "Journal Mode", "User ID", "Password"});
    const std::string path = EngineText(DataSource(settings)).utf8();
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
