// A table of the PostgreSQL provider: its reads, lookups and changes through prepared
// statements, and the plan of a lookup for the tests.
#include "postgres_table.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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
    return BeginPostgresScan(core_, QuoteIdentifier(core.session->NewName("ztd_scan_")));
}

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
    ReadBinaryRowInto(result.get(), 0, core.spare);
    row.swap(core.spare);
    return true;
}

Matches PostgresTable::FindRows(int ordinal, std::int64_t value) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    Parameters parameters;
    if (int8Parameter) {
        parameters.AddInt8(value);
    } else {
        parameters.Add(Value{Value::Kind::Integer, value, {}});
    }
    const Result result = core.Run(name, parameters, PGRES_TUPLES_OK);
    Matches matches;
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

std::int64_t PostgresTable::Insert(const std::vector<ColumnWrite>& values, Row& stored) {
    Core& core = *core_;
    Lock lock(core.session->mutex());
    return core.session->RunChange([&]() -> std::int64_t {
        const std::vector<int> ordinals = core.OrdinalsOf(values);
        const std::string& name = core.Prepared(core.inserts[ordinals], [&] {
            std::string sql = "INSERT INTO " + core.table().quotedName;
            if (ordinals.empty()) {
                sql += " DEFAULT VALUES";
            } else {
                std::string names;
                std::string parameters;
                for (std::size_t i = 0; i < ordinals.size(); ++i) {
                    names += (i == 0 ? "" : ", ") + QuoteIdentifier(core.Column(ordinals[i]));
                    parameters += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
                }
                sql += " (" + names + ") VALUES (" + parameters + ")";
            }
            // The stored row, serial included, comes back in the same round trip: triggers,
            // defaults and the columns' types decide what it holds.
            return StatementText{sql + " RETURNING " + core.table().selectList,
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
        stored = std::move(row);
        return key;
    });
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
    PostgresTable::Core& core = *dynamic_cast<PostgresTable&>(table).core_;
    Lock lock(core.session->mutex());
    bool int8Parameter = false;
    const std::string& name = core.Lookup(ordinal, int8Parameter);
    // An integer is all that is spliced in, so nothing can break out of the literal.
    const Result result = core.session->Exec(
        "EXPLAIN EXECUTE " + QuoteIdentifier(name) + "(" + std::to_string(value) + ")",
        PGRES_TUPLES_OK);
    std::string plan;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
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
