// What only the tests ask of the PostgreSQL provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ado/provider.h"
#include "postgres_table.h"

namespace ztd::ado {

// Rows that one round trip of a scan brings.
inline constexpr int kPostgresScanBatchRows = PostgresTable::kScanBatchRows;
// Rows that one statement of InsertRows adds at most.
inline constexpr std::size_t kPostgresInsertChunkRows = PostgresTable::kInsertChunkRows;

// The server's plan (EXPLAIN) of the prepared statement that FindRows(ordinal, value) runs
// on `table` (a table of the PostgreSQL provider), one line per plan node: shows whether the
// lookup goes through an index.
std::string LookupPlan(TableAccess& table, int ordinal, std::int64_t value);

// The statements whose results the connection of `table` (a table of the PostgreSQL
// provider) has checked so far, each one round trip: what a call costs is the difference.
std::uint64_t StatementsRun(TableAccess& table);
// The rows of tables that scans and change-log reads on that connection have read so far.
std::uint64_t RowsRead(TableAccess& table);

}  // namespace ztd::ado
