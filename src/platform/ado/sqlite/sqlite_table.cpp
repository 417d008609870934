// A table of the SQLite provider: its reads, lookups and changes through cached statements,
// its version, and the steps of a lookup for the tests.
#include "sqlite_table.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "platform/ado/sqlite/sqlite_errors.h"
#include "sqlite_connection.h"
#include "sqlite_row_stream.h"
#include "sqlite_statement.h"
#include "sqlite_table_core.h"
#include "sqlite_test_hooks.h"
#include "sqlite_values.h"

namespace ztd::ado {

std::string VersionOf(SqliteTable::Core& core) {
    // Asked before every refresh of a store: one kept statement, and counters of the handle.
    // Another connection's change of a row or a schema moves the file's data version; this
    // connection's own changes of rows move its total of changes, and any schema change of
    // its own (the temporary schema included) comes from a command.
    sqlite3_stmt* statement =
        core.Cached(core.dataVersion, [] { return std::string("PRAGMA data_version"); });
    ResetOnExit reset(statement);
    const std::int64_t dataVersion =
        Step(core.db, statement) ? sqlite3_column_int64(statement, 0) : -1;
    std::string version = core.quotedName;
    for (const std::uint64_t counter :
         {static_cast<std::uint64_t>(sqlite3_total_changes64(core.db)),
          core.database->commandsRun(), static_cast<std::uint64_t>(dataVersion)}) {
        version += ' ';
        version += std::to_string(counter);
    }
    return version;
}

namespace {

// The column that stands for the rowid, the key: the one column of the primary key when
// the key has no index of its own, which is what an INTEGER PRIMARY KEY is (any other
// primary key, INTEGER PRIMARY KEY DESC among them, is an index beside the rowid). 0 when
// no column stands for it.
int RowidColumn(sqlite3* db, const std::string& name, const std::vector<std::string>& columns) {
    // Bound without a copy, so the value must outlive the steps below.
    const Value table{Value::Kind::Text, 0, name};
    const Statement key = Prepare(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE pk > 0", 0);
    Bind(db, key.get(), 1, table);
    std::vector<std::string> keyColumns;
    while (Step(db, key.get())) {
        keyColumns.push_back(ReadValue(db, key.get(), 0).bytes);
    }
    if (keyColumns.size() != 1) {
        return 0;
    }
    const Statement index =
        Prepare(db, "SELECT 1 FROM pragma_index_list(?1) WHERE origin = 'pk'", 0);
    Bind(db, index.get(), 1, table);
    if (Step(db, index.get())) {
        return 0;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (SameName(columns[i], keyColumns.front())) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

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

ColumnKind SqliteTable::KindOf(int ordinal) const {
    core_->Column(ordinal);  // refuses an ordinal that is no column
    return core_->kinds.at(static_cast<std::size_t>(ordinal - 1));
}

int SqliteTable::KeyOrdinal() {
    Core& core = *core_;
    HandleLock lock(core.db);
    // Of the table as opened, as its columns are.
    if (keyOrdinal_ < 0) {
        keyOrdinal_ = RowidColumn(core.db, core.name, core.columns);
    }
    return keyOrdinal_;
}

std::unique_ptr<RowStream> SqliteTable::ScanRows() {
    Core& core = *core_;
    HandleLock lock(core.db);
    // The kept statement when it is free; another stream still reading has it otherwise.
    Statement statement = core.scan ? std::move(core.scan)
                                    : Prepare(core.db, core.ScanSql(), SQLITE_PREPARE_PERSISTENT);
    return MakeSqliteRowStream(core_, std::move(statement));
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
    return VersionOf(*core_);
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
    RequireFileInPlace(core.db);
    return core.database->RunChange(
        [&]() -> std::int64_t { return InsertOne(values, core.OrdinalsOf(values), stored); });
}

void SqliteTable::InsertRows(const std::vector<std::vector<ColumnWrite>>& rows,
                             const std::vector<int>& returning, std::vector<std::int64_t>& keys,
                             std::vector<Row>& returned) {
    keys.clear();
    returned.clear();
    if (rows.empty()) {
        return;
    }
    Core& core = *core_;
    HandleLock lock(core.db);
    const std::vector<int> ordinals = OrdinalsOfRows(core.columns, rows);
    RequireColumns(core.columns, returning);
    RequireFileInPlace(core.db);
    std::vector<std::int64_t> gotKeys;
    std::vector<Row> gotRows;
    gotKeys.reserve(rows.size());
    gotRows.reserve(returning.empty() ? 0 : rows.size());
    // One statement per row costs the engine no round trip; what matters is one transaction.
    core.database->RunChangeOfStatements([&] {
        Row stored;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The first row's ordinals serve the others where they come in the same order.
            std::vector<int> own;
            const std::vector<int>* written = &ordinals;
            if (!std::equal(rows[i].begin(), rows[i].end(), ordinals.begin(), ordinals.end(),
                            [](const ColumnWrite& write, int ordinal) {
                                return write.ordinal == ordinal;
                            })) {
                own = core.OrdinalsOf(rows[i]);
                written = &own;
            }
            gotKeys.push_back(InsertOne(rows[i], *written, stored));
            if (!returning.empty()) {
                Row values;
                values.reserve(returning.size());
                for (const int ordinal : returning) {
                    values.push_back(stored[static_cast<std::size_t>(ordinal - 1)]);
                }
                gotRows.push_back(std::move(values));
            }
        }
        return 0;
    });
    keys.swap(gotKeys);
    returned.swap(gotRows);
}

// One row of Insert or InsertRows, inside the change that they run.
std::int64_t SqliteTable::InsertOne(const std::vector<ColumnWrite>& values,
                                    const std::vector<int>& ordinals, Row& stored) {
    Core& core = *core_;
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
        // Outside a transaction the change is committed when the statement ends, and the
        // commit itself may fail.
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
    // Outside a transaction the change is committed when the statement ends, and the
    // commit itself may fail.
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
    RequireFileInPlace(core.db);
    return core.database->RunChange([&]() -> bool {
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
    });
}

bool SqliteTable::Delete(std::int64_t key) {
    Core& core = *core_;
    HandleLock lock(core.db);
    RequireFileInPlace(core.db);
    return core.database->RunChange([&]() -> bool {
        sqlite3_stmt* statement = core.Cached(core.remove, [&] {
            return "DELETE FROM " + core.quotedName + " WHERE " + core.rowid + " = ?1";
        });
        ResetOnExit reset(statement);
        Bind(core.db, statement, 1, Value{Value::Kind::Integer, key, {}});
        while (Step(core.db, statement)) {
        }
        return sqlite3_changes64(core.db) > 0;
    });
}

std::uint64_t LastLookupSteps(TableAccess& table) {
    const SqliteTable& sqlite = dynamic_cast<const SqliteTable&>(table);
    HandleLock lock(sqlite.core_->db);
    return sqlite.core_->lastLookupSteps;
}

}  // namespace ztd::ado
