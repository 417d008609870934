// What the PostgreSQL catalog says of a table, and the version of a table read from it.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ztd::ado {

class Session;

// What the catalog says of one table: all that the provider builds its statements from.
struct TableFacts {
    std::string name;  // folded, as the server knows it
    std::string quotedName;
    std::vector<std::string> columns;
    std::vector<Oid> columnTypes;  // each column's type, domains resolved to their base type
    std::size_t keyIndex = 0;
    std::string quotedKey;
    std::string selectList;  // every column in table order
    // The same for every read of the catalog on the session that found this table with
    // these columns, types, key and log.
    std::uint64_t generation = 0;
    std::string oid;  // the table's, as text
    // The table's change log (`<table>_changes` beside it, readable, fed by its triggers),
    // schema-qualified and quoted; empty when it has none or its key is not "serial".
    std::string changeLog;
};
using Facts = std::shared_ptr<const TableFacts>;

// A table's version: the table as the catalog showed it (TableFacts::generation), and a
// snapshot of the server. Two equal snapshots see the same rows: in between, no transaction
// took an ID (none wrote) or ended, anywhere on the server. With a change log the snapshot is
// followed by its triggers' state (postgres_change_log.h).
std::string VersionOf(const TableFacts& table, const std::string& snapshot);

// The table's columns, their types and its key from the catalog, in one query, with the
// snapshot that it read them in. One row per column, the table's facts repeated on each:
// lookups by key rather than joins, the cheapest form for a session's cold caches.
Facts ReadFacts(Session& session, const std::string& folded, std::string& snapshot);

}  // namespace ztd::ado
