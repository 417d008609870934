// The row stream of a PostgreSQL table: a scan in key order through a cursor.
#pragma once

#include <memory>
#include <string>

#include "platform/ado/provider.h"
#include "postgres_table.h"

namespace ztd::ado {

// A scan of the table on `cursor` (a quoted name that nothing else on the connection uses),
// begun on the server with its first batch read. The caller holds the session's lock.
std::unique_ptr<RowStream> BeginPostgresScan(std::shared_ptr<PostgresTable::Core> core,
                                             const std::string& cursor);

}  // namespace ztd::ado
