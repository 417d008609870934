// Reading a PostgreSQL table's columns, their types and its key from the catalog.
#include "postgres_catalog.h"

#include <cstdlib>
#include <cstring>

#include "platform/ado/hresults.h"
#include "platform/ado/names.h"
#include "postgres_session.h"
#include "postgres_values.h"

namespace ztd::ado {

// Generation 3 with snapshot "100:105:" gives "3 100:105:". ChangesSince passes the snapshot with
// the triggers' state after a space, and SplitVersion accepts exactly three parts, so no part may
// hold a space itself.
std::string VersionOf(const TableFacts& table, const std::string& snapshot) {
    return std::to_string(table.generation) + ' ' + snapshot;
}

Facts ReadFacts(Session& session, const std::string& folded, std::string& snapshot) {
    auto facts = std::make_shared<TableFacts>();
    facts->name = folded;
    facts->quotedName = QuoteIdentifier(folded);
    // The code below reads these result columns by position, 0 to 7, so a new one belongs at the
    // end. The key subquery is NULL on every row when the primary key spans several columns.
    const std::string sql =
        "SELECT a.attname, a.attnum,"
        " (SELECT coalesce(nullif(t.typbasetype, 0::oid), t.oid) FROM pg_catalog.pg_type t"
        "  WHERE t.oid = a.atttypid),"
        " (SELECT c.relkind FROM pg_catalog.pg_class c WHERE c.oid = a.attrelid),"
        " (SELECT i.indkey[0] FROM pg_catalog.pg_index i"
        "  WHERE i.indrelid = a.attrelid AND i.indisprimary AND i.indnkeyatts = 1), " +
        session.snapshotExpression() +
        ", a.attrelid::text,"
        " (SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(l.relname)"
        "  FROM pg_catalog.pg_class t"
        "  JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace"
        "  JOIN pg_catalog.pg_class l ON l.relnamespace = t.relnamespace"
        "   AND l.relname = t.relname || '_changes' AND l.relkind IN ('r', 'p')"
        "  WHERE t.oid = a.attrelid AND pg_catalog.has_table_privilege(l.oid, 'SELECT'))"
        " FROM pg_catalog.pg_attribute a"
        // Fails with the server's own "relation ... does not exist" when there is none.
        " WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped"
        " ORDER BY a.attnum";
    // The cast to regclass parses its text as an identifier: without the quotes, the server would
    // fold capitals and split the name at a dot.
    const char* values[] = {facts->quotedName.c_str()};
    session.Enter();
    const Result rows = session.Expect(
        PQexecParams(session.get(), sql.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat),
        PGRES_TUPLES_OK);
    const PGresult* r = rows.get();
    const int count = PQntuples(r);
    // A table without columns gives no row to read the kind from; it fails at the key check
    // instead.
    if (count > 0) {
        const std::string kind = PQgetvalue(r, 0, 3);
        if (kind != "r" && kind != "p") {
            throw ProviderError(
                kFeatureNotAvailable,
                "\"" + folded + "\" is not a table; rows are keyed by a primary key.");
        }
    }
    bool haveKey = false;
    for (int i = 0; i < count; ++i) {
        facts->columns.emplace_back(PQgetvalue(r, i, 0));
        const Oid type = static_cast<Oid>(std::strtoul(PQgetvalue(r, i, 2), nullptr, 10));
        facts->columnTypes.push_back(type);
        // Both sides are attribute numbers, which keep their gaps when a column is dropped. With
        // the second of three columns gone, the last has number 3 but index 1, and keyIndex
        // becomes 1.
        if (!PQgetisnull(r, i, 4) && std::strcmp(PQgetvalue(r, i, 4), PQgetvalue(r, i, 1)) == 0 &&
            IsIntegerType(type)) {
            haveKey = true;
            facts->keyIndex = facts->columns.size() - 1;
        }
        const std::string quoted = QuoteIdentifier(facts->columns.back());
        facts->selectList += (i == 0 ? "" : ", ") + quoted + (IsReadableType(type) ? "" : "::text");
    }
    if (!haveKey) {
        throw ProviderError(kFeatureNotAvailable,
                            "Table \"" + folded +
                                "\" has no primary key of one integer column; rows are keyed "
                                "by it.");
    }
    facts->quotedKey = QuoteIdentifier(facts->columns[facts->keyIndex]);
    // A key was found, so row 0 exists.
    facts->oid = PQgetvalue(r, 0, 6);
    // The log names rows by their serial, as the triggers that ztdb init makes write it.
    if (!PQgetisnull(r, 0, 7) && facts->columns[facts->keyIndex] == "serial") {
        facts->changeLog = PQgetvalue(r, 0, 7);
    }
    // Two reads that found the same table with the same columns give versions that compare:
    // another session's commit in between makes the catalog be read again, not the table new.
    std::string shape = facts->oid + '\n' + facts->selectList + '\n' +
                        std::to_string(facts->keyIndex) + '\n' + facts->changeLog;
    // The select list alone would miss a change between two types that are both read without a
    // cast.
    for (const Oid type : facts->columnTypes) {
        shape += ' ' + std::to_string(type);
    }
    // emplace keeps the number of a shape already known. With two shapes noted, a third gets 3,
    // while the first, read again, still gets 1. Numbers stay distinct only while no entry is
    // removed.
    facts->generation =
        session.tableShapes.emplace(shape, session.tableShapes.size() + 1).first->second;
    // Set after the last check, so that a throw above leaves the caller's snapshot as it was.
    snapshot = PQgetvalue(r, 0, 5);
    return facts;
}

}  // namespace ztd::ado
