// A table of the PostgreSQL provider: its reads, lookups and changes through prepared
// statements, and the plan of a lookup for the tests.
#include "postgres_table.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "postgres_catalog.h"
#include "postgres_change_log.h"
#include "postgres_row_stream.h"
#include "postgres_session.h"
#include "postgres_table_core.h"
#include "postgres_test_hooks.h"
#include "postgres_values.h"

namespace ztd::ado {

// Column questions are answered from the catalog facts held in the shared core, without a lock.
// Each method that goes to the server first takes the session's mutex and keeps it until its
// results are decoded, because tables and row streams share one connection. The mutex is not
// recursive, so these methods must not call one another. The usual path is to get a statement's
// name from the core, add parameters in the order of its $n, run it and decode the result. A full
// scan is instead handed to a row stream, which takes the lock itself for later batches.
PostgresTable::PostgresTable(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The prepared statements go with the last of the table and its row streams.
PostgresTable::~PostgresTable() = default;

int PostgresTable::ColumnCount() const {
    return static_cast<int>(core_->facts->columns.size());
}

const std::string& PostgresTable::ColumnName(int ordinal) const {
    return core_->Column(ordinal);
}

ColumnKind PostgresTable::KindOf(int ordinal) const {
    // Has to run before the subtraction below: ordinals count from 1 and columnTypes from 0, so
    // ordinal 3 reads element 2, while ordinal 0 would reach at() as the largest size_t.
    core_->Column(ordinal);  // refuses an ordinal that is no column
    // The built-in types' fixed OIDs (pg_type.dat); domains come resolved to their base.
    switch (core_->table().columnTypes.at(static_cast<std::size_t>(ordinal - 1))) {
        case 17:  // bytea
            return ColumnKind::Binary;
        case 18:    // "char"
        case 19:    // name
        case 25:    // text
        case 1042:  // character
        case 1043:  // character varying
            return ColumnKind::Text;
        case 20:  // bigint
        case 21:  // smallint
        case 23:  // integer
            return ColumnKind::Integer;
        // Boolean, numeric and timestamp columns end here, as do types created in the database.
        default:
            return ColumnKind::Other;
    }
}

int PostgresTable::KeyOrdinal() {
    // The primary key is the key, and the catalog read found it among the columns.
    return static_cast<int>(core_->facts->keyIndex) + 1;
}

std::unique_ptr<RowStream> PostgresTable::ScanRows() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    // Each scan gets a cursor name of its own, since several streams may be open at once and a
    // held cursor keeps its name after its transaction has ended.
    return BeginPostgresScan(core_, QuoteIdentifier(core.session->NewName("ztd_scan_")));
}

// Unlike ScanRows, this brings the whole key column in one result, so memory grows with the table.
// An empty table gives an empty vector.
std::vector<std::int64_t> PostgresTable::ScanKeys() {
    Core& core = *core_;
    Session& session = *core.session;
    Lock lock(session.mutex());
    const std::string& name = core.Prepared(core.keys, [&] {
        const TableFacts& table = core.table();
        return StatementText{"SELECT " + table.quotedKey + " FROM " + table.quotedName +
                                 " ORDER BY " + table.quotedKey,
                             {}};
    });
    const Result result = core.Run(name, Parameters(), PGRES_TUPLES_OK);
    std::vector<std::int64_t> keys;
    keys.reserve(static_cast<std::size_t>(PQntuples(result.get())));
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        keys.push_back(ReadBinary(result.get(), i, 0).integer);
    }
    return keys;
}

bool PostgresTable::FetchRow(std::int64_t key, Row& row) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::string& name = core.Fetch();
    Parameters parameters;
    parameters.AddInt8(key);
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) == 0) {
        return false;
    }
    // Decoded aside and then swapped, so that a failure leaves the caller's row as it was. The
    // caller's old row becomes the spare buffer of a later fetch; the lock guards that shared
    // buffer.
    ReadBinaryRowInto(result.get(), 0, core.spare);
    row.swap(core.spare);
    return true;
}

Matches PostgresTable::FindRows(int ordinal, std::int64_t value) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    // Lookup also sets the flag, which decides the form the value must take below, so it has to
    // come before the parameters are built.
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    Parameters parameters;
    if (int8Parameter) {
        parameters.AddInt8(value);
    } else {
        parameters.Add(Value{Value::Kind::Integer, value, {}});
    }
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    Matches matches;
    // The two kinds of lookup return different shapes. Value 42 on the key column gives keys {42}
    // and the row itself in first; a match on another column in rows 3 and 9 gives just the keys
    // {3, 9}, and the caller fetches the rows.
    if (core.IsKey(ordinal)) {
        // The whole row came with its key.
        if (PQntuples(result.get()) > 0) {
            ReadBinaryRowInto(result.get(), 0, matches.first);
            matches.keys.push_back(core.KeyOf(matches.first));
            matches.haveFirst = true;
        }
        return matches;
    }
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        matches.keys.push_back(ReadBinary(result.get(), i, 0).integer);
    }
    return matches;
}

std::string PostgresTable::Version() {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return VersionOf(core.table(), core.CurrentSnapshot());
}

namespace {

// Asks the change log through `ask`; false when it cannot answer. A failure on a working
// connection (the log dropped, its rights taken) is no failure of the caller's: the table
// is asked as one without a log from then on.
template <typename Ask>
bool AskTheLog(PostgresTable::Core& core, Ask ask) {
    if (!core.UsesLog()) {
        return false;
    }
    try {
        ChangeLogReader reader(core);
        return ask(reader);
    } catch (const ProviderError&) {
        if (PQstatus(core.conn()) != CONNECTION_OK) {
            throw;
        }
        core.session->RollBackLeftovers();
        core.logTrusted = false;
        return false;
    }
}

}  // namespace

bool PostgresTable::ChangedSince(const std::string& version) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    bool changed = true;
    if (AskTheLog(core, [&](ChangeLogReader& log) { return log.ChangedSince(version, changed); })) {
        return changed;
    }
    return VersionOf(core.table(), core.CurrentSnapshot()) != version;
}

bool PostgresTable::ChangesSince(const std::string& version, std::vector<ChangedRow>& changes,
                                 std::string& now) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return AskTheLog(core,
                     [&](ChangeLogReader& log) { return log.ChangesSince(version, changes, now); });
}

namespace {

// An INSERT of `rows` rows writing `ordinals`, their parameters numbered row after row, that
// returns `returning` (a select list) of each row.
std::string InsertSql(const PostgresTable::Core& core, const std::vector<int>& ordinals,
                      std::size_t rows, const std::string& returning) {
    std::string sql = "INSERT INTO " + core.table().quotedName;
    if (ordinals.empty()) {
        if (rows == 1) {
            sql += " DEFAULT VALUES";
        } else {
            // VALUES needs a column in each row: the key, left to its default.
            sql += " (" + core.table().quotedKey + ") VALUES (DEFAULT)";
            for (std::size_t row = 1; row < rows; ++row) {
                sql += ", (DEFAULT)";
            }
        }
        return sql + " RETURNING " + returning;
    }
    sql += " (";
    for (std::size_t i = 0; i < ordinals.size(); ++i) {
        sql += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
    }
    sql += ") VALUES ";
    std::size_t parameter = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            sql += (i == 0 ? "$" : ", $") + std::to_string(++parameter);
        }
        sql += ')';
    }
    return sql + " RETURNING " + returning;
}

// The value that `row` writes into column `ordinal`, one of those it writes.
const Value& ValueOf(const std::vector<ColumnWrite>& row, int ordinal) {
    for (const ColumnWrite& write : row) {
        if (write.ordinal == ordinal) {
            return write.value;
        }
    }
    throw ProviderError(E_UNEXPECTED, "A row to add lacks a column that it was checked for.");
}

// After an insert that wrote keys, the largest `largest`: moves the sequence that gives the
// table's new keys, where one does (an identity or serial key), past it, so that a row added
// later without a key does not take one written. Never backwards, so that the keys it gave
// meanwhile are not given again. The sequence is not rolled back with the transaction, which
// only leaves a gap.
void MoveKeySequencePast(PostgresTable::Core& core, std::int64_t largest) {
    if (!core.keySequence) {
        // NULL for a key without a sequence of its own.
        const char* values[] = {core.table().oid.c_str(),
                                core.table().columns[core.table().keyIndex].c_str()};
        core.session->Enter();
        const Result result = core.session->Expect(
            PQexecParams(core.conn(),
                         "SELECT pg_catalog.pg_get_serial_sequence("
                         "$1::pg_catalog.oid::pg_catalog.regclass::pg_catalog.text, $2)",
                         2, nullptr, values, nullptr, nullptr, kTextFormat),
            PGRES_TUPLES_OK);
        core.keySequence = PQntuples(result.get()) == 1 && !PQgetisnull(result.get(), 0, 0)
                               ? PQgetvalue(result.get(), 0, 0)
                               : "";
    }
    if (core.keySequence->empty()) {
        return;
    }
    const std::string& name = core.Prepared(core.sequenceMove, [&] {
        // The next value nextval gives is last_value + 1 once one was given, else last_value
        // itself.
        return StatementText{"SELECT pg_catalog.setval($1::pg_catalog.regclass, $2) FROM " +
                                 *core.keySequence +
                                 " WHERE $2 > CASE WHEN is_called THEN last_value"
                                 " ELSE last_value - 1 END",
                             {kTextOid, kInt8Oid}};
    });
    // Bound without a copy, so it must outlive the run.
    const Value sequence{Value::Kind::Text, 0, *core.keySequence};
    Parameters parameters;
    parameters.Add(sequence);
    parameters.AddInt8(largest);
    core.Run(name, parameters, PGRES_TUPLES_OK);
}

}  // namespace

std::int64_t PostgresTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::vector<int> ordinals = core.OrdinalsOf(values);
    const bool writesKey = core.KeyPlace(ordinals) >= 0;
    // A written key moves the key's sequence in a second statement.
    return core.session->RunChangeOfStatements(writesKey, [&]() -> std::int64_t {
        const std::string& name = core.Prepared(core.inserts[ordinals], [&] {
            // The stored row, serial included, comes back in the same round trip: triggers,
            // defaults and the columns' types decide what it holds.
            return StatementText{InsertSql(core, ordinals, 1, core.table().selectList),
                                 std::vector<Oid>(ordinals.size(), Oid{0})};
        });
        Parameters parameters;
        for (const ColumnWrite& write : values) {
            parameters.Add(write.value);
        }
        const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
        if (PQntuples(result.get()) != 1) {
            // A BEFORE trigger that returns NULL skips the row without an error.
            throw ProviderError(kIntegrityViolation,
                                "The server stored no row: a trigger skipped it.");
        }
        Row row = ReadBinaryRow(result.get(), 0);
        const std::int64_t key = core.KeyOf(row);
        if (writesKey) {
            MoveKeySequencePast(core, key);
        }
        stored = std::move(row);
        return key;
    });
}

void PostgresTable::InsertRows(const std::vector<std::vector<ColumnWrite>>& rows,
                               const std::vector<int>& returning, std::vector<std::int64_t>& keys,
                               std::vector<Row>& returned) {
    keys.clear();
    returned.clear();
    if (rows.empty()) {
        return;
    }
    Core& core = *core_;
    Lock lock(core.session->mutex());
    const std::vector<int> ordinals = OrdinalsOfRows(core.table().columns, rows);
    RequireColumns(core.table().columns, returning);
    const int keyPlace = core.KeyPlace(ordinals);
    // Parameters of one statement are counted in 16 bits.
    const std::size_t chunk =
        ordinals.empty() ? kInsertChunkRows
                         : std::min<std::size_t>(kInsertChunkRows, 65535 / ordinals.size());
    std::string readBack = core.table().quotedKey;
    for (const int ordinal : returning) {
        readBack += ", " + core.ReadBack(ordinal);
    }
    std::vector<std::int64_t> gotKeys;
    std::vector<Row> gotRows;
    gotKeys.reserve(rows.size());
    gotRows.reserve(returning.empty() ? 0 : rows.size());
    // Also one statement of several rows runs in a transaction of its own: a trigger that
    // skips one row leaves the others stored when the statement ends.
    core.session->RunChangeOfStatements(rows.size() > 1 || keyPlace >= 0, [&] {
        for (std::size_t first = 0; first < rows.size(); first += chunk) {
            const std::size_t count = std::min(chunk, rows.size() - first);
            Parameters parameters;
            for (std::size_t row = first; row < first + count; ++row) {
                // In the first row's order, which the others may write in another.
                for (const int ordinal : ordinals) {
                    parameters.Add(ValueOf(rows[row], ordinal));
                }
            }
            const auto sql = [&] {
                return StatementText{InsertSql(core, ordinals, count, readBack), {}};
            };
            Core::RowInserts& statements = core.rowInserts[{ordinals, returning}];
            const std::string* name = nullptr;
            if (count == chunk) {
                name = &core.Prepared(statements.whole, sql);
            } else if (count == statements.partRows) {
                name = &core.Prepared(statements.part, sql);
            } else {
                core.Deallocate(statements.part);
                statements.partRows = count;
            }
            const Result result = name != nullptr
                                      ? core.Run(*name, parameters, PGRES_TUPLES_OK)
                                      : core.RunOnce(sql().sql, parameters, PGRES_TUPLES_OK);
            if (PQntuples(result.get()) != static_cast<int>(count)) {
                throw ProviderError(kIntegrityViolation,
                                    "The server stored fewer rows than it was sent: a trigger "
                                    "skipped some.");
            }
            for (int i = 0; i < static_cast<int>(count); ++i) {
                const Value key = ReadBinary(result.get(), i, 0);
                if (key.kind != Value::Kind::Integer) {
                    throw ProviderError(E_UNEXPECTED, "The server returned a row without its key.");
                }
                // The rows come back in the order of VALUES: a key written shows it.
                if (keyPlace >= 0) {
                    const Value& written = ValueOf(rows[first + static_cast<std::size_t>(i)],
                                                   ordinals[static_cast<std::size_t>(keyPlace)]);
                    if (written.kind == Value::Kind::Integer && written.integer != key.integer) {
                        throw ProviderError(E_UNEXPECTED,
                                            "The server returned the rows added in another "
                                            "order than they were sent, or with other keys.");
                    }
                }
                gotKeys.push_back(key.integer);
                if (!returning.empty()) {
                    Row values;
                    values.reserve(returning.size());
                    for (std::size_t column = 0; column < returning.size(); ++column) {
                        values.push_back(ReadBinary(result.get(), i, static_cast<int>(column + 1)));
                    }
                    gotRows.push_back(std::move(values));
                }
            }
        }
        if (keyPlace >= 0) {
            MoveKeySequencePast(core, *std::max_element(gotKeys.begin(), gotKeys.end()));
        }
        return 0;
    });
    keys.swap(gotKeys);
    returned.swap(gotRows);
}

bool PostgresTable::Update(std::int64_t key, const std::vector<ColumnWrite>& values) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return core.session->RunChange([&]() -> bool {
        const std::vector<int> ordinals = core.OrdinalsOf(values);
        if (ordinals.empty()) {
            return core.Exists(key);  // nothing to write: only whether the row is there
        }
        const std::string& name = core.Prepared(core.updates[ordinals], [&] {
            std::string sql = "UPDATE " + core.table().quotedName + " SET ";
            for (std::size_t i = 0; i < ordinals.size(); ++i) {
                sql += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i])) + " = $" +
                       std::to_string(i + 1);
            }
            sql +=
                " WHERE " + core.table().quotedKey + " = $" + std::to_string(ordinals.size() + 1);
            std::vector<Oid> types(ordinals.size(), Oid{0});
            types.push_back(kInt8Oid);
            return StatementText{sql, types};
        });
        Parameters parameters;
        for (const ColumnWrite& write : values) {
            parameters.Add(write.value);
        }
        parameters.AddInt8(key);
        const Result result = core.Run(name, parameters, PGRES_COMMAND_OK);
        return std::strtoll(PQcmdTuples(result.get()), nullptr, 10) > 0;
    });
}

bool PostgresTable::Delete(std::int64_t key) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return core.session->RunChange([&]() -> bool {
        const std::string& name = core.Prepared(core.remove, [&] {
            return StatementText{"DELETE FROM " + core.table().quotedName + core.ByKey(),
                                 {kInt8Oid}};
        });
        Parameters parameters;
        parameters.AddInt8(key);
        const Result result = core.Run(name, parameters, PGRES_COMMAND_OK);
        return std::strtoll(PQcmdTuples(result.get()), nullptr, 10) > 0;
    });
}

std::string LookupPlan(TableAccess& table, int ordinal, std::int64_t value) {
    // The cast to a reference throws std::bad_cast for a table of another provider.
    PostgresTable::Core& core = *dynamic_cast<PostgresTable&>(table).core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    // Shares the prepared statement with FindRows, so the plan is that of the real lookup. The
    // flag goes unused because the server converts the literal to the parameter's type.
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    // An integer is all that is spliced in, so nothing can break out of the literal.
    const Result result = core.session->Exec(
        "EXPLAIN EXECUTE " + QuoteIdentifier(name) + "(" + std::to_string(value) + ")",
        PGRES_TUPLES_OK);
    std::string plan;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        // EXPLAIN returns one row per line of the plan, as text, and does not run the lookup.
        plan += PQgetvalue(result.get(), i, 0);
        plan += '\n';
    }
    return plan;
}

std::uint64_t StatementsRun(TableAccess& table) {
    PostgresTable::Core& core = *dynamic_cast<PostgresTable&>(table).core_;
    Lock lock(core.session->mutex());
    return core.session->statementsRun();
}

std::uint64_t RowsRead(TableAccess& table) {
    PostgresTable::Core& core = *dynamic_cast<PostgresTable&>(table).core_;
    Lock lock(core.session->mutex());
    return core.session->rowsRead();
}

}  // namespace ztd::ado
