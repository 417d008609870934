// PostgresTable::Core: a table's catalog facts and its prepared statements, on the session
// they live on; shared by the table and its row streams.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ado/columns.h"
#include "platform/ado/names.h"
#include "platform/ado/provider.h"
#include "postgres_catalog.h"
#include "postgres_change_log.h"
#include "postgres_session.h"
#include "postgres_table.h"
#include "postgres_values.h"

namespace ztd::ado {

// The SQL of a statement to prepare, and its parameters' types (0: the server infers it).
struct StatementText {
    std::string sql;
    std::vector<Oid> parameterTypes;
};

struct PostgresTable::Core {
    std::shared_ptr<Session> session;
    Facts facts;
    // The names of the prepared statements, empty until first use: these run on every change
    // and lookup of the store, so neither their SQL nor their names are made again.
    std::string fetch;
    std::string keys;
    std::string exists;
    std::string remove;
    std::string changeCheck;                          // ChangeLogReader::ChangedSince
    std::map<int, std::string> lookups;               // by the column's ordinal
    std::map<std::vector<int>, std::string> inserts;  // by the ordinals written
    std::map<std::vector<int>, std::string> updates;
    // InsertRows' statements of one set of ordinals written and returned: that of a whole
    // chunk of rows, and that of the part of a chunk that ends the rows, once two calls in a
    // row ended with the same number (as those of a caller that hands rows over in equal
    // lots do); parsing it anew costs the server as much as a few rows.
    struct RowInserts {
        std::string whole;
        std::string part;
        std::size_t partRows = 0;  // of `part`, or of the part last run without one
    };
    std::map<std::pair<std::vector<int>, std::vector<int>>, RowInserts> rowInserts;
    std::string sequenceMove;  // MoveKeySequencePast's
    // The sequence that gives the key new values (quote_ident'ed, qualified where the search
    // path needs it), empty when there is none; learnt on the first insert that writes a key.
    std::optional<std::string> keySequence;
    std::uint64_t epoch;  // the session's connection that the statements were prepared on

    Row spare;  // a fetch reads here, then swaps, so that a failure leaves the caller's row
    // False once a question to the change log failed on a working connection (the log was
    // dropped, or its rights taken): the table is then asked as one without a log.
    bool logTrusted = true;

    Core(std::shared_ptr<Session> owner, Facts table)
        : session(std::move(owner)), facts(std::move(table)), epoch(session->epoch()) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Prepared statements live as long as the connection: the table's go with it.
    ~Core() {
        try {
            std::string sql;
            const auto add = [&sql](const std::string& name) {
                if (!name.empty()) {
                    sql += "DEALLOCATE " + QuoteIdentifier(name) + ";";
                }
            };
            for (const std::string* name : {&fetch, &keys, &exists, &remove, &changeCheck}) {
                add(*name);
            }
            for (const auto& entry : lookups) {
                add(entry.second);
            }
            for (const auto* statements : {&inserts, &updates}) {
                for (const auto& entry : *statements) {
                    add(entry.second);
                }
            }
            for (const auto& entry : rowInserts) {
                add(entry.second.whole);
                add(entry.second.part);
            }
            add(sequenceMove);
            if (sql.empty()) {
                return;
            }
            Lock lock(session->mutex());
            if (epoch != session->epoch()) {
                return;  // they went with the connection they were made on
            }
            session->Enter();
            if (session->Usable()) {
                PQclear(PQexec(session->get(), sql.c_str()));
            }
        } catch (...) {
            // Out of memory: the statements go with the connection.
        }
    }

    PGconn* conn() const { return session->get(); }

    bool UsesLog() const { return logTrusted && !facts->changeLog.empty(); }
    // The statement whose one row gives the snapshot part of a version (VersionOf): the
    // server's snapshot and, with a change log, the state of its triggers.
    std::string SnapshotSql() const {
        return "SELECT " + session->snapshotExpression() +
               (UsesLog() ? ", " + TriggerStateSql(*facts) : std::string());
    }
    std::string SnapshotFrom(const PGresult* result) const {
        if (PQntuples(result) != 1) {
            return std::string();
        }
        std::string snapshot = PQgetvalue(result, 0, 0);
        if (PQnfields(result) > 1) {
            snapshot += ' ';
            snapshot += PQgetvalue(result, 0, 1);
        }
        return snapshot;
    }
    std::string CurrentSnapshot() {
        session->Enter();
        return SnapshotFrom(session->Exec(SnapshotSql(), PGRES_TUPLES_OK).get());
    }
    const TableFacts& table() const { return *facts; }

    const std::string& Column(int ordinal) const { return ColumnAt(facts->columns, ordinal); }

    std::vector<int> OrdinalsOf(const std::vector<ColumnWrite>& values) const {
        return ztd::ado::OrdinalsOf(facts->columns, values);
    }

    // The statement named in `name`, prepared by the text that `make` gives on first use.
    template <typename Make>
    const std::string& Prepared(std::string& name, Make make) {
        if (epoch != session->epoch()) {
            ForgetStatements();
        }
        if (name.empty()) {
            const StatementText text = make();
            std::string fresh = session->NewName("ztd_statement_");
            session->Enter();
            session->Expect(
                PQprepare(conn(), fresh.c_str(), text.sql.c_str(),
                          static_cast<int>(text.parameterTypes.size()),
                          text.parameterTypes.empty() ? nullptr : text.parameterTypes.data()),
                PGRES_COMMAND_OK);
            name = std::move(fresh);
        }
        return name;
    }

    // After the session connected again: its statements are prepared anew. The entries stay,
    // emptied, since a caller may hold the one it is preparing.
    void ForgetStatements() {
        for (std::string* name : {&fetch, &keys, &exists, &remove, &changeCheck}) {
            name->clear();
        }
        for (auto& entry : lookups) {
            entry.second.clear();
        }
        for (auto* statements : {&inserts, &updates}) {
            for (auto& entry : *statements) {
                entry.second.clear();
            }
        }
        for (auto& entry : rowInserts) {
            entry.second.whole.clear();
            entry.second.part.clear();
        }
        sequenceMove.clear();
        epoch = session->epoch();
    }

    Result Run(const std::string& name, const Parameters& parameters, ExecStatusType expected) {
        session->Enter();
        return session->Expect(
            PQexecPrepared(conn(), name.c_str(), parameters.count(), parameters.values(),
                           parameters.lengths(), parameters.formats(), kBinaryFormat),
            expected);
    }
    // A statement run once, unprepared; the server infers its parameters' types.
    Result RunOnce(const std::string& sql, const Parameters& parameters, ExecStatusType expected) {
        session->Enter();
        return session->Expect(
            PQexecParams(conn(), sql.c_str(), parameters.count(), nullptr, parameters.values(),
                         parameters.lengths(), parameters.formats(), kBinaryFormat),
            expected);
    }

    std::string ByKey() const { return " WHERE " + facts->quotedKey + " = $1"; }

    std::int64_t KeyOf(const Row& row) const {
        const Value& key = row.at(facts->keyIndex);
        if (key.kind != Value::Kind::Integer) {
            throw ProviderError(E_UNEXPECTED, "The server returned a row without its key.");
        }
        return key.integer;
    }

    bool IsKey(int ordinal) const {
        return static_cast<std::size_t>(ordinal - 1) == facts->keyIndex;
    }
    // Where `ordinals` write the key: its place among them, or -1.
    int KeyPlace(const std::vector<int>& ordinals) const {
        for (std::size_t i = 0; i < ordinals.size(); ++i) {
            if (IsKey(ordinals[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Column `ordinal` as a statement reads it back: as text where its type is not one the
    // provider reads (as in TableFacts::selectList).
    std::string ReadBack(int ordinal) const {
        return QuoteIdentifier(Column(ordinal)) +
               (IsReadableType(facts->columnTypes[static_cast<std::size_t>(ordinal - 1)])
                    ? ""
                    : "::text");
    }

    // Deallocates the statement named in `name`, which is no longer needed.
    void Deallocate(std::string& name) {
        if (!name.empty() && epoch == session->epoch()) {
            session->Exec("DEALLOCATE " + QuoteIdentifier(name), PGRES_COMMAND_OK);
        }
        name.clear();
    }

    // The whole row of one key.
    const std::string& Fetch() {
        return Prepared(fetch, [&] {
            return StatementText{
                "SELECT " + facts->selectList + " FROM " + facts->quotedName + ByKey(), {kInt8Oid}};
        });
    }

    // The statement of FindRows on column `ordinal`. An integer column compares with an
    // int8 parameter, so that any value may be asked for; the index still serves. On the
    // key it is Fetch: the row comes with its key.
    const std::string& Lookup(int ordinal, bool& int8Parameter) {
        const std::string& column = Column(ordinal);
        int8Parameter = IsIntegerType(facts->columnTypes[static_cast<std::size_t>(ordinal - 1)]);
        if (IsKey(ordinal)) {
            return Fetch();
        }
        return Prepared(lookups[ordinal], [&] {
            return StatementText{"SELECT " + facts->quotedKey + " FROM " + facts->quotedName +
                                     " WHERE " + QuoteIdentifier(column) + " = $1 ORDER BY " +
                                     facts->quotedKey,
                                 {int8Parameter ? kInt8Oid : Oid{0}}};
        });
    }

    bool Exists(std::int64_t key) {
        const std::string& name = Prepared(exists, [&] {
            return StatementText{"SELECT 1 FROM " + facts->quotedName + ByKey(), {kInt8Oid}};
        });
        Parameters parameters;
        parameters.AddInt8(key);
        return PQntuples(Run(name, parameters, PGRES_TUPLES_OK).get()) > 0;
    }
};

}  // namespace ztd::ado
