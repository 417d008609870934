// A table reached through ODBC: its reads, lookups and changes through statements prepared
// once, the key of a new row as the engine's dialect hands it back.
#include "odbc_table.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/hresults.h"

namespace ztd::ado {

const std::string& OdbcTableCore::Column(int ordinal) const {
    return ColumnAt(columns, ordinal);
}

// Drops the kept statements once the session has connected again, because a statement prepared on
// the old connection cannot run on the new one. Each also gives up its share of the old link,
// which could not be freed otherwise. With an unchanged epoch nothing happens.
void OdbcTableCore::Refresh() {
    if (epoch == session->epoch()) {
        return;
    }
    scan.reset();
    keys.reset();
    fetch.reset();
    exists.reset();
    remove.reset();
    newKey.reset();
    sequenceMove.reset();
    lookups.clear();
    updates.clear();
    inserts.clear();
    epoch = session->epoch();
}

// Lists the types for NULL parameters in the order Run binds them, one row's columns after
// another's. Ordinals {2, 3} repeated twice give the types of columns 2, 3, 2, 3. Ordinals count
// from 1, and at() throws for one that has no type.
std::vector<SQLSMALLINT> OdbcTableCore::NullTypes(const std::vector<int>& ordinals,
                                                  std::size_t repeat) const {
    std::vector<SQLSMALLINT> types;
    for (std::size_t row = 0; row < repeat; ++row) {
        for (const int ordinal : ordinals) {
            types.push_back(sqlTypes.at(static_cast<std::size_t>(ordinal - 1)));
        }
    }
    return types;
}

// The select list puts the key first and the table's columns after it, the shape the readers below
// rely on: column 1 is the key, and the row starts at column 2.
std::string OdbcTableCore::ScanSql() const {
    return "SELECT " + selectList + " FROM " + name + " ORDER BY " + key;
}

OdbcTable::OdbcTable(std::shared_ptr<OdbcTableCore> core) : core_(std::move(core)) {}

// The statements go with the last of the table and its row streams.
OdbcTable::~OdbcTable() = default;

int OdbcTable::ColumnCount() const {
    return static_cast<int>(core_->columns.size());
}

const std::string& OdbcTable::ColumnName(int ordinal) const {
    return core_->Column(ordinal);
}

ColumnKind OdbcTable::KindOf(int ordinal) const {
    core_->Column(ordinal);  // refuses an ordinal that is no column
    return core_->kinds.at(static_cast<std::size_t>(ordinal - 1));
}

int OdbcTable::KeyOrdinal() {
    return core_->keyOrdinal;
}

// ODBC has no cheap question for whether another connection changed a row: every version is
// new, so that a refresh reads the whole table.
std::string OdbcTable::Version() {
    OdbcLock lock(core_->session->mutex());
    return core_->name + " " + std::to_string(core_->session->NextNumber());
}

bool OdbcTable::ChangedSince(const std::string& /*version*/) {
    return true;
}

std::unique_ptr<RowStream> OdbcTable::ScanRows() {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    core.Refresh();
    // The kept statement when it is free; another stream still reading has it otherwise.
    std::unique_ptr<OdbcStatement> statement = std::move(core.scan);
    // The move left core.scan empty, so a second scan begun meanwhile prepares a statement of its
    // own instead of closing the first one's cursor.
    if (!statement) {
        statement = std::make_unique<OdbcStatement>(core.session->link());
        statement->Prepare(core.ScanSql());
    }
    statement->Run({}, core.dialect().binaryType);
    return MakeOdbcRowStream(core_, std::move(statement));
}

std::vector<std::int64_t> OdbcTable::ScanKeys() {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    OdbcStatement& statement = core.Prepared(core.keys, [&] {
        return "SELECT " + core.key + " FROM " + core.name + " ORDER BY " + core.key;
    });
    statement.Run({}, core.dialect().binaryType);
    std::vector<std::int64_t> keys;
    Value key;
    while (statement.Fetch()) {
        statement.Read(1, key);
        keys.push_back(key.integer);
    }
    statement.Close();
    return keys;
}

// Reads one row by its key; the caller must hold the session's mutex. InsertChunk calls this while
// the lock is held, and since std::mutex is not recursive, going through FetchRow there would
// deadlock.
bool OdbcTable::FetchUnlocked(std::int64_t key, Row& row) {
    OdbcTableCore& core = *core_;
    OdbcStatement& statement = core.Prepared(core.fetch, [&] {
        return "SELECT " + core.selectList + " FROM " + core.name + " WHERE " + core.key + " = " +
               core.dialect().integerParameter;
    });
    const Value bound{Value::Kind::Integer, key, {}};
    statement.Run({&bound}, core.dialect().binaryType);
    if (!statement.Fetch()) {
        statement.Close();
        return false;
    }
    // The row is filled in core.spare and swapped in at the end, so `row` keeps its old content
    // when the key is not found or a read fails. The swap also leaves the old buffers for the next
    // fetch.
    statement.ReadRow(2, ColumnCount(), core.spare, &core.kinds);
    statement.Close();
    row.swap(core.spare);
    return true;
}

bool OdbcTable::FetchRow(std::int64_t key, Row& row) {
    OdbcLock lock(core_->session->mutex());
    return FetchUnlocked(key, row);
}

// Collects the keys of the rows whose column equals `value`, in key order, and the full content of
// the first alone, which is thus the row with the smallest key.
Matches OdbcTable::FindRows(int ordinal, std::int64_t value) {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    const std::string& column = core.Column(ordinal);
    // The whole row comes with its key, at no cost beyond reading it.
    OdbcStatement& statement = core.Prepared(core.lookups[ordinal], [&] {
        return "SELECT " + core.selectList + " FROM " + core.name + " WHERE " +
               core.dialect().Quote(column) + " = " + core.dialect().integerParameter +
               " ORDER BY " + core.key;
    });
    const Value bound{Value::Kind::Integer, value, {}};
    statement.Run({&bound}, core.dialect().binaryType);
    Matches matches;
    Value key;
    while (statement.Fetch()) {
        statement.Read(1, key);
        matches.keys.push_back(key.integer);
        if (matches.keys.size() == 1) {
            statement.ReadRow(2, ColumnCount(), matches.first, &core.kinds);
        }
    }
    statement.Close();
    matches.haveFirst = !matches.keys.empty();
    return matches;
}

namespace {

// The place in `ordinals` of the key column, or -1 when the insert leaves the key out.
int KeyPlace(const OdbcTableCore& core, const std::vector<int>& ordinals) {
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        if (ordinals[i] == core.keyOrdinal) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The value that `row` writes into column `ordinal`, one of those it writes.
const Value& ValueOf(const std::vector<ColumnWrite>& row, int ordinal) {
    for (const ColumnWrite& write : row) {
        if (write.ordinal == ordinal) {
            return write.value;
        }
    }
    throw ProviderError(E_UNEXPECTED, "A row to add lacks a column of the first.");
}

// An INSERT of `rows` rows writing `ordinals`, handing back the stored rows where the
// dialect can.
std::string InsertSql(const OdbcTableCore& core, const std::vector<int>& ordinals,
                      std::size_t rows) {
    // Ordinals for columns b and c and two rows give INSERT INTO t (b, c) VALUES (?, ?), (?, ?),
    // with one parameter per column and row, in row order. The clauses that hand rows back differ
    // in place: OUTPUT stands before VALUES, RETURNING ends the statement.
    const OdbcDialect& dialect = core.dialect();
    const bool returning = dialect.newKey == OdbcDialect::NewKey::kReturning;
    const bool output = dialect.newKey == OdbcDialect::NewKey::kOutputInserted;
    std::string outputList;
    if (output) {
        // Key first and then the columns, the same shape as the select list, so that InsertChunk
        // reads both kinds of result alike.
        outputList = " OUTPUT INSERTED." + core.key;
        for (const std::string& column : core.columns) {
            outputList += ", INSERTED." + dialect.Quote(column);
        }
    }
    std::string sql = "INSERT INTO " + core.name;
    if (ordinals.empty()) {
        if (rows == 1) {
            sql += outputList + " DEFAULT VALUES";
        } else {
            // VALUES needs a column in each row: the key, left to its default.
            sql += " (" + core.key + ")" + outputList + " VALUES (DEFAULT)";
            for (std::size_t row = 1; row < rows; ++row) {
                sql += ", (DEFAULT)";
            }
        }
    } else {
        sql += " (";
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            sql += (i == 0 ? "" : ", ") + dialect.Quote(core.Column(ordinals[i]));
        }
        sql += ")" + outputList + " VALUES ";
        std::string one = "(";
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            one += i == 0 ? "?" : ", ?";
        }
        one += ")";
        for (std::size_t row = 0; row < rows; ++row) {
            sql += (row == 0 ? "" : ", ") + one;
        }
    }
    if (returning) {
        sql += " RETURNING " + core.selectList;
    }
    return sql;
}

}  // namespace

// Inserts `count` rows with one statement and appends their keys and stored rows to the two lists.
// `values` holds `count` times ordinals.size() pointers, row after row. The caller holds the lock.
// A dialect that cannot hand rows back must be given one row at a time, since the second half
// learns a single key.
void OdbcTable::InsertChunk(const std::vector<int>& ordinals, std::size_t count,
                            const std::vector<const Value*>& values,
                            std::vector<std::int64_t>& keys, std::vector<Row>& rows) {
    OdbcTableCore& core = *core_;
    const OdbcDialect& dialect = core.dialect();
    // Kept by columns and row count, since both shape the text: 250 rows in chunks of 100 use one
    // statement twice and another for the last 50.
    OdbcStatement& statement = core.Prepared(core.inserts[{ordinals, count}],
                                             [&] { return InsertSql(core, ordinals, count); });
    const std::vector<SQLSMALLINT> nullTypes = core.NullTypes(ordinals, count);
    statement.Run(values, dialect.binaryType, &nullTypes);
    if (dialect.newKey == OdbcDialect::NewKey::kReturning ||
        dialect.newKey == OdbcDialect::NewKey::kOutputInserted) {
        std::size_t got = 0;
        Value key;
        while (statement.Fetch()) {
            statement.Read(1, key);
            if (key.kind != Value::Kind::Integer) {
                throw ProviderError(E_UNEXPECTED, "The engine returned a row without its key.");
            }
            Row row;
            statement.ReadRow(2, ColumnCount(), row, &core.kinds);
            keys.push_back(key.integer);
            rows.push_back(std::move(row));
            ++got;
        }
        // Outside a transaction the change is committed when the statement ends.
        while (statement.MoreResults()) {
        }
        statement.Close();
        // A trigger that skips rows raises no error in the engine, so the count has to tell. When
        // several rows were sent, throwing here makes the session undo those that did go in.
        if (got != count) {
            throw ProviderError(kIntegrityViolation,
                                count == 1 ? "The engine stored no row: a trigger skipped it."
                                           : "The engine stored fewer rows than it was sent: a "
                                             "trigger skipped some.");
        }
        return;
    }
    // One row; its key comes after it, from the engine's last key of this connection.
    statement.Close();
    const int keyPlace = KeyPlace(core, ordinals);
    std::int64_t key = 0;
    // A key written as an integer is already known. When it was left out or written as NULL, the
    // engine chose it and has to be asked.
    if (keyPlace >= 0 && values[static_cast<std::size_t>(keyPlace)]->kind == Value::Kind::Integer) {
        key = values[static_cast<std::size_t>(keyPlace)]->integer;
    } else {
        // This has to follow the insert on the same connection, before another insert replaces the
        // engine's last key; the lock held by the caller sees to that.
        OdbcStatement& ask = core.Prepared(core.newKey, [&] { return dialect.NewKeySql(); });
        ask.Run({}, dialect.binaryType);
        Value value;
        if (!ask.Fetch() || (ask.Read(1, value), value.kind != Value::Kind::Integer)) {
            ask.Close();
            throw ProviderError(E_UNEXPECTED, "The engine returned no key for the insert.");
        }
        ask.Close();
        key = value.integer;
    }
    Row row;
    if (!FetchUnlocked(key, row)) {
        throw ProviderError(E_UNEXPECTED, "The engine returned no row for the insert.");
    }
    keys.push_back(key);
    rows.push_back(std::move(row));
}

// Raises the PostgreSQL sequence behind the key column to at least `largest` after keys were
// written explicitly. Such inserts do not advance the sequence, so a later insert without a key
// could be given one that is taken. For other engines it returns at once. The caller holds the
// lock and runs this in the same change as the insert.
void OdbcTable::MoveKeySequencePast(std::int64_t largest) {
    OdbcTableCore& core = *core_;
    if (core.dialect().engine != OdbcDialect::Engine::kPostgres || core.qualifiedName.empty()) {
        return;
    }
    const SQLSMALLINT binary = core.dialect().binaryType;
    // Asked once and remembered, also when the column has no sequence: pg_get_serial_sequence then
    // gives NULL, the name stays empty and later calls stop below without a query.
    if (!core.sequenceKnown) {
        OdbcStatement ask(core.session->link());
        ask.Prepare("SELECT pg_catalog.pg_get_serial_sequence(?, ?)");
        const Value table{Value::Kind::Text, 0, core.qualifiedName};
        const Value column{Value::Kind::Text, 0,
                           core.columns[static_cast<std::size_t>(core.keyOrdinal - 1)]};
        ask.Run({&table, &column}, binary);
        Value sequence;
        if (ask.Fetch()) {
            ask.Read(1, sequence);
        }
        core.sequence = sequence.kind == Value::Kind::Text ? sequence.bytes : std::string();
        core.sequenceKnown = true;
    }
    if (core.sequence.empty()) {
        return;
    }
    // The WHERE keeps the sequence from going back. With last_value 10 already given, 10 > 10 is
    // false and nothing moves, while 12 sets it to 12 and, with a step of 1, the next key is 13.
    // On a fresh sequence (last_value 1, not called) key 1 passes as 1 > 0, and the next is 2. The
    // sequence name stands in the text because FROM takes no parameter.
    OdbcStatement& move = core.Prepared(core.sequenceMove, [&] {
        // The next value nextval gives is last_value + 1 once one was given, else last_value.
        return "SELECT pg_catalog.setval(CAST(? AS pg_catalog.regclass), ?) FROM " + core.sequence +
               " WHERE ? > CASE WHEN is_called THEN last_value ELSE last_value - 1 END";
    });
    const Value sequence{Value::Kind::Text, 0, core.sequence};
    const Value value{Value::Kind::Integer, largest, {}};
    move.Run({&sequence, &value, &value}, binary);
    while (move.Fetch()) {
    }
    move.Close();
}

std::int64_t OdbcTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    core.session->RequireWritable();
    const std::vector<int> ordinals = OrdinalsOf(core.columns, values);
    const bool writesKey = KeyPlace(core, ordinals) >= 0;
    std::vector<const Value*> bound;
    for (const ColumnWrite& write : values) {
        bound.push_back(&write.value);
    }
    // An explicit key on PostgreSQL takes a second statement to move the sequence, and the two
    // must hold or fail together.
    return core.session->RunChangeOfStatements(
        writesKey && core.dialect().engine == OdbcDialect::Engine::kPostgres, [&] {
            std::vector<std::int64_t> keys;
            std::vector<Row> rows;
            InsertChunk(ordinals, 1, bound, keys, rows);
            if (writesKey) {
                MoveKeySequencePast(keys.front());
            }
            stored = std::move(rows.front());
            return keys.front();
        });
}

// Inserts the rows chunk by chunk as one change. Keys and picked columns gather in local lists and
// reach the caller's by the swaps after the change has returned, so a failure leaves the caller's
// lists empty instead of naming rows that were undone.
void OdbcTable::InsertRows(const std::vector<std::vector<ColumnWrite>>& rows,
                           const std::vector<int>& returning, std::vector<std::int64_t>& keys,
                           std::vector<Row>& returned) {
    keys.clear();
    returned.clear();
    if (rows.empty()) {
        return;
    }
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    core.session->RequireWritable();
    const std::vector<int> ordinals = OrdinalsOfRows(core.columns, rows);
    RequireColumns(core.columns, returning);
    const OdbcDialect& dialect = core.dialect();
    const bool handsBack = dialect.newKey == OdbcDialect::NewKey::kReturning ||
                           dialect.newKey == OdbcDialect::NewKey::kOutputInserted;
    // Without rows handed back, each insert must be followed by its own question for the key, so
    // rows go one at a time.
    std::size_t chunk = handsBack ? dialect.rowsPerInsert : 1;
    if (!ordinals.empty()) {
        // Each row binds one parameter per column: with a limit of 999 parameters and 30 columns,
        // 999 / 30 allows 33 rows. More columns than the limit would give 0, and the loop below
        // would not advance, so at least 1 is used. Rows without columns bind nothing and skip
        // this.
        chunk = std::max<std::size_t>(
            1, std::min(chunk, dialect.parametersPerStatement / ordinals.size()));
    }
    const bool writesKey = KeyPlace(core, ordinals) >= 0;
    std::vector<std::int64_t> gotKeys;
    std::vector<Row> gotRows;
    gotKeys.reserve(rows.size());
    core.session->RunChangeOfStatements(rows.size() > 1 || writesKey, [&] {
        std::vector<Row> stored;
        for (std::size_t first = 0; first < rows.size(); first += chunk) {
            const std::size_t count = std::min(chunk, rows.size() - first);
            std::vector<const Value*> values;
            values.reserve(count * ordinals.size());
            for (std::size_t row = first; row < first + count; ++row) {
                // In the first row's order, which the others may write in another.
                for (const int ordinal : ordinals) {
                    values.push_back(&ValueOf(rows[row], ordinal));
                }
            }
            stored.clear();
            InsertChunk(ordinals, count, values, gotKeys, stored);
            if (!returning.empty()) {
                for (const Row& row : stored) {
                    Row picked;
                    picked.reserve(returning.size());
                    for (const int ordinal : returning) {
                        picked.push_back(row[static_cast<std::size_t>(ordinal - 1)]);
                    }
                    gotRows.push_back(std::move(picked));
                }
            }
        }
        if (writesKey) {
            // Once after the last chunk is enough, with the largest key. gotKeys is not empty
            // here: there is at least one row, and InsertChunk throws when a row yields no key.
            MoveKeySequencePast(*std::max_element(gotKeys.begin(), gotKeys.end()));
        }
        return 0;
    });
    keys.swap(gotKeys);
    returned.swap(gotRows);
}

// Writes the given columns of one row and says whether there was a row. A missing key is no
// failure: Run accepts SQL_NO_DATA, and a count of 0 gives false.
bool OdbcTable::Update(std::int64_t key, const std::vector<ColumnWrite>& values) {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    core.session->RequireWritable();
    return core.session->RunChange([&]() -> bool {
        const std::vector<int> ordinals = OrdinalsOf(core.columns, values);
        const Value bound{Value::Kind::Integer, key, {}};
        if (ordinals.empty()) {
            // Nothing to write: only whether the row is there.
            OdbcStatement& exists = core.Prepared(core.exists, [&] {
                return "SELECT 1 FROM " + core.name + " WHERE " + core.key + " = " +
                       core.dialect().integerParameter;
            });
            exists.Run({&bound}, core.dialect().binaryType);
            const bool found = exists.Fetch();
            exists.Close();
            return found;
        }
        // The text depends on the columns and their order, so it is kept by the ordinals. The
        // values are bound in the order given, which has to be the order of the SET list.
        OdbcStatement& statement = core.Prepared(core.updates[ordinals], [&] {
            std::string sql = "UPDATE " + core.name + " SET ";
            for (std::size_t i = 0; i < ordinals.size(); ++i) {
                sql +=
                    (i == 0 ? "" : ", ") + core.dialect().Quote(core.Column(ordinals[i])) + " = ?";
            }
            return sql + " WHERE " + core.key + " = " + core.dialect().integerParameter;
        });
        std::vector<const Value*> parameters;
        for (const ColumnWrite& write : values) {
            parameters.push_back(&write.value);
        }
        // The key comes last, as its placeholder stands in the WHERE after the SET list; nullTypes
        // gets a matching entry, so both lists have the same length.
        parameters.push_back(&bound);
        std::vector<SQLSMALLINT> nullTypes = core.NullTypes(ordinals);
        nullTypes.push_back(SQL_BIGINT);
        statement.Run(parameters, core.dialect().binaryType, &nullTypes);
        const std::int64_t changed = statement.RowCount();
        statement.Close();
        return changed > 0;
    });
}

bool OdbcTable::Delete(std::int64_t key) {
    OdbcTableCore& core = *core_;
    OdbcLock lock(core.session->mutex());
    core.session->RequireWritable();
    // While a transaction is held, a delete that is refused, say by a foreign key, does not cost
    // the changes before it where the dialect has savepoints. The lock is taken outside and covers
    // the savepoint statements too.
    return core.session->RunChange([&]() -> bool {
        OdbcStatement& statement = core.Prepared(core.remove, [&] {
            return "DELETE FROM " + core.name + " WHERE " + core.key + " = " +
                   core.dialect().integerParameter;
        });
        const Value bound{Value::Kind::Integer, key, {}};
        statement.Run({&bound}, core.dialect().binaryType);
        const std::int64_t changed = statement.RowCount();
        statement.Close();
        return changed > 0;
    });
}

}  // namespace ztd::ado
