// The row stream of a SQLite table: one statement stepped row by row.
#pragma once

#include <memory>

#include "platform/ado/provider.h"
#include "sqlite_statement.h"
#include "sqlite_table.h"

namespace ztd::ado {

// A stream of the rows that `statement`, the table's scan, steps through.
std::unique_ptr<RowStream> MakeSqliteRowStream(std::shared_ptr<SqliteTable::Core> core,
                                               Statement statement);

}  // namespace ztd::ado
