// SQLite values: read from a statement's current row, and bound to its parameters.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/ado/provider.h"

namespace ztd::ado {

Value ReadValue(sqlite3* db, sqlite3_stmt* statement, int column);

// Columns first .. first + count - 1 of the current row, into `row`, whose values keep
// their buffers: a scan that reads every row into the same Row allocates nothing per row.
void ReadRowInto(sqlite3* db, sqlite3_stmt* statement, int first, int count, Row& row);

Row ReadRow(sqlite3* db, sqlite3_stmt* statement, int first, int count);

// Columns first .. first + count - 1 of the current row as views of the statement's own
// buffers (with text that needs converting in `scratch`, one string per column), valid until
// the statement steps or is reset. The caller holds the handle's lock.
void ViewRow(sqlite3_stmt* statement, int first, int count, std::vector<ValueView>& views,
             std::vector<std::string>& scratch);

// Bound without a copy: `value` must live until the statement is reset.
void Bind(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value);

}  // namespace ztd::ado
